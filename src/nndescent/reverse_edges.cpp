#include "nndescent/reverse_edges.h"

#include <atomic>

#include "runtime/parallel_chunks.h"

namespace trelk::detail {

void build_reverse_edges(const NeighbourLists& graph, int threads, ReverseEdges& out) {
    const std::size_t n = graph.size();
    const std::size_t degree = graph.degree();
    out.offsets.assign(n + 1, 0);
    // Counts go one slot up, so the prefix sum turns them into start offsets.
    for_each_chunk(n, threads, "NN-descent reverse edges", [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const int32_t* ids = graph.ids(i);
            for (std::size_t s = 0; s < degree; ++s) {
                if (ids[s] < 0) continue;
                std::atomic_ref<std::size_t>(out.offsets[static_cast<std::size_t>(ids[s]) + 1])
                    .fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    for (std::size_t j = 0; j < n; ++j) out.offsets[j + 1] += out.offsets[j];
    out.sources.resize(out.offsets[n]);
    std::vector<std::size_t> cursor(out.offsets.begin(), out.offsets.end() - 1);
    for_each_chunk(n, threads, "NN-descent reverse edges", [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const int32_t* ids = graph.ids(i);
            const uint8_t* is_new = graph.is_new(i);
            for (std::size_t s = 0; s < degree; ++s) {
                if (ids[s] < 0) continue;
                const std::size_t at = std::atomic_ref<std::size_t>(cursor[static_cast<std::size_t>(ids[s])])
                                           .fetch_add(1, std::memory_order_relaxed);
                out.sources[at] = static_cast<uint32_t>(i) | (is_new[s] ? ReverseEdges::kNewEdgeBit : 0u);
            }
        }
    });
}

}  // namespace trelk::detail
