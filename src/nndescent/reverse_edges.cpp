#include "nndescent/reverse_edges.h"

#include <algorithm>

#include "runtime/parallel_chunks.h"

namespace trelk::detail {

void build_reverse_edges(const NeighbourLists& graph, int threads, ReverseEdges& out) {
    const std::size_t n = graph.size();
    const std::size_t degree = graph.degree();
    out.offsets.assign(n + 1, 0);
    // Each task owns one range of targets and scans every edge for those in
    // its range: sequential reads instead of an atomic add per edge on
    // memory the other threads write too. Sources are met in increasing
    // order, so every target's list comes out in that order.
    const std::size_t per_range = std::max<std::size_t>(kChunkItems, chunk_count(n, static_cast<std::size_t>(threads)));
    auto scan = [&](std::size_t first, std::size_t last, auto&& edge) {
        for (std::size_t i = 0; i < n; ++i) {
            const int32_t* ids = graph.ids(i);
            for (std::size_t s = 0; s < degree; ++s) {
                const auto j = static_cast<std::size_t>(static_cast<uint32_t>(ids[s]));  // -1: past every range
                if (j >= first && j < last) edge(i, s, j);
            }
        }
    };
    // Counts go one slot up, so the prefix sum turns them into start offsets.
    for_each_chunk(
        n, threads, "NN-descent reverse edges",
        [&](std::size_t, std::size_t first, std::size_t last) {
            scan(first, last, [&](std::size_t, std::size_t, std::size_t j) { ++out.offsets[j + 1]; });
        },
        per_range);
    for (std::size_t j = 0; j < n; ++j) out.offsets[j + 1] += out.offsets[j];
    out.sources.resize(out.offsets[n]);
    std::vector<std::size_t> cursor(out.offsets.begin(), out.offsets.end() - 1);
    for_each_chunk(
        n, threads, "NN-descent reverse edges",
        [&](std::size_t, std::size_t first, std::size_t last) {
            scan(first, last, [&](std::size_t i, std::size_t s, std::size_t j) {
                out.sources[cursor[j]++] =
                    static_cast<uint32_t>(i) | (graph.is_new(i)[s] ? ReverseEdges::kNewEdgeBit : 0u);
            });
        },
        per_range);
}

}  // namespace trelk::detail
