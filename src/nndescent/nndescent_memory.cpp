#include <limits>

#include "core/metric.h"
#include "core/top_k.h"
#include "runtime/thread_count.h"
#include "nndescent/local_join.h"
#include "nndescent/nndescent_graph.h"
#include "simd/block_dots.h"

namespace trelk {

std::size_t nndescent_graph_bytes(std::size_t n, std::size_t dim, std::size_t k, const NnDescentParams& params) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    if (dim >= (std::size_t{1} << 40) || k >= (std::size_t{1} << 40)) return kMax;
    const detail::NnDescentSettings s = detail::resolve_settings(n, k, params);
    if (s.degree >= (std::size_t{1} << 40) || s.candidates >= (std::size_t{1} << 40) ||
        s.trees >= (std::size_t{1} << 20)) {
        return kMax;
    }
    // Rows with a direction take part; fewer of them never make the
    // builder leave the exact search, so n rows bound both paths.
    const bool exact = s.compares_every_pair(n);
    std::size_t per_point = 2 * 4 * (detail::padded_dim(dim) + 1)  // prepared rows and offsets, twice while reordered
                            + 8 + sizeof(RowTerms)                 // squared norm and the metric's terms
                            + 4 * 4                                // row numbers (twice), rows without direction,
                                                                   // each row's working point
                            + 9 * s.degree + 4                     // working lists (score, id, flag), worst score
                            + 8 * k;                               // the result
    std::size_t block_bytes = 0;
    if (exact) {
        per_point += 4;  // the ids every point is compared with
    } else {
        per_point += s.trees * (4 + 8)                          // the forest's leaf orders and bounds
                     + 8 * s.candidates + 8                     // new and old candidate ids and counts
                     + 4 * 2 * s.degree + 16                    // reverse edges (each edge at most twice) and offsets
                     + 1                                        // a lock per point (unordered updates)
                     + sizeof(std::vector<detail::Offer>) * 2;  // offer buckets, per thread and range
        // Offers of one join block: at most the budget, or one point's worst
        // case when that is more, and never more than every point's; their
        // buckets may hold twice what they hold.
        const std::size_t c = s.candidates;
        const std::size_t one_point = detail::NnDescentSettings::join_offers(c, c);
        const std::size_t block_offers = std::min(std::max(s.offer_budget, one_point),
                                                  one_point != 0 && n > kMax / one_point ? kMax : n * one_point);
        if (block_offers > kMax / (2 * sizeof(detail::Offer))) return kMax;
        block_bytes = 2 * sizeof(detail::Offer) * block_offers;
    }
    // Besides: each thread's list of one row while the result is written,
    // and what the runtime touches (thread stacks, allocator arenas).
    constexpr std::size_t kRuntimeBytes = std::size_t{1} << 20;
    const auto threads = static_cast<std::size_t>(resolve_thread_count(params.num_threads));
    const std::size_t fixed = block_bytes + kRuntimeBytes + threads * 2 * (s.degree + k) * sizeof(detail::Candidate);
    if (n != 0 && per_point > (kMax - fixed) / n) return kMax;
    return n * per_point + fixed;
}

}  // namespace trelk
