#include "graph/build_dense_knn_graph.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/limits.h"
#include "graph/recall_estimate.h"
#include "graph/recall_judge.h"
#include "graph/hnsw_to_target.h"
#include "hnsw/hnsw_index.h"
#include "hnsw/hnsw_limits.h"
#include "runtime/call_control.h"
#include "nndescent/nndescent_graph.h"

namespace trelk {

namespace {

// The widened parameters of refinement step `step` of a build whose first
// lists held `first_degree` entries.
NnDescentParams widened(const NnDescentParams& params, std::size_t first_degree, double step) {
    NnDescentParams wider = params;
    wider.internal_degree = static_cast<std::size_t>(std::ceil(step * static_cast<double>(first_degree)));
    if (params.max_candidates != 0) {
        wider.max_candidates = static_cast<std::size_t>(std::ceil(step * static_cast<double>(params.max_candidates)));
    }
    return wider;
}

// The recall lists of `from` times the first degree are expected to reach at
// `to` times it, from their estimated recall: the share of neighbours missed
// falls about as the kShortfallExponent-th power of the degree.
double predicted_recall(double recall, double from, double to) {
    return 1.0 - (1.0 - recall) * std::pow(to / from, -kShortfallExponent);
}

KnnGraph nndescent_to_target(const float* data, std::size_t n, std::size_t dim, std::size_t k,
                             const NnDescentParams& params, double target) {
    // Without rows, features or neighbours there is nothing to estimate.
    if (n == 0 || dim == 0 || k == 0) return build_nndescent_graph(data, n, dim, k, params);
    // The whole budget is planned before the build starts: the first pass,
    // the estimate and every refinement step; a step not needed counts as
    // done when the build stops refining.
    const std::size_t first_degree = detail::resolve_settings(n, k, params).degree;
    std::vector<uint64_t> step_units;
    uint64_t planned = nndescent_progress_units(n, dim, k, params) + RecallJudge::units(n, n, true);
    for (const double step : kNnDescentDegreeSteps) {
        step_units.push_back(nndescent_progress_units(n, dim, k, widened(params, first_degree, step)));
        planned += step_units.back();
    }
    plan_progress(planned);
    NnDescentBuild build(data, n, dim, k, params);
    RecallJudge judge(n, n, params.random_seed, target, [&](std::vector<std::size_t> rows, bool counts) {
        return dense_recall_reference_of(data, n, dim, k, std::move(rows), params.num_threads, params.metric, counts);
    });
    // The lists are judged where they stand: only the sampled rows' final
    // lists are made, not a whole graph per step.
    const auto judged = [&] {
        return judge.meets([&](const RecallReference& reference) {
            return dense_lists_recall(
                data, dim, reference, [&build](std::size_t row) { return build.listed(row); }, params.num_threads);
        });
    };
    bool met = judged();
    // Each refinement widens the lists the build holds, with the candidate
    // pools following them unless the caller fixed them, and descends again
    // from there; the trees and the rounds already run are kept.
    std::vector<bool> done(std::size(kNnDescentDegreeSteps), false);
    double at = 1.0;  // the lists' degree, as a multiple of the first
    const std::size_t steps = std::size(kNnDescentDegreeSteps);
    for (std::size_t s = 0; s < steps; ++s) {
        const double step = kNnDescentDegreeSteps[s];
        // Lists from every pair, or holding every other row, are exact: the
        // estimate's shortfall is then sampling noise.
        if (met || !build.can_widen()) break;
        // A step that would leave the lists short of the target is passed
        // over for the next, when the memory ceiling allows that one:
        // widening them twice costs more than once.
        const auto fits = [&](double multiple) {
            return nndescent_graph_bytes(n, dim, k, widened(params, first_degree, multiple)) <= params.max_index_bytes;
        };
        if (s + 1 < steps && predicted_recall(judge.estimate().estimate, at, step) < target &&
            fits(kNnDescentDegreeSteps[s + 1])) {
            // Counted now, so the bar moves on past the step it will not take.
            advance_progress(step_units[s]);
            done[s] = true;
            continue;
        }
        // The graph already built is not given up for a refinement that the
        // memory ceiling would refuse.
        if (!fits(step)) break;
        build.widen(widened(params, first_degree, step));
        done[s] = true;
        at = step;
        met = judged();
    }
    for (std::size_t s = 0; s < steps; ++s) {
        if (!done[s]) advance_progress(step_units[s]);
    }
    judge.close();
    KnnGraph graph = build.graph();
    judge.record(graph);
    return graph;
}

KnnGraph hnsw_to_target(const float* data, std::size_t n, std::size_t dim, std::size_t k, const HnswParams& params,
                        std::optional<double> target) {
    // Without rows, features or neighbours there is nothing to index.
    if (n == 0 || dim == 0 || k == 0) {
        KnnGraph empty = make_empty_graph(n, k);
        empty.metric = params.metric;
        return empty;
    }
    // Every row inserted, then queried (and judged, with a target).
    plan_progress(n + hnsw_self_graph_units(n, target.has_value()));
    HnswIndex index(dim, n, params);
    index.add_dense(data, n, 0);
    return hnsw_self_graph_to_target(index, data, n, dim, k, target, params.num_threads, params.random_seed);
}

}  // namespace

std::size_t nndescent_refinement_bytes(std::size_t n, std::size_t dim, std::size_t k, const NnDescentParams& params) {
    const std::size_t first_degree = detail::resolve_settings(n, k, params).degree;
    return nndescent_graph_bytes(n, dim, k, widened(params, first_degree, std::end(kNnDescentDegreeSteps)[-1]));
}

std::invalid_argument target_recall_error(const std::string& given) {
    return std::invalid_argument("target_recall must lie in (0, 1] or be None, got " + given);
}

void check_target_recall(std::optional<double> target_recall) {
    if (target_recall && !(*target_recall > 0.0 && *target_recall <= 1.0)) {
        throw target_recall_error(std::to_string(*target_recall));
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
        const bool builds_index = n != 0 && dim != 0 && k != 0;
        // The index is the larger allocation and the one its caller sizes:
        // its estimate is checked first.
        if (builds_index) check_hnsw_memory(n, dim, hnsw.M, hnsw.max_index_bytes);
        check_result_memory(n, k, hnsw.max_index_bytes, builds_index);
        graph = hnsw_to_target(data, n, dim, k, hnsw, target_recall);
    } else if (method == "nndescent") {
        graph = target_recall ? nndescent_to_target(data, n, dim, k, nndescent, *target_recall)
                              : build_nndescent_graph(data, n, dim, k, nndescent);
    } else {
        throw std::invalid_argument("build_knn_graph_dense currently supports method='hnsw' or method='nndescent'");
    }
    if (recall_sample > 0)
        graph.sampled_recall = sampled_recall(data, n, dim, graph, recall_sample, nndescent.num_threads);
    return graph;
}

}  // namespace trelk
