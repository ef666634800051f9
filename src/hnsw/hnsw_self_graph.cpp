#include "hnsw/hnsw_self_graph.h"

#include "hnsw/hnsw_index.h"
#include "runtime/parallel_error.h"

namespace trelk {

KnnGraph build_hnsw_self_graph(const Block_CSR<float>& matrix, std::size_t k, const HnswParams& params,
                               int num_threads) {
    plan_progress(2 * static_cast<uint64_t>(matrix.n_rows));  // every row inserted, then queried
    HnswIndex index(matrix.n_cols, matrix.n_rows, params);
    index.add_csr(matrix, 0);
    return index.query_csr(matrix, k, num_threads, 0);
}

KnnGraph build_dense_self_graph(const float* data, std::size_t n_obs, std::size_t n_dims, std::size_t k,
                                const HnswParams& params) {
    result_size(n_obs, k);
    if (n_obs == 0 || n_dims == 0 || k == 0) return make_empty_graph(n_obs, k);
    plan_progress(2 * static_cast<uint64_t>(n_obs));  // every row inserted, then queried
    HnswIndex index(n_dims, n_obs, params);
    index.add_dense(data, n_obs, 0);
    return index.query_dense(data, n_obs, k, params.num_threads, 0);
}

}  // namespace trelk
