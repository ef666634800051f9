#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nndescent/candidate_lists.h"
#include "nndescent/prepared_rows.h"
#include "simd/block_dots.h"

namespace trelk::detail {

// A proposed neighbour `id` with score `sim` for point `target`.
struct Offer {
    int32_t target;
    int32_t id;
    float sim;
};

// Rows of the working graph are updated in ranges of this many targets, one
// thread per range.
inline constexpr std::size_t kTargetsPerRange = 1024;

// One thread's offers, bucketed by target range.
struct OfferBuckets {
    std::vector<std::vector<Offer>> by_range;

    void add(const Offer& o) { by_range[static_cast<std::size_t>(o.target) / kTargetsPerRange].push_back(o); }
    std::size_t size() const noexcept {
        std::size_t total = 0;
        for (const auto& b : by_range) total += b.size();
        return total;
    }
};

// Runs visit_block(ids, scores, lanes) for every block of up to eight of
// others[0 .. count), comparing row a with eight rows per kernel call; the
// last block repeats a's row in unused lanes. The score is dot(a, b) -
// (offset a + offset b): the two offsets are added first, so the pair's score
// does not depend on which side computed it.
template <class VisitBlock>
void dot_blocks_against(const PreparedRows& rows, int32_t a, const int32_t* others, std::size_t count,
                        VisitBlock&& visit_block) {
    const float* row_a = rows.row(static_cast<std::size_t>(a));
    const float* block[kBlockLanes];
    float sims[kBlockLanes];
    const bool offsets = rows.has_offsets();
    const float offset_a = offsets ? rows.offset(static_cast<std::size_t>(a)) : 0.0f;
    for (std::size_t start = 0; start < count; start += kBlockLanes) {
        const std::size_t lanes = count - start < kBlockLanes ? count - start : kBlockLanes;
        for (std::size_t l = 0; l < kBlockLanes; ++l) {
            block[l] = l < lanes ? rows.row(static_cast<std::size_t>(others[start + l])) : row_a;
        }
        block_dots8(row_a, block, rows.stride, sims);
        if (offsets) {
            for (std::size_t l = 0; l < lanes; ++l) {
                sims[l] -= offset_a + rows.offset(static_cast<std::size_t>(others[start + l]));
            }
        }
        visit_block(others + start, static_cast<const float*>(sims), lanes);
    }
}

// Runs visit(b, score) for every b in others[0 .. count), scored as above.
template <class Visit>
void dots_against(const PreparedRows& rows, int32_t a, const int32_t* others, std::size_t count, Visit&& visit) {
    dot_blocks_against(rows, a, others, count, [&](const int32_t* ids, const float* sims, std::size_t lanes) {
        for (std::size_t l = 0; l < lanes; ++l) visit(ids[l], sims[l]);
    });
}

// The local join of points [begin, end): every pair of a point's new
// candidates, and every new candidate with every old one, is compared (eight
// at a time); the pair is sent to `offer` for each side whose worst
// score (as `worst(i)` reports it) it beats. In the ordered build the
// worst scores stay fixed during a block, so the offers depend on the
// graph as it stood when the block started, not on thread timing.
template <class Worst, class Send>
void local_join(const PreparedRows& rows, const CandidateLists& candidates, Worst&& worst, std::size_t begin,
                std::size_t end, Send&& offer) {
    // The candidates' worst scores, read once per point: the pairs then
    // test against these instead of reaching into the whole graph's array.
    std::vector<float> worst_new(candidates.capacity), worst_old(candidates.capacity);
    for (std::size_t p = begin; p < end; ++p) {
        const int32_t* fresh = candidates.fresh(p);
        const int32_t* old = candidates.old(p);
        const std::size_t n_new = candidates.new_count[p];
        const std::size_t n_old = candidates.old_count[p];
        // The candidates of the next point sit anywhere in memory: start
        // loading their rows while this point's pairs are compared.
        if (p + 1 < end) {
            for (uint32_t i = 0; i < candidates.new_count[p + 1]; ++i) rows.prefetch(candidates.fresh(p + 1)[i]);
            for (uint32_t j = 0; j < candidates.old_count[p + 1]; ++j) rows.prefetch(candidates.old(p + 1)[j]);
        }
        for (std::size_t i = 0; i < n_new; ++i) worst_new[i] = worst(fresh[i]);
        for (std::size_t j = 0; j < n_old; ++j) worst_old[j] = worst(old[j]);
        for (std::size_t i = 0; i < n_new; ++i) {
            const int32_t a = fresh[i];
            const float worst_a = worst_new[i];
            const float* worst_b = nullptr;  // the worst scores of the block visited next
            // Which lanes beat either side's worst is found without a branch
            // per lane: those tests are close to coin flips.
            auto visit = [&](const int32_t* ids, const float* sims, std::size_t lanes) {
                unsigned to_a = 0, to_b = 0;
                for (std::size_t l = 0; l < lanes; ++l) {
                    const unsigned other = ids[l] != a;
                    to_a |= (other & static_cast<unsigned>(sims[l] > worst_a)) << l;
                    to_b |= (other & static_cast<unsigned>(sims[l] > worst_b[l])) << l;
                }
                worst_b += lanes;
                for (; to_a != 0; to_a &= to_a - 1) {
                    const auto l = static_cast<std::size_t>(std::countr_zero(to_a));
                    offer(a, ids[l], sims[l]);
                }
                for (; to_b != 0; to_b &= to_b - 1) {
                    const auto l = static_cast<std::size_t>(std::countr_zero(to_b));
                    offer(ids[l], a, sims[l]);
                }
            };
            worst_b = worst_new.data() + i + 1;
            dot_blocks_against(rows, a, fresh + i + 1, n_new - i - 1, visit);
            worst_b = worst_old.data();
            dot_blocks_against(rows, a, old, n_old, visit);
        }
    }
}

// All pairs within one group of rows (a tree leaf), offered to both sides
// of `graph` directly: groups of one tree are disjoint, so each group's
// points are updated by one thread only.
class NeighbourLists;
void join_group(const PreparedRows& rows, const int32_t* ids, std::size_t count, NeighbourLists& graph);

}  // namespace trelk::detail
