#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nndescent/prepared_rows.h"

namespace trelk::detail {

// Leaves of one random-projection tree: leaf l holds the rows
// order[bounds[l]] ... order[bounds[l + 1] - 1]; the leaves partition the
// rows and come in the tree's left-to-right order.
struct TreeLeaves {
    std::vector<int32_t> order;
    std::vector<std::size_t> bounds;

    std::size_t leaf_count() const noexcept { return bounds.empty() ? 0 : bounds.size() - 1; }
};

// The side of each of the `count` rows `ids` of the split between rows a
// and b: 1 where the metric's score with a is the higher, 0 where b's is,
// ties by hash of (tie_seed, id). The split is the plane through the
// origin between the two rows when the rows are unit (cosine,
// correlation), and the perpendicular bisector of the two rows when the
// score has offsets (euclidean). `normal` is scratch of rows.stride floats,
// 32-byte aligned.
void split_sides(const PreparedRows& rows, std::size_t a, std::size_t b, const int32_t* ids, std::size_t count,
                 uint64_t tie_seed, float* normal, std::vector<uint8_t>& side);

// Splits all rows of `rows` recursively between two of the node's rows
// (split_sides), chosen by hash from (seed, tree, node), until a node holds
// at most `leaf_size` rows. A split that leaves one side empty (duplicate
// rows) halves the node instead. Single-threaded and fully deterministic.
TreeLeaves rp_tree_leaves(const PreparedRows& rows, std::size_t leaf_size, uint64_t seed, uint64_t tree);

}  // namespace trelk::detail
