#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/knn_graph.h"
#include "nndescent/nndescent_params.h"

namespace trelk {

// Approximate cosine k-NN graph of the rows of a dense row-major (n, dim)
// array by NN-descent: the same ids and similarity bits for any thread count
// and any run with the same seed. Rows are excluded from their own lists;
// all-zero rows have similarity 0 with every row.
KnnGraph build_nndescent_graph(const float* data, std::size_t n, std::size_t dim, std::size_t k,
                               const NnDescentParams& params);

// Estimated peak bytes of build_nndescent_graph for n rows, saturating.
std::size_t nndescent_graph_bytes(std::size_t n, std::size_t dim, std::size_t k, const NnDescentParams& params);

}  // namespace trelk
