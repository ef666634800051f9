/*
 * Binds the HNSW index to Python, with helpers that report its defaults, its memory need and the
 * reach of a refinement. Inserts, queries, saves and loads follow one path: arguments are
 * converted and checked first, then the long work runs as a lambda inside run_interruptible, whose
 * result is handed back. Queries add a last step that may warn through Python when the recall
 * target was missed. The setter for labels manages the index lock and the interpreter lock itself,
 * in a fixed order.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "graph/build_dense_knn_graph.h"
#include "graph/hnsw_to_target.h"
#include "graph/recall_estimate.h"
#include "python/target_recall_argument.h"
#include "hnsw/hnsw_index.h"
#include "hnsw/hnsw_limits.h"
#include "persist/index_io.h"
#include "python/dense_rows.h"
#include "python/docstrings.h"
#include "python/interruptible_call.h"
#include "python/matrix_argument.h"
#include "python/registration.h"
#include "python/uninitialised_guard.h"

namespace trelk::python {
namespace {

// Shared by the insert, query and self-graph paths, so that a wrong column count raises before any
// work on the index begins. An array with 30 columns for an index of dim 50 ends here as a
// ValueError, which is what pybind11 makes of std::invalid_argument.
DenseRows dense_rows_for(const HnswIndex& index, const DenseArray& array) {
    const DenseRows rows = dense_rows(array);
    if (rows.n_cols != index.dim()) {
        throw std::invalid_argument("array has " + std::to_string(rows.n_cols) + " columns but the index has dim " +
                                    std::to_string(index.dim()));
    }
    return rows;
}

// The self-graph of the rows an index holds (row i is the element labelled
// i), refined toward a recall target: the transformer's self-query, the same
// entry as the compiled builds'.
std::shared_ptr<KnnGraph> hnsw_self_graph(HnswIndex& index, const py::object& rows, std::size_t k,
                                          TargetRecall target_recall, int num_threads, const py::object& progress) {
    // The seed comes from a default record, not from the index or the caller, and the two query
    // methods below take theirs from the same place.
    const uint64_t seed = HnswParams{}.random_seed;
    // The sparse type is tested first; anything else has to convert to a DenseArray further down.
    if (py::isinstance<Block_CSR<float>>(rows)) {
        const auto& matrix = rows.cast<const Block_CSR<float>&>();
        // Row i has to be the element labelled i, so the counts must agree: an index of 1000
        // elements refuses 999 rows. This test compares the count only, so giving the rows in
        // insertion order remains the caller's duty.
        if (matrix.n_rows != index.size()) throw std::invalid_argument("rows must be the rows the index holds");
        return run_interruptible(
            [&] {
                // The graph is built straight into a shared_ptr, so both branches return the same
                // handle and the arrays are not copied on the way to Python.
                return std::make_shared<KnnGraph>(
                    hnsw_self_graph_to_target(index, matrix, k, target_recall.value, num_threads, seed));
            },
            progress, "hnsw self-graph");
    }
    // If the cast has to convert, this local holds the only reference to the new array. It must
    // stay alive until the run ends, because dense is made from it.
    const DenseArray array = rows.cast<DenseArray>();
    const DenseRows dense = dense_rows_for(index, array);
    if (dense.n_rows != index.size()) throw std::invalid_argument("rows must be the rows the index holds");
    return run_interruptible(
        [&] {
            return std::make_shared<KnnGraph>(hnsw_self_graph_to_target(index, dense.data, dense.n_rows, dense.n_cols,
                                                                        k, target_recall.value, num_threads, seed));
        },
        progress, "hnsw self-graph");
}

// A query toward a target that its estimate missed warns from Python (where
// the warnings filters and the caller's line are), naming the index's own
// levers.
void announce_query_recall(const HnswIndex& index, const KnnGraph& graph, std::size_t k) {
    // Without a target there is nothing to miss, and without an interval there is nothing to judge
    // by, so both cases stay silent. The test also makes the dereferences below valid.
    if (!graph.recall_target || !graph.recall_interval) return;
    // An absent point estimate counts as 1.0, while the bounds come from the interval, which is
    // known to be present here.
    const RecallEstimate estimate{graph.recall_estimate.value_or(1.0), graph.recall_interval->first,
                                  graph.recall_interval->second};
    if (meets_target(estimate, *graph.recall_target)) return;
    // This calls into Python, so it needs the interpreter lock and has to stay outside the lambda
    // given to run_interruptible. If the Python function raises, for example because a filter
    // turns warnings into errors, the exception passes through the query method and the caller
    // gets no graph.
    py::module_::import("trelk_matrix.recall")
        .attr("announce_index_query")(estimate.estimate, py::make_tuple(estimate.low, estimate.high),
                                      *graph.recall_target, index.finished_size(), k, index.ef_search(),
                                      index.meta().M);
}

}  // namespace

// The functions registered here need no index object: they work from plain numbers and default
// records, so Python can ask for them before it builds anything.
void register_hnsw_functions(py::module_& m) {
    // Where a build of k neighbours over n rows starts and how far its
    // refinement reaches, for the advice of the package's RecallWarning: the
    // internal degree and candidate pool NN-descent resolves (0: derived),
    // and the HNSW query breadth, doubled kHnswRequeries times up to n; given
    // the columns, the bytes NN-descent's widest refinement step needs,
    // against the memory ceiling.
    m.def(
        "_refinement_reach",
        [](std::size_t n, std::size_t k, std::size_t internal_degree, std::size_t max_candidates, std::size_t ef_search,
           std::size_t dim, std::size_t max_index_bytes, int num_threads) {
            NnDescentParams given;
            given.num_threads = num_threads;
            given.internal_degree = internal_degree;
            given.max_candidates = max_candidates;
            given.max_index_bytes = max_index_bytes;
            // Resolving through NN-descent's own routine keeps the reported degree and pool equal
            // to what a build with these arguments would use.
            const trelk::detail::NnDescentSettings settings = trelk::detail::resolve_settings(n, k, given);
            const std::size_t breadth = trelk::detail::query_breadth(ef_search, k);
            std::size_t widest_breadth = breadth;
            // Each round doubles the breadth and caps it at n, and the loop stops early once n is
            // reached. With a breadth of 100 and n=350, two rounds give 200 and then 350, not 400.
            // A breadth that starts at n or above is left as it is, so the result can exceed n.
            for (std::size_t i = 0; i < kHnswRequeries && widest_breadth < n; ++i) {
                widest_breadth = std::min(2 * widest_breadth, n);
            }
            py::dict out;
            out["internal_degree"] = settings.degree;
            out["max_candidates"] = settings.candidates;
            out["ef_search"] = breadth;
            out["widest_ef_search"] = widest_breadth;
            // The ceiling is returned unchanged so that the reader can set it beside
            // refinement_bytes from the same dict.
            out["max_index_bytes"] = max_index_bytes;
            // A dim of 0, which is the default, means that no column count was given. The entry is
            // then 0 and stands for "not computed", not for "needs no memory".
            out["refinement_bytes"] = dim == 0 ? 0 : nndescent_refinement_bytes(n, dim, k, given);
            return out;
        },
        py::arg("n"), py::arg("k"), py::arg("internal_degree") = NnDescentParams{}.internal_degree,
        py::arg("max_candidates") = NnDescentParams{}.max_candidates, py::arg("ef_search") = HnswParams{}.ef_search,
        py::arg("dim") = 0, py::arg("max_index_bytes") = NnDescentParams{}.max_index_bytes,
        py::arg("num_threads") = NnDescentParams{}.num_threads);
    m.def("hnsw_index_bytes", &hnsw_index_bytes, py::arg("n_obs"), py::arg("n_dims"), py::arg("M") = HnswParams{}.M,
          doc::hnsw_index_bytes);
    // The same record the defaults above come from, for the Python layers
    // that pass index parameters on (the Dask layer, the transformer).
    m.def(
        "hnsw_defaults",
        [] {
            // A fresh record is made on each call and its fields are copied into a new dict, so a
            // caller may change the dict without affecting later calls. A parameter added to the
            // record appears in Python only when a line is added here.
            const HnswParams defaults;
            py::dict out;
            out["M"] = defaults.M;
            out["ef_construction"] = defaults.ef_construction;
            out["ef_search"] = defaults.ef_search;
            out["num_threads"] = defaults.num_threads;
            out["max_index_bytes"] = defaults.max_index_bytes;
            out["use_trelk_space"] = defaults.use_trelk_space;
            // The metric leaves as its name, the form in which the constructor and the build
            // functions accept it.
            out["metric"] = std::string(metric_name(defaults.metric));
            return out;
        },
        doc::hnsw_defaults);
}

void register_hnsw_index(py::module_& m) {
    // The holder is a unique_ptr, so the Python object owns the index and the pointer made by the
    // factory below moves in without a copy of the index.
    py::class_<HnswIndex, std::unique_ptr<HnswIndex>>(m, "HnswIndex", doc::hnsw_index)
        .def(py::init([](std::size_t dim, std::size_t capacity, std::size_t M, std::size_t ef_construction,
                         std::size_t ef_search, int num_threads, std::size_t max_index_bytes, bool use_trelk_space,
                         const std::string& metric) {
                 HnswParams params =
                     hnsw_params(M, ef_construction, ef_search, num_threads, max_index_bytes, use_trelk_space);
                 // The metric has to be set before the index is constructed, since the constructor
                 // receives the whole record.
                 params.metric = metric_from_name(metric);
                 return std::make_unique<HnswIndex>(dim, capacity, params);
             }),
             py::arg("dim"), py::arg("capacity"), py::arg("M") = HnswParams{}.M,
             py::arg("ef_construction") = HnswParams{}.ef_construction, py::arg("ef_search") = HnswParams{}.ef_search,
             py::arg("num_threads") = HnswParams{}.num_threads,
             py::arg("max_index_bytes") = HnswParams{}.max_index_bytes,
             py::arg("use_trelk_space") = HnswParams{}.use_trelk_space,
             py::arg("metric") = metric_name(HnswParams{}.metric))
        .def(
            "add_dense",
            [](HnswIndex& self, const DenseArray& data, int num_threads, const py::object& progress) {
                // Checking the columns before the run means that a mismatched array is refused
                // with no row inserted.
                const DenseRows rows = dense_rows_for(self, data);
                run_interruptible([&] { self.add_dense(rows.data, rows.n_rows, num_threads); }, progress, "add_dense");
            },
            py::arg("data"), py::arg("num_threads") = 0, py::arg("progress") = py::none(), doc::add_dense)
        .def(
            "add_csr",
            [](HnswIndex& self, const Block_CSR<float>* matrix, int num_threads, const py::object& progress) {
                // The parameter is a pointer, so None reaches this function as null and
                // matrix_argument handles it before a reference is used.
                const Block_CSR<float>& rows = matrix_argument(matrix);
                run_interruptible([&] { self.add_csr(rows, num_threads); }, progress, "add_csr");
            },
            py::arg("matrix"), py::arg("num_threads") = 0, py::arg("progress") = py::none(), doc::add_csr)
        .def(
            "query_dense",
            [](const HnswIndex& self, const DenseArray& data, std::size_t k, int num_threads,
               const py::object& progress, TargetRecall target_recall) {
                const DenseRows rows = dense_rows_for(self, data);
                KnnGraph graph = run_interruptible(
                    [&] {
                        // The target comes from the argument, whose default is an empty
                        // TargetRecall{}, unlike the self-graph and the dense build, which start
                        // from kDefaultTargetRecall.
                        return hnsw_query_to_target(self, rows.data, rows.n_rows, k, target_recall.value, num_threads,
                                                    HnswParams{}.random_seed);
                    },
                    progress, "query_dense");
                // Announced only after the run has returned, back on the calling thread, because
                // the warning goes through a Python module.
                announce_query_recall(self, graph, k);
                return graph;
            },
            py::arg("data"), py::arg("k"), py::arg("num_threads") = 0, py::arg("progress") = py::none(),
            py::arg("target_recall") = TargetRecall{}, doc::query_dense)
        .def(
            "query_csr",
            [](const HnswIndex& self, const Block_CSR<float>* matrix, std::size_t k, int num_threads,
               const py::object& progress, TargetRecall target_recall) {
                const Block_CSR<float>& rows = matrix_argument(matrix);
                KnnGraph graph = run_interruptible(
                    [&] {
                        // Takes the matrix itself instead of a pointer and a row count; the
                        // target, the seed and the announcement afterwards are the same as for
                        // dense rows.
                        return hnsw_query_to_target(self, rows, k, target_recall.value, num_threads,
                                                    HnswParams{}.random_seed);
                    },
                    progress, "query_csr");
                announce_query_recall(self, graph, k);
                return graph;
            },
            py::arg("matrix"), py::arg("k"), py::arg("num_threads") = 0, py::arg("progress") = py::none(),
            py::arg("target_recall") = TargetRecall{}, doc::query_csr)
        // Paths arrive as str, bytes or os.PathLike; on POSIX the native string
        // is the file system's bytes (UTF-8 for a str).
        .def(
            "save_index",
            [](const HnswIndex& self, const std::filesystem::path& path, const py::object& progress) {
                run_interruptible([&] { trelk::save_index(self, path.string()); }, progress, "save_index");
            },
            py::arg("path"), py::arg("progress") = py::none(), doc::save_index)
        .def_static(
            "load_index",
            [](const std::filesystem::path& path, std::size_t ef_search, int num_threads, std::size_t max_index_bytes,
               bool use_trelk_space, bool verify_checksum, const std::optional<std::string>& metric,
               const py::object& progress) {
                // None leaves this empty, so the load gets no expected metric. A given name is
                // resolved before the load starts, outside the interruptible run.
                std::optional<Metric> expected;
                if (metric) expected = metric_from_name(*metric);
                return run_interruptible(
                    [&] {
                        return trelk::load_index(path.string(), ef_search, num_threads, max_index_bytes,
                                                 use_trelk_space, verify_checksum, expected);
                    },
                    progress, "load_index");
            },
            py::arg("path"), py::arg("ef_search") = HnswParams{}.ef_search,
            py::arg("num_threads") = HnswParams{}.num_threads,
            py::arg("max_index_bytes") = HnswParams{}.max_index_bytes,
            py::arg("use_trelk_space") = HnswParams{}.use_trelk_space, py::arg("verify_checksum") = true,
            py::arg("metric") = py::none(), py::arg("progress") = py::none(), doc::load_index)
        .def(
            "set_labels",
            [](HnswIndex& self, std::vector<std::string> names) {
                // A name is read back as str: bytes that are not UTF-8 could
                // never be (stored files that hold such names still load).
                for (std::size_t i = 0; i < names.size(); ++i) {
                    const std::string& name = names[i];
                    // Decoding serves only as a test of the bytes. All names are tested before the
                    // lock is taken or anything is stored, so one bad name leaves the present
                    // labels untouched. For two names where the second holds the byte 0xFF, the
                    // message reports name 1, as the count starts at 0.
                    PyObject* decoded =
                        PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
                    if (decoded == nullptr) {
                        // The failed decode leaves a Python error set. It is cleared because the
                        // C++ exception thrown next becomes the error that the caller sees, and
                        // two must not be pending together.
                        PyErr_Clear();
                        throw std::invalid_argument("set_labels: name " + std::to_string(i) +
                                                    " is not valid UTF-8; names are read back as str");
                    }
                    // The decoder returns a new reference, and without this release each valid
                    // name would leak one str.
                    Py_DECREF(decoded);
                }
                // Wait for the index lock (an insertion or save may hold it
                // for minutes) without the interpreter lock, but store the
                // names with it, which orders them with reads of `labels`.
                std::unique_lock<std::mutex> held;
                {
                    // Waiting with the interpreter lock held would stop all Python threads, and
                    // would deadlock if the holder of the index lock needed the interpreter to
                    // finish. The end of this block takes the interpreter lock back while held,
                    // declared outside, keeps the index lock. For that moment this thread owns the
                    // index lock and waits for the interpreter, so other code must not wait for
                    // the index lock while holding the interpreter lock.
                    py::gil_scoped_release release;
                    held = self.lock_for_update();
                }
                // The lock is passed along, not taken again: a std::mutex locked twice by one
                // thread is undefined behaviour. held gives it up when the lambda ends, after the
                // names are stored.
                self.set_labels_locked(std::move(names), held);
            },
            py::arg("names"), doc::set_labels)
        .def_property_readonly("labels", [](const HnswIndex& self) { return self.labels(); })
        .def_property_readonly("dim", &HnswIndex::dim)
        .def_property_readonly("capacity", &HnswIndex::capacity)
        // What a copy needs to answer like the original; the graph's own
        // values, also for a loaded index.
        .def_property_readonly("M", [](const HnswIndex& self) { return self.meta().M; })
        .def_property_readonly("ef_construction", [](const HnswIndex& self) { return self.meta().ef_construction; })
        .def_property_readonly("use_trelk_space", [](const HnswIndex& self) { return self.params().use_trelk_space; })
        .def_property_readonly("metric", [](const HnswIndex& self) { return std::string(metric_name(self.metric())); })
        // Pickling and copying go through the file pair (index_pickle.py);
        // defined here so that the method is an ordinary one of the class.
        .def("__reduce__",
             [](const py::object& self) -> py::tuple {
                 // The module is imported when an index is pickled or copied, not at registration,
                 // so the extension can load without it.
                 return py::module_::import("trelk_matrix.index_pickle").attr("reduce_index")(self);
             })
        .def("set_ef", &HnswIndex::set_ef, py::arg("ef"), py::call_guard<py::gil_scoped_release>(), doc::set_ef)
        .def("__len__", &HnswIndex::finished_size)
        .def("__repr__", [](const HnswIndex& self) {
            // Read once into a local because set_ef runs without the interpreter lock and could
            // change the value between the test for 0 and the printing. A value of 0 is shown as
            // ef=auto, any other as its number.
            const std::size_t ef = self.ef_search();
            return "<HnswIndex dim=" + std::to_string(self.dim()) + " size=" + std::to_string(self.finished_size()) +
                   " capacity=" + std::to_string(self.capacity()) + " M=" + std::to_string(self.meta().M) +
                   " ef=" + (ef == 0 ? std::string("auto") : std::to_string(ef)) + " metric='" +
                   metric_name(self.metric()) + "'>";
        });
    // This call receives only the C++ type, not the class object, so it comes after the
    // registration above.
    refuse_use_before_init<HnswIndex>();
    // For the transformer, whose fitted index answers later queries too;
    // after the class, so its signature names it.
    m.def("_hnsw_self_graph", &hnsw_self_graph, py::arg("index"), py::arg("rows"), py::arg("k"),
          py::arg("target_recall") = TargetRecall{kDefaultTargetRecall}, py::arg("num_threads") = 0,
          py::arg("progress") = py::none());
}

}  // namespace trelk::python
