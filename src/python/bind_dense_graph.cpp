/*
 * Binds the one-call build of a neighbour graph from dense rows. The flat Python arguments are
 * sorted into two parameter records, one for HNSW and one for NN-descent, and both go to
 * build_dense_knn_graph together with the method name, which is interpreted there. The build runs
 * inside run_interruptible, which also receives the progress object.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "graph/build_dense_knn_graph.h"
#include "graph/recall_estimate.h"
#include "hnsw/hnsw_limits.h"
#include "python/dense_rows.h"
#include "python/docstrings.h"
#include "python/interruptible_call.h"
#include "python/registration.h"
#include "python/target_recall_argument.h"

namespace trelk::python {
namespace {

KnnGraph build_knn_graph_dense(const DenseArray& data, std::size_t k, const std::string& method, std::size_t M,
                               std::size_t ef_construction, std::size_t ef_search, int num_threads,
                               std::size_t max_index_bytes, bool use_trelk_space, std::size_t internal_degree,
                               std::size_t max_candidates, std::size_t n_trees, std::size_t leaf_size,
                               std::size_t max_iterations, uint64_t random_seed, std::size_t recall_sample,
                               bool deterministic, TargetRecall target_recall, const py::object& progress,
                               const std::string& metric) {
    const DenseRows rows = dense_rows(data);
    // The helper takes no metric, so the record keeps its default metric until the next line sets
    // it.
    HnswParams params = hnsw_params(M, ef_construction, ef_search, num_threads, max_index_bytes, use_trelk_space);
    params.metric = metric_from_name(metric);
    NnDescentParams nndescent;
    // Both records carry the same metric, thread count and memory ceiling, so these mean the same
    // whichever record the build reads. A new shared option has to be set in both.
    nndescent.metric = params.metric;
    nndescent.internal_degree = internal_degree;
    nndescent.max_candidates = max_candidates;
    nndescent.n_trees = n_trees;
    nndescent.leaf_size = leaf_size;
    nndescent.max_iterations = max_iterations;
    nndescent.random_seed = random_seed;
    nndescent.num_threads = num_threads;
    nndescent.max_index_bytes = max_index_bytes;
    // The Python argument deterministic reaches the build only through this field of the
    // NN-descent record; the HNSW record gets nothing from it.
    nndescent.ordered_updates = deterministic;
    // The lambda captures the locals by reference. Its result is this function's return value, so
    // the build has ended before rows and the two records go out of scope.
    return run_interruptible(
        [&] {
            return build_dense_knn_graph(rows.data, rows.n_rows, rows.n_cols, k, method, params, nndescent,
                                         recall_sample, target_recall.value);
        },
        progress, "build_knn_graph_dense");
}

}  // namespace

void register_dense_graph_functions(py::module_& m) {
    // The names are matched to the parameters of build_knn_graph_dense by position alone. Swapping
    // two neighbours of the same type, such as n_trees and leaf_size, would still compile and
    // would send each value to the wrong field. The defaults are read from default-constructed
    // records, so changing a record's default changes the Python signature with it.
    m.def("build_knn_graph_dense", &build_knn_graph_dense, py::arg("data"), py::arg("k"), py::arg("method") = "hnsw",
          py::arg("M") = HnswParams{}.M, py::arg("ef_construction") = HnswParams{}.ef_construction,
          py::arg("ef_search") = HnswParams{}.ef_search, py::arg("num_threads") = HnswParams{}.num_threads,
          py::arg("max_index_bytes") = HnswParams{}.max_index_bytes,
          py::arg("use_trelk_space") = HnswParams{}.use_trelk_space,
          py::arg("internal_degree") = NnDescentParams{}.internal_degree,
          py::arg("max_candidates") = NnDescentParams{}.max_candidates, py::arg("n_trees") = NnDescentParams{}.n_trees,
          py::arg("leaf_size") = NnDescentParams{}.leaf_size,
          py::arg("max_iterations") = NnDescentParams{}.max_iterations,
          py::arg("random_seed") = NnDescentParams{}.random_seed, py::arg("recall_sample") = std::size_t{0},
          py::arg("deterministic") = NnDescentParams{}.ordered_updates,
          py::arg("target_recall") = TargetRecall{kDefaultTargetRecall}, py::arg("progress") = py::none(),
          py::arg("metric") = metric_name(HnswParams{}.metric), doc::build_knn_graph_dense);
}

}  // namespace trelk::python
