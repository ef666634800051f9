#include <limits>

#include "nndescent/block_dots.h"
#include "nndescent/local_join.h"
#include "nndescent/nndescent_graph.h"

namespace trelk {

std::size_t nndescent_graph_bytes(std::size_t n, std::size_t dim, std::size_t k, const NnDescentParams& params) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    if (dim >= (std::size_t{1} << 40) || k >= (std::size_t{1} << 40)) return kMax;
    const detail::NnDescentSettings s = detail::resolve_settings(n, k, params);
    if (s.degree >= (std::size_t{1} << 40) || s.candidates >= (std::size_t{1} << 40)) return kMax;
    const std::size_t per_point =
        2 * 4 * detail::padded_dim(dim)  // unit rows, twice while they are reordered
        + 8 + 4 + 8                      // squared norm, original id, tree order
        + 9 * s.degree + 4               // working lists (similarity, id, flag) and worst similarity
        + 8 * s.candidates + 8           // new and old candidate ids and counts
        + 4 * 2 * s.degree + 16          // reverse edges (each edge at most twice) and offsets
        + 8 * k;                         // the result
    // Offers of one block of joined points: in the first round, the busiest,
    // about four per candidate and point, and the buckets may double.
    const std::size_t block_bytes = s.join_block * s.candidates * 8 * sizeof(detail::Offer);
    if (n != 0 && per_point > (kMax - block_bytes) / n) return kMax;
    return n * per_point + block_bytes;
}

}  // namespace trelk
