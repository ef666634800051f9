#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "graph/build_dense_knn_graph.h"
#include "graph/recall_estimate.h"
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

DenseRows dense_rows_for(const HnswIndex& index, const DenseArray& array) {
    const DenseRows rows = dense_rows(array);
    if (rows.n_cols != index.dim()) {
        throw std::invalid_argument("array has " + std::to_string(rows.n_cols) + " columns but the index has dim " +
                                    std::to_string(index.dim()));
    }
    return rows;
}

// The recall estimate of an (n, k) table of neighbour ids over the rows of
// `rows` (a dense array or a BlockCSR), for callers that query an index of
// their own: (estimate, low, high).
py::tuple self_graph_recall(const py::object& rows, const py::array_t<int32_t, py::array::c_style | py::array::forcecast>& ids,
                            int num_threads, const std::string& metric_argument) {
    const Metric metric = metric_from_name(metric_argument);
    const py::buffer_info table = ids.request();
    if (table.ndim != 2) throw std::invalid_argument("ids must be a 2-D (n_rows, k) array");
    KnnGraph graph;
    graph.k = static_cast<std::size_t>(table.shape[1]);
    const auto* first = static_cast<const int32_t*>(table.ptr);
    graph.neighbours.assign(first, first + table.size);
    const std::size_t n = static_cast<std::size_t>(table.shape[0]);
    for (const int32_t id : graph.neighbours) {
        if (id < -1 || (id >= 0 && static_cast<std::size_t>(id) >= n)) {
            throw std::invalid_argument("ids must be -1 or row numbers");
        }
    }
    const uint64_t seed = HnswParams{}.random_seed;
    RecallEstimate estimate;
    if (py::isinstance<Block_CSR<float>>(rows)) {
        const auto& matrix = rows.cast<const Block_CSR<float>&>();
        if (matrix.n_rows != n) throw std::invalid_argument("ids must have a row per matrix row");
        py::gil_scoped_release release;
        estimate = csr_graph_recall(matrix, csr_recall_reference(matrix, graph.k, seed, num_threads, metric), graph,
                                    num_threads);
    } else {
        const DenseArray array = rows.cast<DenseArray>();
        const DenseRows dense = dense_rows(array);
        if (dense.n_rows != n) throw std::invalid_argument("ids must have a row per data row");
        py::gil_scoped_release release;
        const RecallReference reference =
            dense_recall_reference(dense.data, dense.n_rows, dense.n_cols, graph.k, seed, num_threads, metric);
        estimate = dense_graph_recall(dense.data, dense.n_cols, reference, graph, num_threads);
    }
    return py::make_tuple(estimate.estimate, estimate.low, estimate.high);
}

}  // namespace

void register_hnsw_functions(py::module_& m) {
    // For the package's own layers that refine an index's self-query towards
    // a recall target (the transformer): the estimate, the budget and the
    // breadth rule of the compiled builds.
    m.def("_self_graph_recall", &self_graph_recall, py::arg("rows"), py::arg("ids"), py::arg("num_threads") = 0,
          py::arg("metric") = metric_name(HnswParams{}.metric));
    m.attr("_default_target_recall") = kDefaultTargetRecall;
    m.attr("_hnsw_requeries") = kHnswRequeries;
    m.def("hnsw_index_bytes", &hnsw_index_bytes, py::arg("n_obs"), py::arg("n_dims"), py::arg("M") = HnswParams{}.M,
          doc::hnsw_index_bytes);
    // The same record the defaults above come from, for the Python layers
    // that pass index parameters on (the Dask layer, the transformer).
    m.def("hnsw_defaults", [] {
        const HnswParams defaults;
        py::dict out;
        out["M"] = defaults.M;
        out["ef_construction"] = defaults.ef_construction;
        out["ef_search"] = defaults.ef_search;
        out["num_threads"] = defaults.num_threads;
        out["max_index_bytes"] = defaults.max_index_bytes;
        out["use_trelk_space"] = defaults.use_trelk_space;
        out["metric"] = std::string(metric_name(defaults.metric));
        return out;
    }, doc::hnsw_defaults);
}

void register_hnsw_index(py::module_& m) {
    py::class_<HnswIndex, std::unique_ptr<HnswIndex>>(m, "HnswIndex", doc::hnsw_index)
        .def(py::init([](std::size_t dim, std::size_t capacity, std::size_t M, std::size_t ef_construction,
                         std::size_t ef_search, int num_threads, std::size_t max_index_bytes, bool use_trelk_space,
                         const std::string& metric) {
                 HnswParams params =
                     hnsw_params(M, ef_construction, ef_search, num_threads, max_index_bytes, use_trelk_space);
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
                const DenseRows rows = dense_rows_for(self, data);
                run_interruptible([&] { self.add_dense(rows.data, rows.n_rows, num_threads); }, progress,
                                  "add_dense");
            },
            py::arg("data"), py::arg("num_threads") = 0, py::arg("progress") = py::none(), doc::add_dense)
        .def(
            "add_csr",
            [](HnswIndex& self, const Block_CSR<float>* matrix, int num_threads, const py::object& progress) {
                const Block_CSR<float>& rows = matrix_argument(matrix);
                run_interruptible([&] { self.add_csr(rows, num_threads); }, progress, "add_csr");
            },
            py::arg("matrix"), py::arg("num_threads") = 0, py::arg("progress") = py::none(), doc::add_csr)
        .def(
            "query_dense",
            [](const HnswIndex& self, const DenseArray& data, std::size_t k, int num_threads,
               const py::object& progress) {
                const DenseRows rows = dense_rows_for(self, data);
                return run_interruptible(
                    [&] { return self.query_dense(rows.data, rows.n_rows, k, num_threads, HnswIndex::kNoSelf); },
                    progress, "query_dense");
            },
            py::arg("data"), py::arg("k"), py::arg("num_threads") = 0, py::arg("progress") = py::none(),
            doc::query_dense)
        .def(
            "query_csr",
            [](const HnswIndex& self, const Block_CSR<float>* matrix, std::size_t k, int num_threads,
               const py::object& progress) {
                const Block_CSR<float>& rows = matrix_argument(matrix);
                return run_interruptible(
                    [&] { return self.query_csr(rows, k, num_threads, HnswIndex::kNoSelf); }, progress,
                    "query_csr");
            },
            py::arg("matrix"), py::arg("k"), py::arg("num_threads") = 0, py::arg("progress") = py::none(),
            doc::query_csr)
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
               bool use_trelk_space, bool verify_checksum, const py::object& progress) {
                return run_interruptible(
                    [&] {
                        return trelk::load_index(path.string(), ef_search, num_threads, max_index_bytes, use_trelk_space,
                                                     verify_checksum);
                    },
                    progress, "load_index");
            },
            py::arg("path"), py::arg("ef_search") = HnswParams{}.ef_search,
            py::arg("num_threads") = HnswParams{}.num_threads, py::arg("max_index_bytes") = HnswParams{}.max_index_bytes,
            py::arg("use_trelk_space") = HnswParams{}.use_trelk_space,
            py::arg("verify_checksum") = true, py::arg("progress") = py::none(), doc::load_index)
        .def(
            "set_labels",
            [](HnswIndex& self, std::vector<std::string> names) {
                // A name is read back as str: bytes that are not UTF-8 could
                // never be (stored files that hold such names still load).
                for (std::size_t i = 0; i < names.size(); ++i) {
                    const std::string& name = names[i];
                    PyObject* decoded = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
                    if (decoded == nullptr) {
                        PyErr_Clear();
                        throw std::invalid_argument("set_labels: name " + std::to_string(i) +
                                                    " is not valid UTF-8; names are read back as str");
                    }
                    Py_DECREF(decoded);
                }
                // Wait for the index lock (an insertion or save may hold it
                // for minutes) without the interpreter lock, but store the
                // names with it, which orders them with reads of `labels`.
                std::unique_lock<std::mutex> held;
                {
                    py::gil_scoped_release release;
                    held = self.lock_for_update();
                }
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
                 return py::module_::import("trelk_matrix.index_pickle").attr("reduce_index")(self);
             })
        .def("set_ef", &HnswIndex::set_ef, py::arg("ef"), py::call_guard<py::gil_scoped_release>(), doc::set_ef)
        .def("__len__", &HnswIndex::size)
        .def("__repr__", [](const HnswIndex& self) {
            const std::size_t ef = self.ef_search();
            return "<HnswIndex dim=" + std::to_string(self.dim()) + " size=" + std::to_string(self.size()) +
                   " capacity=" + std::to_string(self.capacity()) + " M=" + std::to_string(self.meta().M) +
                   " ef=" + (ef == 0 ? std::string("auto") : std::to_string(ef)) +
                   // A cosine index's repr predates metrics and stays as it was.
                   (self.metric() == Metric::cosine ? std::string()
                                                   : std::string(" metric='") + metric_name(self.metric()) + "'") +
                   ">";
        });
    refuse_use_before_init<HnswIndex>();
    // The stored breadth of an index and the one its queries of k use, for
    // the transformer's refinement; after the class, so its signature names it.
    m.def(
        "_query_breadth",
        [](const HnswIndex& index, std::size_t k) {
            return py::make_tuple(index.ef_search(), trelk::detail::query_breadth(index.ef_search(), k));
        },
        py::arg("index"), py::arg("k"));
}

}  // namespace trelk::python
