#include "graph/build_dense_knn_graph.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/limits.h"
#include "graph/recall_estimate.h"
#include "graph/sampled_recall.h"
#include "hnsw/hnsw_self_graph.h"
#include "nndescent/nndescent_graph.h"

namespace trelk {

namespace {

KnnGraph nndescent_to_target(const float* data, std::size_t n, std::size_t dim, std::size_t k,
                             const NnDescentParams& params, double target) {
    NnDescentBuild build(data, n, dim, k, params);
    KnnGraph graph = build.graph();
    // Without rows, features or neighbours there is nothing to estimate.
    if (n == 0 || dim == 0 || k == 0) return graph;
    const RecallReference reference =
        dense_recall_reference(data, n, dim, k, params.random_seed, params.num_threads, params.metric);
    RecallEstimate estimate = dense_graph_recall(data, dim, reference, graph, params.num_threads);
    // Each refinement widens the lists the build holds, with the candidate
    // pools following them unless the caller fixed them, and descends again
    // from there; the trees and the rounds already run are kept.
    const std::size_t first_degree = build.degree();
    for (const double step : kNnDescentDegreeSteps) {
        // Lists from every pair, or holding every other row, are exact: the
        // estimate's shortfall is then sampling noise.
        if (estimate.low >= target || !build.can_widen()) break;
        NnDescentParams wider = params;
        wider.internal_degree = static_cast<std::size_t>(std::ceil(step * static_cast<double>(first_degree)));
        if (params.max_candidates != 0) {
            wider.max_candidates = static_cast<std::size_t>(std::ceil(step * static_cast<double>(params.max_candidates)));
        }
        // The graph already built is not given up for a refinement that the
        // memory ceiling would refuse.
        if (nndescent_graph_bytes(n, dim, k, wider) > params.max_index_bytes) break;
        build.widen(wider);
        graph = build.graph();
        estimate = dense_graph_recall(data, dim, reference, graph, params.num_threads);
    }
    record_recall(graph, estimate, target);
    return graph;
}

KnnGraph hnsw_to_target(const float* data, std::size_t n, std::size_t dim, std::size_t k, const HnswParams& params,
                        double target) {
    // Without rows, features or neighbours there is nothing to estimate.
    if (n == 0 || dim == 0 || k == 0) return build_dense_self_graph(data, n, dim, k, params);
    const RecallReference reference =
        dense_recall_reference(data, n, dim, k, params.random_seed, params.num_threads, params.metric);
    RecallEstimate estimate;
    SelfGraphRefinement refinement;
    refinement.requeries = kHnswRequeries;
    refinement.good_enough = [&](const KnnGraph& graph) {
        estimate = dense_graph_recall(data, dim, reference, graph, params.num_threads);
        return estimate.low >= target;
    };
    KnnGraph graph = build_dense_self_graph(data, n, dim, k, params, refinement);
    // The last query is not yet judged when the budget ran out.
    estimate = dense_graph_recall(data, dim, reference, graph, params.num_threads);
    record_recall(graph, estimate, target);
    return graph;
}

}  // namespace

void check_target_recall(std::optional<double> target_recall) {
    if (target_recall && !(*target_recall > 0.0 && *target_recall <= 1.0)) {
        throw std::invalid_argument("target_recall must lie in (0, 1] or be None, got " +
                                    std::to_string(*target_recall));
    }
}

KnnGraph build_dense_knn_graph(const float* data, std::size_t n, std::size_t dim, std::size_t k,
                               const std::string& method, const HnswParams& hnsw, const NnDescentParams& nndescent,
                               std::size_t recall_sample, std::optional<double> target_recall) {
    check_target_recall(target_recall);
    KnnGraph graph;
    if (method == "hnsw" || method == "nndescent") {
        check_approximate_self_graph(method, method == "hnsw" ? hnsw.metric : nndescent.metric);
    }
    if (method == "hnsw") {
        (void)result_size(n, k);  // an unrepresentable size is refused as such first
        check_result_memory(n, k, hnsw.max_index_bytes, n != 0 && dim != 0 && k != 0);
        graph = target_recall ? hnsw_to_target(data, n, dim, k, hnsw, *target_recall)
                              : build_dense_self_graph(data, n, dim, k, hnsw);
    } else if (method == "nndescent") {
        graph = target_recall ? nndescent_to_target(data, n, dim, k, nndescent, *target_recall)
                              : build_nndescent_graph(data, n, dim, k, nndescent);
    } else {
        throw std::invalid_argument("build_knn_graph_dense currently supports method='hnsw' or method='nndescent'");
    }
    if (recall_sample > 0) graph.sampled_recall = sampled_recall(data, n, dim, graph, recall_sample, nndescent.num_threads);
    return graph;
}

}  // namespace trelk
