#include "nndescent/apply_offers.h"

#include <algorithm>
#include <numeric>

#include "nndescent/parallel_chunks.h"

namespace trelk::detail {

std::size_t apply_offers(NeighbourLists& graph, const std::vector<std::vector<Offer>>& buffers, int threads,
                         OfferScratch& scratch) {
    const std::size_t n = graph.size();
    std::size_t total = 0;
    for (const auto& buffer : buffers) total += buffer.size();
    if (total == 0) return 0;
    scratch.offsets.assign(n + 1, 0);
    for (const auto& buffer : buffers) {
        for (const Offer& o : buffer) ++scratch.offsets[static_cast<std::size_t>(o.target) + 1];
    }
    for (std::size_t t = 0; t < n; ++t) scratch.offsets[t + 1] += scratch.offsets[t];
    scratch.by_target.resize(total);
    {
        std::vector<std::size_t> cursor(scratch.offsets.begin(), scratch.offsets.end() - 1);
        for (const auto& buffer : buffers) {
            for (const Offer& o : buffer) scratch.by_target[cursor[static_cast<std::size_t>(o.target)]++] = o;
        }
    }
    std::vector<std::size_t> inserted(chunk_count(n), 0);
    for_each_chunk(n, threads, "NN-descent update", [&](std::size_t chunk, std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            Offer* first = scratch.by_target.data() + scratch.offsets[t];
            Offer* last = scratch.by_target.data() + scratch.offsets[t + 1];
            if (first == last) continue;
            std::sort(first, last, [](const Offer& x, const Offer& y) {
                return NeighbourLists::worse(y.sim, y.id, x.sim, x.id);
            });
            for (Offer* o = first; o != last; ++o) {
                if (o->sim < graph.worst()[t]) break;  // best first: nothing later enters
                inserted[chunk] += graph.offer(t, o->sim, o->id);
            }
        }
    });
    return std::accumulate(inserted.begin(), inserted.end(), std::size_t{0});
}

}  // namespace trelk::detail
