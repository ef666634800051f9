#pragma once

#include <cstddef>
#include <string>

#include "core/knn_graph.h"
#include "hnsw/index_records.h"
#include "nndescent/nndescent_params.h"

namespace trelk {

// k-NN graph of the rows of a dense row-major (n, dim) array by `method`:
// "hnsw" (a temporary index, queried with its own rows) or "nndescent".
// With recall_sample > 0 the graph also carries its recall measured on that
// many rows against an exact search.
KnnGraph build_dense_knn_graph(const float* data, std::size_t n, std::size_t dim, std::size_t k,
                               const std::string& method, const HnswParams& hnsw, const NnDescentParams& nndescent,
                               std::size_t recall_sample);

}  // namespace trelk
