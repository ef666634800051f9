/*
 * Builds a tree's leaves by repeatedly partitioning one array of row ids in place. rp_tree_leaves
 * keeps pending ranges of that array on an explicit stack, draws two rows of a range by hash and
 * passes them to split_sides, which marks each id with 0 or 1. The marks drive a stable partition,
 * and both parts go back on the stack until a range is small enough to be a leaf. The normal, side
 * and scratch buffers are reused from node to node.
 */
#include "nndescent/rp_tree.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "nndescent/hash_priority.h"

namespace trelk::detail {

void split_sides(const PreparedRows& rows, std::size_t a, std::size_t b, const int32_t* ids, std::size_t count,
                 uint64_t tie_seed, float* normal, std::vector<uint8_t>& side) {
    const float* ra = rows.row(a);
    const float* rb = rows.row(b);
    for (std::size_t j = 0; j < rows.stride; ++j) normal[j] = ra[j] - rb[j];
    // x scores higher against a than against b when
    // dot(x, a - b) > offset a - offset b: the plane's distance from the origin.
    const bool offsets = rows.has_offsets();
    const float plane = offsets ? rows.offset(a) - rows.offset(b) : 0.0f;
    side.resize(count);
    const float* block[kBlockLanes];
    float margin[kBlockLanes];
    for (std::size_t start = 0; start < count; start += kBlockLanes) {
        const std::size_t lanes = std::min(kBlockLanes, count - start);
        // The last block may be short; its spare lanes repeat the block's first row so that each
        // pointer is valid, and their margins are never read.
        for (std::size_t l = 0; l < kBlockLanes; ++l) {
            block[l] = rows.row(static_cast<std::size_t>(ids[start + (l < lanes ? l : 0)]));
        }
        block_dots8(normal, block, rows.stride, margin);
        if (offsets) {
            for (std::size_t l = 0; l < lanes; ++l) margin[l] -= plane;
        }
        for (std::size_t l = 0; l < lanes; ++l) {
            if (margin[l] > 0.0f) {
                side[start + l] = 1;
            } else if (margin[l] < 0.0f) {
                side[start + l] = 0;
            } else {
                // When a and b hold equal values the normal is zero and ties can fill the whole
                // node. Hashing the id spreads them, independently of their position in the node.
                side[start + l] = static_cast<uint8_t>(mix64(tie_seed + static_cast<uint64_t>(ids[start + l])) & 1);
            }
        }
    }
}

TreeLeaves rp_tree_leaves(const PreparedRows& rows, std::size_t leaf_size, uint64_t seed, uint64_t tree) {
    TreeLeaves leaves;
    const std::size_t n = rows.count;
    leaves.order.resize(n);
    std::iota(leaves.order.begin(), leaves.order.end(), 0);
    leaves.bounds.push_back(0);
    if (n == 0) return leaves;
    // Keeps count at 3 or more wherever a node is split, so the modulo by count - 1 below never
    // divides by zero.
    if (leaf_size < 2) leaf_size = 2;

    std::vector<float, AlignedAllocator<float, 64>> normal(rows.stride, 0.0f);
    std::vector<uint8_t> side;
    std::vector<int32_t> scratch;
    // Depth first, left child first, so leaves come out left to right.
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, n}};
    while (!stack.empty()) {
        const auto [begin, end] = stack.back();
        stack.pop_back();
        const std::size_t count = end - begin;
        if (count <= leaf_size) {
            // Leaves are reached left to right, so begin is already the last bound and only end is
            // added.
            leaves.bounds.push_back(end);
            continue;
        }
        int32_t* ids = leaves.order.data() + begin;
        const uint64_t node = hash_priority(seed, tree, begin, end);
        const std::size_t a = node % count;
        // Draws from count - 1 values and steps over a, so b always differs: with count 5 and a =
        // 2, draws 0, 1, 2, 3 become 0, 1, 3, 4.
        std::size_t b = mix64(node) % (count - 1);
        if (b >= a) ++b;
        split_sides(rows, static_cast<std::size_t>(ids[a]), static_cast<std::size_t>(ids[b]), ids, count,
                    mix64(node + 1), normal.data(), side);

        scratch.resize(count);
        std::size_t upper = 0;
        for (std::size_t i = 0; i < count; ++i) upper += side[i];
        std::size_t mid;
        if (upper == 0 || upper == count) {
            mid = count / 2;  // no plane separates the rows (duplicates): halve the node
        } else {
            // Ids 7, 3, 9, 4 with sides 1, 0, 1, 0 give upper = 2, so hi starts at 2 and the
            // result is 3, 4, 7, 9 with mid = 2.
            std::size_t lo = 0, hi = count - upper;
            for (std::size_t i = 0; i < count; ++i) scratch[side[i] ? hi++ : lo++] = ids[i];
            std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(count), ids);
            mid = count - upper;
        }
        stack.emplace_back(begin + mid, end);
        stack.emplace_back(begin, begin + mid);
    }
    return leaves;
}

}  // namespace trelk::detail
