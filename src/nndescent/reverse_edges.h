#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nndescent/neighbour_lists.h"

namespace trelk::detail {

// Every edge i -> j of the working graph, listed under its target j, by a
// counting sort: sources of target j are sources[offsets[j]] ...
// sources[offsets[j + 1] - 1] in increasing order, each with kNewEdgeBit set
// when the edge is flagged new.
struct ReverseEdges {
    static constexpr uint32_t kNewEdgeBit = 0x80000000u;
    std::vector<std::size_t> offsets;
    std::vector<uint32_t> sources;
};

void build_reverse_edges(const NeighbourLists& graph, int threads, ReverseEdges& out);

}  // namespace trelk::detail
