#include "graph/hnsw_to_target.h"

#include "graph/build_dense_knn_graph.h"
#include "graph/recall_estimate.h"
#include "hnsw/hnsw_self_graph.h"
#include "runtime/call_control.h"

namespace trelk {

namespace {

SelfGraphRefinement budget() {
    SelfGraphRefinement refinement;
    refinement.requeries = kHnswRequeries;
    refinement.good_enough = [](const KnnGraph&) { return true; };
    return refinement;
}

// `reference()` makes the estimate's reference and `recall(graph)` judges a
// graph against it; `query(refinement)` queries the rows.
template <class Reference, class Recall, class Query>
KnnGraph to_target(std::size_t n, std::optional<double> target, Reference&& reference, Recall&& recall,
                   Query&& query) {
    plan_progress(hnsw_self_graph_units(n, target.has_value()));
    if (!target) return query(SelfGraphRefinement{});
    const RecallReference made = reference();
    RecallEstimate estimate;
    SelfGraphRefinement refinement = budget();
    refinement.good_enough = [&](const KnnGraph& graph) {
        estimate = recall(made, graph);
        return meets_target(estimate, *target);
    };
    KnnGraph graph = query(refinement);
    // The last query is not yet judged when the budget ran out.
    estimate = recall(made, graph);
    record_recall(graph, estimate, *target);
    return graph;
}

}  // namespace

uint64_t hnsw_self_graph_units(std::size_t n, bool with_target) {
    return with_target ? self_graph_query_units(n, budget()) + recall_reference_units(n)
                       : self_graph_query_units(n, SelfGraphRefinement{});
}

KnnGraph hnsw_self_graph_to_target(HnswIndex& index, const float* data, std::size_t n, std::size_t dim,
                                   std::size_t k, std::optional<double> target, int num_threads, uint64_t seed) {
    const Metric metric = index.metric();
    return to_target(
        n, target, [&] { return dense_recall_reference(data, n, dim, k, seed, num_threads, metric); },
        [&](const RecallReference& reference, const KnnGraph& graph) {
            return dense_graph_recall(data, dim, reference, graph, num_threads);
        },
        [&](const SelfGraphRefinement& refinement) {
            return query_self_graph(index, data, n, k, num_threads, refinement);
        });
}

KnnGraph hnsw_self_graph_to_target(HnswIndex& index, const Block_CSR<float>& matrix, std::size_t k,
                                   std::optional<double> target, int num_threads, uint64_t seed) {
    const Metric metric = index.metric();
    return to_target(
        matrix.n_rows, target, [&] { return csr_recall_reference(matrix, k, seed, num_threads, metric); },
        [&](const RecallReference& reference, const KnnGraph& graph) {
            return csr_graph_recall(matrix, reference, graph, num_threads);
        },
        [&](const SelfGraphRefinement& refinement) {
            return query_self_graph(index, matrix, k, num_threads, refinement);
        });
}

}  // namespace trelk
