#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "knn/build_knn_graph.h"
#include "knn/knn_graph.h"
#include "python/docstrings.h"
#include "python/matrix_argument.h"
#include "python/registration.h"

namespace trelk::python {

namespace {

using GraphHandle = std::shared_ptr<KnnGraph>;

// The array's base: a heap copy of the graph's handle, released with the
// array, so the view outlives the Python KnnGraph object if need be.
py::capsule graph_keepalive(const GraphHandle& graph) {
    return py::capsule(new GraphHandle(graph), [](void* p) { delete static_cast<GraphHandle*>(p); });
}

py::tuple graph_to_numpy(const GraphHandle& graph) {
    // Both arrays take the id count, which equals the similarity count.
    const auto m = static_cast<py::ssize_t>(graph->neighbours.size());
    py::array_t<int32_t> ids({m}, {static_cast<py::ssize_t>(sizeof(int32_t))}, graph->neighbours.data(),
                             graph_keepalive(graph));
    py::array_t<float> sims({m}, {static_cast<py::ssize_t>(sizeof(float))}, graph->similarities.data(),
                            graph_keepalive(graph));
    return py::make_tuple(std::move(ids), std::move(sims), graph->k);
}

std::shared_ptr<KnnGraph> build_knn_graph_entry(const Block_CSR<float>* matrix, std::size_t k,
                                                const std::string& method, std::size_t M,
                                                std::size_t ef_construction, std::size_t ef_search, int num_threads,
                                                std::size_t max_index_bytes, bool use_trelk_space) {
    return build_knn_graph(matrix_argument(matrix), k, method, M, ef_construction, ef_search, num_threads, max_index_bytes,
                           use_trelk_space);
}

}  // namespace

void register_knn_graph(py::module_& m) {
    py::class_<KnnGraph, GraphHandle>(m, "KnnGraph")
        .def_readonly("k", &KnnGraph::k)
        .def_property_readonly("sampled_recall", [](const KnnGraph& g) { return g.sampled_recall; })
        .def("to_numpy", &graph_to_numpy);

    m.def("build_knn_graph", &build_knn_graph_entry, py::arg("matrix"), py::arg("k"), py::arg("method") = "brute",
          py::arg("M") = std::size_t{16}, py::arg("ef_construction") = std::size_t{200},
          py::arg("ef_search") = std::size_t{0}, py::arg("num_threads") = 0,
          py::arg("max_index_bytes") = std::size_t{8589934592}, py::arg("use_trelk_space") = true,
          doc::build_knn_graph, py::call_guard<py::gil_scoped_release>());
}

}  // namespace trelk::python
