#pragma once

#include <cstddef>

#include "core/block_csr.h"
#include "core/knn_graph.h"
#include "hnsw/index_records.h"

namespace trelk {

// Approximate k-NN graph of a matrix's own rows: a temporary index over the
// rows, queried with the same rows, each leaving its own element out.
KnnGraph build_hnsw_self_graph(const Block_CSR<float>& matrix, std::size_t k, const HnswParams& params,
                               int num_threads);

// The same over a dense row-major (n_obs, n_dims) array.
KnnGraph build_dense_self_graph(const float* data, std::size_t n_obs, std::size_t n_dims, std::size_t k,
                                const HnswParams& params);

}  // namespace trelk
