#pragma once

#include <cstddef>
#include <vector>

#include "nndescent/local_join.h"
#include "nndescent/neighbour_lists.h"

namespace trelk::detail {

// Applies the offers of every thread's buckets to the graph, one target range
// per task, so no two threads touch the same list. A list keeps the best
// `degree` of its entries and offers whatever order they arrive in (see
// NeighbourLists::offer), so the graph does not depend on how the offers were
// split across threads. Returns how many list entries changed, counted after
// each range is done, which is order-independent too. Empties the buckets.
std::size_t apply_offers(NeighbourLists& graph, std::vector<OfferBuckets>& buckets, int threads);

}  // namespace trelk::detail
