#include "hnsw/hnsw_self_graph.h"

#include <algorithm>

#include "hnsw/hnsw_index.h"
#include "runtime/parallel_error.h"

namespace trelk {

namespace {

// Queries every row through `query(breadth)` (0: the index's stored one,
// read once here), then again at doubled breadths, capped at the `held`
// elements, while the refinement asks for it. The breadth travels with each
// query, so the stored one is never changed: queries on other threads keep
// theirs, and it is the caller's however the call ends. Every query reads
// the same index with a breadth fixed before it starts, so the result is the
// same for any thread count whenever the index is.
template <class Query>
KnnGraph query_to_refinement(const HnswIndex& index, std::size_t n, std::size_t held, std::size_t k,
                             const SelfGraphRefinement& refinement, Query&& query) {
    const std::size_t stored = index.ef_search();
    KnnGraph graph = query(stored);
    if (!refinement.good_enough) return graph;
    std::size_t breadth = detail::query_breadth(stored, k);
    std::size_t round = 0;
    for (; round < refinement.requeries && breadth < held; ++round) {
        if (refinement.good_enough(graph)) break;
        breadth = std::min(2 * breadth, held);
        graph = query(breadth);
    }
    // The queries the budget held and the graph did not need.
    advance_progress(static_cast<uint64_t>(n) * (refinement.requeries - round));
    return graph;
}

}  // namespace

uint64_t self_graph_query_units(std::size_t n, const SelfGraphRefinement& refinement) {
    return static_cast<uint64_t>(n) * (1 + (refinement.good_enough ? refinement.requeries : 0));
}

KnnGraph query_self_graph(const HnswIndex& index, const float* data, std::size_t n, std::size_t k, int num_threads,
                          const SelfGraphRefinement& refinement) {
    return query_to_refinement(index, n, n, k, refinement, [&](std::size_t breadth) {
        return index.query_dense(data, n, k, num_threads, 0, breadth);
    });
}

KnnGraph query_self_graph(const HnswIndex& index, const Block_CSR<float>& matrix, std::size_t k, int num_threads,
                          const SelfGraphRefinement& refinement) {
    return query_to_refinement(index, matrix.n_rows, matrix.n_rows, k, refinement, [&](std::size_t breadth) {
        return index.query_csr(matrix, k, num_threads, 0, breadth);
    });
}

KnnGraph query_new_rows(const HnswIndex& index, const float* data, std::size_t n, std::size_t k, int num_threads,
                        const SelfGraphRefinement& refinement) {
    return query_to_refinement(index, n, index.finished_size(), k, refinement, [&](std::size_t breadth) {
        return index.query_dense(data, n, k, num_threads, HnswIndex::kNoSelf, breadth);
    });
}

KnnGraph query_new_rows(const HnswIndex& index, const Block_CSR<float>& matrix, std::size_t k, int num_threads,
                        const SelfGraphRefinement& refinement) {
    return query_to_refinement(index, matrix.n_rows, index.finished_size(), k, refinement, [&](std::size_t breadth) {
        return index.query_csr(matrix, k, num_threads, HnswIndex::kNoSelf, breadth);
    });
}

}  // namespace trelk
