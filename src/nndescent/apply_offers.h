#pragma once

#include <cstddef>
#include <vector>

#include "nndescent/local_join.h"
#include "nndescent/neighbour_lists.h"

namespace trelk::detail {

// Reused storage of apply_offers.
struct OfferScratch {
    std::vector<std::size_t> offsets;
    std::vector<Offer> by_target;
};

// Applies the offers of all buffers to the graph in a fixed order: grouped by
// target with a counting sort, then within a target best first (higher
// similarity, then lower id). Targets are independent, so they are applied in
// parallel. Returns how many offers entered a list; the count and the graph
// are the same for any split of the offers across buffers.
std::size_t apply_offers(NeighbourLists& graph, const std::vector<std::vector<Offer>>& buffers, int threads,
                         OfferScratch& scratch);

}  // namespace trelk::detail
