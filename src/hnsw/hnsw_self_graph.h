#pragma once

#include <cstddef>
#include <functional>

#include "core/block_csr.h"
#include "core/knn_graph.h"
#include "hnsw/hnsw_index.h"
#include "hnsw/index_records.h"

namespace trelk {

// Asked after each query of every row whether the graph will do; answering
// false has the rows queried again at twice the breadth (see SelfGraphRefinement).
using SelfGraphCheck = std::function<bool(const KnnGraph&)>;

// How a self-graph may be refined: at most `requeries` further queries of
// every row, each at twice the previous breadth (capped at the row count),
// while `good_enough` says no. An empty check queries once. `planned` is the
// progress the refinement's queries were given in the call's plan: a query
// not run is counted as done when the check is satisfied.
struct SelfGraphRefinement {
    SelfGraphCheck good_enough;
    std::size_t requeries = 0;
};

// The self-graph of the rows an index holds, row i being the element
// labelled i: every row queried, its own element left out, then queried again
// at doubled breadths while the refinement asks for it. Each query is given
// its breadth; the index's stored one is left alone. Counts one progress unit
// per row and query, planned up to the refinement's budget.
KnnGraph query_self_graph(const HnswIndex& index, const float* data, std::size_t n, std::size_t k, int num_threads,
                          const SelfGraphRefinement& refinement = {});
KnnGraph query_self_graph(const HnswIndex& index, const Block_CSR<float>& matrix, std::size_t k, int num_threads,
                          const SelfGraphRefinement& refinement = {});

// The same for new rows, none of them an element of the index: the breadths
// double up to the elements the index holds.
KnnGraph query_new_rows(const HnswIndex& index, const float* data, std::size_t n, std::size_t k, int num_threads,
                        const SelfGraphRefinement& refinement = {});
KnnGraph query_new_rows(const HnswIndex& index, const Block_CSR<float>& matrix, std::size_t k, int num_threads,
                        const SelfGraphRefinement& refinement = {});

// Progress units of a self-graph's queries, the refinement's budget included.
uint64_t self_graph_query_units(std::size_t n, const SelfGraphRefinement& refinement);

}  // namespace trelk
