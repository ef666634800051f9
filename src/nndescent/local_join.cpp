#include "nndescent/local_join.h"

#include <algorithm>

#include "nndescent/neighbour_lists.h"

namespace trelk::detail {

namespace {

// Runs visit(b, sim) for every b in others[0 .. count), comparing a with
// eight rows per kernel call; the last block repeats a's row in unused lanes.
template <class Visit>
void dots_against(const UnitRows& rows, int32_t a, const int32_t* others, std::size_t count, Visit&& visit) {
    const float* row_a = rows.row(static_cast<std::size_t>(a));
    const float* block[kBlockLanes];
    float sims[kBlockLanes];
    for (std::size_t start = 0; start < count; start += kBlockLanes) {
        const std::size_t lanes = std::min(kBlockLanes, count - start);
        for (std::size_t l = 0; l < kBlockLanes; ++l) {
            block[l] = l < lanes ? rows.row(static_cast<std::size_t>(others[start + l])) : row_a;
        }
        block_dots8(row_a, block, rows.stride, sims);
        for (std::size_t l = 0; l < lanes; ++l) visit(others[start + l], sims[l]);
    }
}

}  // namespace

void local_join(const UnitRows& rows, const CandidateLists& candidates, const float* worst, std::size_t begin,
                std::size_t end, std::vector<Offer>& out) {
    for (std::size_t p = begin; p < end; ++p) {
        const int32_t* fresh = candidates.fresh(p);
        const int32_t* old = candidates.old(p);
        const std::size_t n_new = candidates.new_count[p];
        const std::size_t n_old = candidates.old_count[p];
        for (std::size_t i = 0; i < n_new; ++i) {
            const int32_t a = fresh[i];
            const float worst_a = worst[a];
            auto visit = [&](int32_t b, float sim) {
                if (b == a) return;
                if (sim > worst_a) out.push_back({a, b, sim});
                if (sim > worst[b]) out.push_back({b, a, sim});
            };
            dots_against(rows, a, fresh + i + 1, n_new - i - 1, visit);
            dots_against(rows, a, old, n_old, visit);
        }
    }
}

void join_group(const UnitRows& rows, const int32_t* ids, std::size_t count, NeighbourLists& graph) {
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const int32_t a = ids[i];
        dots_against(rows, a, ids + i + 1, count - i - 1, [&](int32_t b, float sim) {
            graph.offer(static_cast<std::size_t>(a), sim, b);
            graph.offer(static_cast<std::size_t>(b), sim, a);
        });
    }
}

}  // namespace trelk::detail
