#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/block_csr.h"
#include "core/knn_graph.h"
#include "hnsw/hnsw_index.h"

namespace trelk {

// The self-graph of the rows an index holds (row i is the element labelled
// i), each row's own element left out. With a target, the graph's recall is
// estimated on the seed's sample of rows (graph/recall_estimate.h) and the
// rows are queried again at doubled breadths, at most kHnswRequeries times,
// until the target is met (meets_target); the graph carries its estimate.
// The index's breadth is the caller's again on return. Progress: one unit per
// row and query, the budget's included, and the estimate's reference.
KnnGraph hnsw_self_graph_to_target(const HnswIndex& index, const float* data, std::size_t n, std::size_t dim,
                                   std::size_t k, std::optional<double> target, int num_threads, uint64_t seed);
KnnGraph hnsw_self_graph_to_target(const HnswIndex& index, const Block_CSR<float>& matrix, std::size_t k,
                                   std::optional<double> target, int num_threads, uint64_t seed);

// Progress units of the above for n rows.
uint64_t hnsw_self_graph_units(std::size_t n, bool with_target);

// The k nearest elements of each of n new rows (none of them an element of
// the index), toward a target as the self-graph goes: the seed's sample of
// the rows is judged against its exact neighbours among the rows the index
// stores, and all rows are queried again at doubled breadths, at most
// kHnswRequeries times, until the target is met. Without a target, the
// index's plain query. The index's stored breadth is left alone.
KnnGraph hnsw_query_to_target(const HnswIndex& index, const float* data, std::size_t n, std::size_t k,
                              std::optional<double> target, int num_threads, uint64_t seed);
KnnGraph hnsw_query_to_target(const HnswIndex& index, const Block_CSR<float>& matrix, std::size_t k,
                              std::optional<double> target, int num_threads, uint64_t seed);

// Progress units of the above for n rows queried against `held` elements.
uint64_t hnsw_query_units(std::size_t n, std::size_t held, bool with_target);

}  // namespace trelk
