#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nndescent/neighbour_lists.h"
#include "nndescent/reverse_edges.h"

namespace trelk::detail {

// Per point, up to `capacity` neighbours to join this round, in two lists:
// those flagged new (not yet joined) and those already joined (old).
struct CandidateLists {
    std::size_t capacity = 0;
    std::vector<int32_t> new_ids, old_ids;       // n x capacity
    std::vector<uint32_t> new_count, old_count;  // n

    const int32_t* fresh(std::size_t i) const noexcept { return new_ids.data() + i * capacity; }
    const int32_t* old(std::size_t i) const noexcept { return old_ids.data() + i * capacity; }
};

// Candidates of point i: its forward neighbours and the sources of its
// reverse edges, split by flag; when more than `capacity` qualify, those of
// lowest hash priority (seed, round, i, candidate) are kept, ties by lower
// id, so the choice is the same for any thread count and edge order (the
// order within a list is not: the join treats it as a set). The forward
// entries chosen as new candidates are then flagged old. Returns the total
// number of new candidates.
std::size_t build_candidate_lists(NeighbourLists& graph, const ReverseEdges& reverse, std::size_t capacity,
                                  uint64_t seed, uint64_t round, int threads, CandidateLists& out);

}  // namespace trelk::detail
