#pragma once

#include <cstddef>

#include "core/knn_graph.h"

namespace trelk {

// Recall of a self-graph of the rows of a dense (n, dim) array, measured on
// `sample` rows spread evenly over the rows (all rows when sample >= n): the
// share of each row's exact k nearest other rows that the graph lists. The
// exact values are the graph's metric's, in double precision (exact_value);
// a listed row counts when its exact value reaches the exact k-th best,
// so rows tied with the k-th best count whichever of them the graph lists.
double sampled_recall(const float* data, std::size_t n, std::size_t dim, const KnnGraph& graph, std::size_t sample,
                      int num_threads);

}  // namespace trelk
