#pragma once

#include <cstddef>
#include <functional>

#include "core/block_csr.h"
#include "core/knn_graph.h"
#include "hnsw/index_records.h"

namespace trelk {

// Asked after each query of every row whether the graph will do; answering
// false has the rows queried again at twice the breadth (see SelfGraphRefinement).
using SelfGraphCheck = std::function<bool(const KnnGraph&)>;

// How a self-graph may be refined: at most `requeries` further queries of
// every row, each at twice the previous breadth (capped at the row count),
// while `good_enough` says no. An empty check queries once.
struct SelfGraphRefinement {
    SelfGraphCheck good_enough;
    std::size_t requeries = 0;
};

// Approximate k-NN graph of a matrix's own rows: a temporary index over the
// rows, queried with the same rows, each leaving its own element out.
KnnGraph build_hnsw_self_graph(const Block_CSR<float>& matrix, std::size_t k, const HnswParams& params,
                               int num_threads, const SelfGraphRefinement& refinement = {});

// The same over a dense row-major (n_obs, n_dims) array.
KnnGraph build_dense_self_graph(const float* data, std::size_t n_obs, std::size_t n_dims, std::size_t k,
                                const HnswParams& params, const SelfGraphRefinement& refinement = {});

}  // namespace trelk
