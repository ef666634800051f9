#include "graph/build_dense_knn_graph.h"

#include <stdexcept>

#include "core/limits.h"
#include "graph/sampled_recall.h"
#include "hnsw/hnsw_self_graph.h"
#include "nndescent/nndescent_graph.h"

namespace trelk {

KnnGraph build_dense_knn_graph(const float* data, std::size_t n, std::size_t dim, std::size_t k,
                               const std::string& method, const HnswParams& hnsw, const NnDescentParams& nndescent,
                               std::size_t recall_sample) {
    KnnGraph graph;
    if (method == "hnsw") {
        (void)result_size(n, k);  // an unrepresentable size is refused as such first
        check_result_memory(n, k, hnsw.max_index_bytes, n != 0 && dim != 0 && k != 0);
        graph = build_dense_self_graph(data, n, dim, k, hnsw);
    } else if (method == "nndescent") {
        graph = build_nndescent_graph(data, n, dim, k, nndescent);
    } else {
        throw std::invalid_argument("build_knn_graph_dense currently supports method='hnsw' or method='nndescent'");
    }
    if (recall_sample > 0) graph.sampled_recall = sampled_recall(data, n, dim, graph, recall_sample, nndescent.num_threads);
    return graph;
}

}  // namespace trelk
