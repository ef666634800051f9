#include "graph/hnsw_to_target.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "graph/build_dense_knn_graph.h"
#include "graph/recall_estimate.h"
#include "graph/recall_judge.h"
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

// `judge_for(target)` makes the judge of the graphs, `recall(reference,
// graph)` estimates one against its reference; `query(refinement)` queries
// the rows.
// `units` is the call's progress plan.
template <class Recall, class Query>
KnnGraph to_target(uint64_t units, std::optional<double> target, const std::function<RecallJudge(double)>& judge_for,
                   Recall&& recall, Query&& query) {
    plan_progress(units);
    if (!target) return query(SelfGraphRefinement{});
    RecallJudge judge = judge_for(*target);
    const auto judged = [&](const KnnGraph& graph) {
        return judge.meets([&](const RecallReference& reference) { return recall(reference, graph); });
    };
    SelfGraphRefinement refinement = budget();
    refinement.good_enough = judged;
    KnnGraph graph = query(refinement);
    // The last query is not yet judged when the budget ran out.
    judged(graph);
    judge.close();
    judge.record(graph);
    return graph;
}

}  // namespace

uint64_t hnsw_self_graph_units(std::size_t n, bool with_target) {
    return with_target ? self_graph_query_units(n, budget()) + RecallJudge::units(n, n, true)
                       : self_graph_query_units(n, SelfGraphRefinement{});
}

KnnGraph hnsw_self_graph_to_target(const HnswIndex& index, const float* data, std::size_t n, std::size_t dim,
                                   std::size_t k, std::optional<double> target, int num_threads, uint64_t seed) {
    const Metric metric = index.metric();
    return to_target(
        hnsw_self_graph_units(n, target.has_value()), target,
        [&](double goal) {
            return RecallJudge(n, n, seed, goal, [&](std::vector<std::size_t> rows, bool counts) {
                return dense_recall_reference_of(data, n, dim, k, std::move(rows), num_threads, metric, counts);
            });
        },
        [&](const RecallReference& reference, const KnnGraph& graph) {
            return dense_graph_recall(data, dim, reference, graph, num_threads);
        },
        [&](const SelfGraphRefinement& refinement) {
            return query_self_graph(index, data, n, k, num_threads, refinement);
        });
}

KnnGraph hnsw_self_graph_to_target(const HnswIndex& index, const Block_CSR<float>& matrix, std::size_t k,
                                   std::optional<double> target, int num_threads, uint64_t seed) {
    const Metric metric = index.metric();
    return to_target(
        hnsw_self_graph_units(matrix.n_rows, target.has_value()), target,
        [&](double goal) {
            return RecallJudge(
                matrix.n_rows, matrix.n_rows, seed, goal, [&](std::vector<std::size_t> rows, bool counts) {
                    return csr_recall_reference_of(matrix, k, std::move(rows), num_threads, metric, counts);
                });
        },
        [&](const RecallReference& reference, const KnnGraph& graph) {
            return csr_graph_recall(matrix, reference, graph, num_threads);
        },
        [&](const SelfGraphRefinement& refinement) {
            return query_self_graph(index, matrix, k, num_threads, refinement);
        });
}

uint64_t hnsw_query_units(std::size_t n, std::size_t held, bool with_target) {
    return with_target ? self_graph_query_units(n, budget()) + RecallJudge::units(n, held, false)
                       : self_graph_query_units(n, SelfGraphRefinement{});
}

namespace {

// New rows toward a target: the reference is the sampled queries' exact
// neighbours among the vectors the index stores (as its metric prepares
// them, which moves no value of the metric), so it judges the rows a query
// answers from. `query_row(i)` is query row i, dense; only sampled rows are
// asked for.
template <class QueryRow, class Query>
KnnGraph new_rows_to_target(const HnswIndex& index, std::size_t n, std::size_t k, std::optional<double> target,
                            int num_threads, uint64_t seed, QueryRow&& query_row, Query&& query) {
    const std::size_t held = index.finished_size();
    const Metric metric = index.metric();
    const std::size_t dim = index.dim();
    std::optional<DenseRowSource> searched, queries;
    std::vector<const float*> sampled(target ? n : 0, nullptr);
    return to_target(
        hnsw_query_units(n, held, target.has_value()), target,
        [&](double goal) {
            searched.emplace(index.stored_rows(held), dim);
            return RecallJudge(n, held, seed, goal, [&](std::vector<std::size_t> rows, bool counts) {
                // Only sampled rows are asked for; the row source keeps every
                // row asked for so far, and rows added by a grown sample.
                for (const std::size_t i : rows) {
                    if (sampled[i] == nullptr) sampled[i] = query_row(i);
                }
                queries.emplace(sampled, dim);
                return dense_recall_reference_between(*queries, *searched, k, std::move(rows), false, num_threads,
                                                      metric, counts);
            });
        },
        [&](const RecallReference& reference, const KnnGraph& graph) {
            return dense_graph_recall_between(*queries, *searched, reference, graph, num_threads);
        },
        std::forward<Query>(query));
}

}  // namespace

KnnGraph hnsw_query_to_target(const HnswIndex& index, const float* data, std::size_t n, std::size_t k,
                              std::optional<double> target, int num_threads, uint64_t seed) {
    const std::size_t dim = index.dim();
    return new_rows_to_target(
        index, n, k, target, num_threads, seed, [&](std::size_t i) { return data + i * dim; },
        [&](const SelfGraphRefinement& refinement) {
            return query_new_rows(index, data, n, k, num_threads, refinement);
        });
}

KnnGraph hnsw_query_to_target(const HnswIndex& index, const Block_CSR<float>& matrix, std::size_t k,
                              std::optional<double> target, int num_threads, uint64_t seed) {
    // The sampled rows made dense: a few hundred rows of dim floats at most.
    std::vector<std::vector<float>> dense;
    dense.reserve(std::min(matrix.n_rows, kRecallSampleRows));
    return new_rows_to_target(
        index, matrix.n_rows, k, target, num_threads, seed,
        [&](std::size_t i) {
            std::vector<float>& row = dense.emplace_back(matrix.n_cols, 0.0f);
            const auto* starts = matrix.row_ptr.data();
            for (auto p = starts[i]; p < starts[i + 1]; ++p) {
                row[static_cast<std::size_t>(matrix.col_idx.data()[p])] = matrix.values.data()[p];
            }
            return static_cast<const float*>(row.data());
        },
        [&](const SelfGraphRefinement& refinement) {
            return query_new_rows(index, matrix, k, num_threads, refinement);
        });
}

}  // namespace trelk
