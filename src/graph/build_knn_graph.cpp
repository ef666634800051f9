#include "graph/build_knn_graph.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/limits.h"
#include "exact/brute_force_knn.h"
#include "graph/build_dense_knn_graph.h"
#include "graph/hnsw_to_target.h"
#include "hnsw/hnsw_index.h"
#include "hnsw/hnsw_limits.h"
#include "runtime/call_control.h"
#include "hnsw/index_records.h"

namespace trelk {

namespace {

// hnswlib keeps every row as a dense vector, so the refusal speaks about
// genes rather than stored entries and points at the dense entry point.
void check_hnsw_ceiling(std::size_t n, std::size_t dim, std::size_t M, std::size_t max_index_bytes) {
    const std::size_t need = hnsw_index_bytes(n, dim, M);
    if (max_index_bytes < need) {
        throw std::invalid_argument(
            "HNSW index would need ~" + ceiling_megabytes(need) + " for " + std::to_string(n) + " cells x " +
            std::to_string(dim) +
            " genes (hnswlib stores dense vectors, so input sparsity does not help). Reduce dimensionality "
            "(PCA/HVG) and use build_knn_graph_dense, or raise max_index_bytes past " +
            ceiling_megabytes(max_index_bytes) + ".");
    }
}

}  // namespace

std::shared_ptr<KnnGraph> build_knn_graph(const Block_CSR<float>& matrix, std::size_t k, const std::string& method,
                                          std::size_t M, std::size_t ef_construction, std::size_t ef_search,
                                          int num_threads, std::size_t max_index_bytes, bool use_trelk_space,
                                          std::optional<double> target_recall, Metric metric) {
    check_target_recall(target_recall);
    if (method != "brute" && method != "hnsw") {
        throw std::invalid_argument("method must be 'brute' or 'hnsw', got '" + method + "'");
    }
    if (method == "hnsw") check_approximate_self_graph(method, metric);
    const std::size_t n = matrix.n_rows;
    const std::size_t dim = matrix.n_cols;
    // Both methods hand back n x k slots, however few rows there are: an
    // unrepresentable size is refused as such, then one over the ceiling.
    (void)result_size(n, k);
    const bool builds_index = method == "hnsw" && n != 0 && dim != 0 && k != 0;
    // The index is the larger allocation and the one its caller sizes: its
    // estimate is checked first.
    if (builds_index) check_hnsw_ceiling(n, dim, M, max_index_bytes);
    check_result_memory(n, k, max_index_bytes, builds_index);
    if (method == "brute") {
        return std::make_shared<KnnGraph>(brute_force_knn(matrix, k, metric));
    }
    if (!builds_index) {
        // Nothing to index: every slot stays empty and no index parameter is
        // looked at.
        auto graph = std::make_shared<KnnGraph>(make_empty_graph(n, k));
        graph->metric = metric;
        return graph;
    }

    HnswParams params = hnsw_params(M, ef_construction, ef_search, num_threads, max_index_bytes, use_trelk_space);
    params.metric = metric;
    // Every row inserted, then queried (and judged, with a target).
    plan_progress(n + hnsw_self_graph_units(n, target_recall.has_value()));
    HnswIndex index(dim, n, params);
    index.add_csr(matrix, 0);
    return std::make_shared<KnnGraph>(
        hnsw_self_graph_to_target(index, matrix, k, target_recall, num_threads, params.random_seed));
}

}  // namespace trelk
