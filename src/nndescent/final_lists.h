#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/knn_graph.h"
#include "nndescent/neighbour_lists.h"

namespace trelk::detail {

// The result graph in the caller's row numbering. Point q of the working
// graph is row original[q]; each listed neighbour's similarity is computed
// again from the input rows in double precision (one fixed operation per
// pair, so the bits do not depend on how the list was found) and narrowed to
// float; all-zero rows (`zero_rows`, ascending) count as similarity 0 to
// every row, their own lists being the lowest other row numbers. Each row is
// sorted best first, equal similarities by lower id, and cut to k. A point
// whose working list holds fewer than k neighbours (and fewer than every
// other point) is compared with every row.
KnnGraph final_lists(const NeighbourLists& graph, const std::vector<int32_t>& original,
                     const std::vector<int32_t>& zero_rows, const float* data, std::size_t dim,
                     const std::vector<double>& squared_norms, std::size_t n, std::size_t k, int threads);

}  // namespace trelk::detail
