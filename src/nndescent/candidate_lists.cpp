#include "nndescent/candidate_lists.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "nndescent/hash_priority.h"
#include "runtime/parallel_chunks.h"

namespace trelk::detail {

namespace {

// A candidate's key: the high half of its hash priority above its id, so
// keys order by priority, ties by lower id.
inline uint64_t ranked(uint64_t priority, int32_t id) noexcept {
    return (priority & 0xffff'ffff'0000'0000ULL) | static_cast<uint32_t>(id);
}

// Keeps the ids of the `capacity` lowest keys of a pool of distinct keys, in
// no particular order (the join treats its candidates as a set), and counts
// them in `count`. Returns the lowest key not kept (all ones when every key
// is kept): a key is kept exactly when it is below that.
uint64_t keep_lowest(std::vector<uint64_t>& pool, std::size_t capacity, int32_t* out, uint32_t& count) {
    uint64_t limit = ~uint64_t{0};
    if (pool.size() > capacity) {
        std::nth_element(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(capacity), pool.end());
        limit = pool[capacity];
    }
    count = static_cast<uint32_t>(std::min(pool.size(), capacity));
    for (std::size_t p = 0; p < count; ++p) out[p] = static_cast<int32_t>(static_cast<uint32_t>(pool[p]));
    return limit;
}

}  // namespace

std::size_t build_candidate_lists(NeighbourLists& graph, const ReverseEdges& reverse, std::size_t capacity,
                                  uint64_t seed, uint64_t round, int threads, CandidateLists& out) {
    const std::size_t n = graph.size();
    const std::size_t degree = graph.degree();
    out.capacity = capacity;
    out.new_ids.resize(n * capacity);
    out.old_ids.resize(n * capacity);
    out.new_count.assign(n, 0);
    out.old_count.assign(n, 0);
    std::vector<std::size_t> chunk_new(chunk_count(n), 0);
    const uint64_t round_key = hash_priority(seed, round, 0, 0);
    auto key = [round_key](std::size_t i, int32_t j) {
        return ranked(mix64(round_key ^ ((static_cast<uint64_t>(i) << 32) | static_cast<uint32_t>(j))), j);
    };
    for_each_chunk(n, threads, "NN-descent candidate sampling",
                   [&](std::size_t chunk, std::size_t begin, std::size_t end) {
                       std::vector<uint64_t> fresh, old;
                       for (std::size_t i = begin; i < end; ++i) {
                           fresh.clear();
                           old.clear();
                           const int32_t* ids = graph.ids(i);
                           uint8_t* is_new = graph.is_new(i);
                           for (std::size_t s = 0; s < degree; ++s) {
                               if (ids[s] < 0) continue;
                               (is_new[s] ? fresh : old).push_back(key(i, ids[s]));
                           }
                           for (std::size_t e = reverse.offsets[i]; e < reverse.offsets[i + 1]; ++e) {
                               const uint32_t source = reverse.sources[e];
                               const auto id = static_cast<int32_t>(source & ~ReverseEdges::kNewEdgeBit);
                               const bool fresh_edge = (source & ReverseEdges::kNewEdgeBit) != 0;
                               // A mutual edge with the same flag is in the pool already.
                               int listed = 0;
                               for (std::size_t s = 0; s < degree; ++s)
                                   listed += (ids[s] == id) & ((is_new[s] != 0) == fresh_edge);
                               if (listed == 0) (fresh_edge ? fresh : old).push_back(key(i, id));
                           }
                           const uint64_t new_limit =
                               keep_lowest(fresh, capacity, out.new_ids.data() + i * capacity, out.new_count[i]);
                           keep_lowest(old, capacity, out.old_ids.data() + i * capacity, out.old_count[i]);
                           chunk_new[chunk] += out.new_count[i];
                           // A forward neighbour joined this round is not new any more.
                           for (std::size_t s = 0; s < degree; ++s) {
                               if (is_new[s] && ids[s] >= 0 && key(i, ids[s]) < new_limit) is_new[s] = 0;
                           }
                       }
                   });
    return std::accumulate(chunk_new.begin(), chunk_new.end(), std::size_t{0});
}

}  // namespace trelk::detail
