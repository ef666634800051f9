#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/knn_graph.h"
#include "nndescent/nndescent_params.h"

namespace trelk {

// Approximate k-NN graph of the rows of a dense row-major (n, dim) array
// under params.metric by NN-descent: the same ids and value bits for any
// thread count and any run with the same seed. Rows are excluded from their
// own lists; rows without direction (all zero under cosine, constant under
// correlation) have value 0 with every row. Inner product is refused
// (check_approximate_self_graph).
KnnGraph build_nndescent_graph(const float* data, std::size_t n, std::size_t dim, std::size_t k,
                               const NnDescentParams& params);

// Estimated peak bytes of build_nndescent_graph for n rows, saturating.
std::size_t nndescent_graph_bytes(std::size_t n, std::size_t dim, std::size_t k, const NnDescentParams& params);

}  // namespace trelk
