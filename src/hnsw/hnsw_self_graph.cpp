#include "hnsw/hnsw_self_graph.h"

#include <algorithm>

#include "hnsw/hnsw_index.h"
#include "runtime/parallel_error.h"

namespace trelk {

namespace {

// Queries every row through `query(index)`, then again at doubled breadths
// while the refinement asks for it. Every query reads the same index with a
// breadth fixed before it starts, so the result is the same for any thread
// count whenever the index is.
template <class Query>
KnnGraph query_to_refinement(HnswIndex& index, std::size_t n, std::size_t k, const SelfGraphRefinement& refinement,
                             Query&& query) {
    uint64_t planned = 2 * static_cast<uint64_t>(n);  // every row inserted, then queried
    KnnGraph graph = query(index);
    if (!refinement.good_enough) return graph;
    std::size_t breadth = detail::query_breadth(index.ef_search(), k);
    for (std::size_t round = 0; round < refinement.requeries && breadth < n; ++round) {
        if (refinement.good_enough(graph)) break;
        breadth = std::min(2 * breadth, n);
        index.set_ef(breadth);
        revise_progress(planned, planned + n);
        planned += n;
        graph = query(index);
    }
    return graph;
}

}  // namespace

KnnGraph build_hnsw_self_graph(const Block_CSR<float>& matrix, std::size_t k, const HnswParams& params,
                               int num_threads, const SelfGraphRefinement& refinement) {
    plan_progress(2 * static_cast<uint64_t>(matrix.n_rows));  // every row inserted, then queried
    HnswIndex index(matrix.n_cols, matrix.n_rows, params);
    index.add_csr(matrix, 0);
    return query_to_refinement(index, matrix.n_rows, k, refinement,
                               [&](const HnswIndex& built) { return built.query_csr(matrix, k, num_threads, 0); });
}

KnnGraph build_dense_self_graph(const float* data, std::size_t n_obs, std::size_t n_dims, std::size_t k,
                                const HnswParams& params, const SelfGraphRefinement& refinement) {
    result_size(n_obs, k);
    if (n_obs == 0 || n_dims == 0 || k == 0) {
        KnnGraph empty = make_empty_graph(n_obs, k);
        empty.metric = params.metric;
        return empty;
    }
    plan_progress(2 * static_cast<uint64_t>(n_obs));  // every row inserted, then queried
    HnswIndex index(n_dims, n_obs, params);
    index.add_dense(data, n_obs, 0);
    return query_to_refinement(index, n_obs, k, refinement, [&](const HnswIndex& built) {
        return built.query_dense(data, n_obs, k, params.num_threads, 0);
    });
}

}  // namespace trelk
