#include "nndescent/apply_offers.h"

#include <algorithm>
#include <numeric>

#include "runtime/parallel_chunks.h"

namespace trelk::detail {

constexpr std::size_t kPrefetchAhead = 8;

std::size_t apply_offers(NeighbourLists& graph, std::vector<OfferBuckets>& buckets, int threads) {
    const std::size_t n = graph.size();
    const std::size_t ranges = chunk_count(n, kTargetsPerRange);
    std::vector<std::size_t> changed(ranges, 0);
    for_each_chunk(
        ranges, threads, "NN-descent update",
        [&](std::size_t, std::size_t range, std::size_t) {
            bool touched = false;
            for (OfferBuckets& b : buckets) {
                if (range >= b.by_range.size() || b.by_range[range].empty()) continue;
                touched = true;
                const std::vector<Offer>& offers = b.by_range[range];
                for (std::size_t j = 0; j < offers.size(); ++j) {
                    // The lists are reached in no order: load a few offers ahead.
                    if (j + kPrefetchAhead < offers.size()) {
                        graph.prefetch(static_cast<std::size_t>(offers[j + kPrefetchAhead].target));
                    }
                    const Offer& o = offers[j];
                    graph.offer(static_cast<std::size_t>(o.target), o.sim, o.id, NeighbourLists::kJustInserted);
                }
                // Freed, not kept: over a round every range fills once, so
                // kept capacity would add up to all offers of the round.
                std::vector<Offer>().swap(b.by_range[range]);
            }
            if (!touched) return;
            const std::size_t begin = range * kTargetsPerRange;
            const std::size_t end = std::min(n, begin + kTargetsPerRange);
            changed[range] = graph.settle_inserted(begin, end);
        },
        1);
    return std::accumulate(changed.begin(), changed.end(), std::size_t{0});
}

}  // namespace trelk::detail
