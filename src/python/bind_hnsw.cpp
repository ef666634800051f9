#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "hnsw/hnsw_index.h"
#include "hnsw/hnsw_limits.h"
#include "knn/build_dense_knn_graph.h"
#include "python/docstrings.h"
#include "python/matrix_argument.h"
#include "python/registration.h"

namespace trelk::python {
namespace {

using DenseArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using ReleaseGil = py::call_guard<py::gil_scoped_release>;
constexpr std::size_t kDefaultMaxIndexBytes = std::size_t{1} << 33;

struct DenseRows {
    const float* data;
    std::size_t n_rows;
    std::size_t n_cols;
};

// Read with the interpreter lock held; the caller releases it afterwards.
DenseRows dense_rows(const DenseArray& array) {
    const py::buffer_info info = array.request();
    if (info.ndim != 2) throw std::invalid_argument("expected a 2-D (n_obs, n_dims) array");
    return {static_cast<const float*>(info.ptr), static_cast<std::size_t>(info.shape[0]),
            static_cast<std::size_t>(info.shape[1])};
}

DenseRows dense_rows_for(const HnswIndex& index, const DenseArray& array) {
    const DenseRows rows = dense_rows(array);
    if (rows.n_cols != index.dim()) {
        throw std::invalid_argument("array has " + std::to_string(rows.n_cols) + " columns but the index has dim " +
                                    std::to_string(index.dim()));
    }
    return rows;
}

HnswParams make_params(std::size_t M, std::size_t ef_construction, std::size_t ef_search, int num_threads,
                       std::size_t max_index_bytes, bool use_trelk_space) {
    return HnswParams{M, ef_construction, ef_search, 100, num_threads, max_index_bytes, use_trelk_space};
}

KnnGraph build_knn_graph_dense(const DenseArray& data, std::size_t k, const std::string& method, std::size_t M,
                               std::size_t ef_construction, std::size_t ef_search, int num_threads,
                               std::size_t max_index_bytes, bool use_trelk_space, std::size_t internal_degree,
                               std::size_t max_candidates, std::size_t n_trees, std::size_t leaf_size,
                               std::size_t max_iterations, uint64_t random_seed, std::size_t recall_sample,
                               bool deterministic) {
    const DenseRows rows = dense_rows(data);
    const HnswParams params = make_params(M, ef_construction, ef_search, num_threads, max_index_bytes, use_trelk_space);
    NnDescentParams nndescent;
    nndescent.internal_degree = internal_degree;
    nndescent.max_candidates = max_candidates;
    nndescent.n_trees = n_trees;
    nndescent.leaf_size = leaf_size;
    nndescent.max_iterations = max_iterations;
    nndescent.random_seed = random_seed;
    nndescent.num_threads = num_threads;
    nndescent.max_index_bytes = max_index_bytes;
    nndescent.ordered_updates = deterministic;
    py::gil_scoped_release release;
    return build_dense_knn_graph(rows.data, rows.n_rows, rows.n_cols, k, method, params, nndescent, recall_sample);
}

}  // namespace

void register_dense_graph_functions(py::module_& m) {
    m.def("build_knn_graph_dense", &build_knn_graph_dense, py::arg("data"), py::arg("k"), py::arg("method") = "hnsw",
          py::arg("M") = 16, py::arg("ef_construction") = 200, py::arg("ef_search") = 0, py::arg("num_threads") = 0,
          py::arg("max_index_bytes") = kDefaultMaxIndexBytes, py::arg("use_trelk_space") = true,
          py::arg("internal_degree") = 0, py::arg("max_candidates") = 0, py::arg("n_trees") = 0,
          py::arg("leaf_size") = 0, py::arg("max_iterations") = 0, py::arg("random_seed") = 100,
          py::arg("recall_sample") = 0, py::arg("deterministic") = true, doc::build_knn_graph_dense);
    m.def("hnsw_index_bytes", &hnsw_index_bytes, py::arg("n_obs"), py::arg("n_dims"), py::arg("M") = 16,
          doc::hnsw_index_bytes);
}

void register_hnsw_index(py::module_& m) {
    py::class_<HnswIndex, std::unique_ptr<HnswIndex>>(m, "HnswIndex", doc::hnsw_index)
        .def(py::init([](std::size_t dim, std::size_t capacity, std::size_t M, std::size_t ef_construction,
                         std::size_t ef_search, int num_threads, std::size_t max_index_bytes, bool use_trelk_space) {
                 return std::make_unique<HnswIndex>(
                     dim, capacity,
                     make_params(M, ef_construction, ef_search, num_threads, max_index_bytes, use_trelk_space));
             }),
             py::arg("dim"), py::arg("capacity"), py::arg("M") = 16, py::arg("ef_construction") = 200,
             py::arg("ef_search") = 0, py::arg("num_threads") = 0, py::arg("max_index_bytes") = kDefaultMaxIndexBytes,
             py::arg("use_trelk_space") = true)
        .def(
            "add_dense",
            [](HnswIndex& self, const DenseArray& data, int num_threads) {
                const DenseRows rows = dense_rows_for(self, data);
                py::gil_scoped_release release;
                self.add_dense(rows.data, rows.n_rows, num_threads);
            },
            py::arg("data"), py::arg("num_threads") = 0, doc::add_dense)
        .def(
            "add_csr",
            [](HnswIndex& self, const Block_CSR<float>* matrix, int num_threads) {
                self.add_csr(matrix_argument(matrix), num_threads);
            },
            py::arg("matrix"), py::arg("num_threads") = 0, ReleaseGil(), doc::add_csr)
        .def(
            "query_dense",
            [](const HnswIndex& self, const DenseArray& data, std::size_t k, int num_threads) {
                const DenseRows rows = dense_rows_for(self, data);
                py::gil_scoped_release release;
                return self.query_dense(rows.data, rows.n_rows, k, num_threads, HnswIndex::kNoSelf);
            },
            py::arg("data"), py::arg("k"), py::arg("num_threads") = 0, doc::query_dense)
        .def(
            "query_csr",
            [](const HnswIndex& self, const Block_CSR<float>* matrix, std::size_t k, int num_threads) {
                return self.query_csr(matrix_argument(matrix), k, num_threads, HnswIndex::kNoSelf);
            },
            py::arg("matrix"), py::arg("k"), py::arg("num_threads") = 0, ReleaseGil(), doc::query_csr)
        .def("save_index", &HnswIndex::save_index, py::arg("path"), ReleaseGil(), doc::save_index)
        .def_static("load_index", &HnswIndex::load_index, py::arg("path"), py::arg("ef_search") = 0,
                    py::arg("num_threads") = 0, py::arg("max_index_bytes") = kDefaultMaxIndexBytes,
                    py::arg("use_trelk_space") = true, py::arg("verify_checksum") = true, ReleaseGil(),
                    doc::load_index)
        .def("set_labels", &HnswIndex::set_labels, py::arg("names"), doc::set_labels)
        .def_property_readonly("labels", [](const HnswIndex& self) { return self.labels(); })
        .def_property_readonly("dim", &HnswIndex::dim)
        .def_property_readonly("capacity", &HnswIndex::capacity)
        .def("set_ef", &HnswIndex::set_ef, py::arg("ef"), doc::set_ef)
        .def("__len__", &HnswIndex::size);
}

}  // namespace trelk::python
