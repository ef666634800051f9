#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/knn_graph.h"
#include "core/metric.h"
#include "core/top_k.h"
#include "nndescent/neighbour_lists.h"
#include "nndescent/prepared_rows.h"

namespace trelk::detail {

// The result graph in the caller's row numbering, under `metric`. Point q of
// the working graph is row original[q]; each listed neighbour's value is
// computed again from the input rows in double precision (one fixed
// operation per pair, so the bits do not depend on how the list was found)
// and narrowed to float; rows without direction (`blank_rows`, ascending)
// count as value 0 to every row, their own lists being the lowest other row
// numbers. Each row is sorted best first, equal values by lower id, and cut
// to k. A point whose working list holds fewer than k neighbours (and fewer
// than every other point) is compared with every row.
KnnGraph final_lists(const NeighbourLists& graph, const std::vector<int32_t>& original,
                     const std::vector<int32_t>& blank_rows, const float* data, std::size_t dim, const RowScan& scan,
                     Metric metric, std::size_t n, std::size_t k, int threads);

// Point q's row of final_lists, into `row` (best first, at most k).
void final_row(const NeighbourLists& graph, const std::vector<int32_t>& original,
               const std::vector<int32_t>& blank_rows, const float* data, std::size_t dim, const RowScan& scan,
               Metric metric, std::size_t k, std::size_t q, std::vector<Candidate>& row);
// The row of final_lists of blank row i: the lowest other row numbers.
std::vector<int32_t> blank_row_list(std::size_t i, std::size_t n, std::size_t k);

}  // namespace trelk::detail
