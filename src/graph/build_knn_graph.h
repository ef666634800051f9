#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/block_csr.h"
#include "core/knn_graph.h"

namespace trelk {

// k-NN graph over the rows of `matrix` under `metric`. method "brute": the exact,
// deterministic search (the index parameters and num_threads are ignored).
// method "hnsw": an approximate graph from a temporary HNSW index over the
// rows, each row's own element left out of its result. With a
// target_recall, "hnsw" estimates its recall and re-queries towards the
// target as build_dense_knn_graph does; the exact search needs no estimate.
std::shared_ptr<KnnGraph> build_knn_graph(const Block_CSR<float>& matrix, std::size_t k, const std::string& method,
                                          std::size_t M, std::size_t ef_construction, std::size_t ef_search,
                                          int num_threads, std::size_t max_index_bytes, bool use_trelk_space,
                                          std::optional<double> target_recall = std::nullopt,
                                          Metric metric = Metric::cosine);

}  // namespace trelk
