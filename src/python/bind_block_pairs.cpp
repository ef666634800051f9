/*
 * Offers Python two ways to a KnnGraph: computing the neighbours for a pair of matrix blocks, or
 * packing finished id and similarity lists. Both resolve the metric name first and return the same
 * type, so pieces can be computed, merged by the caller and brought back as one graph.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/graph_invariants.h"
#include "core/knn_graph.h"
#include "core/metric.h"
#include "exact/block_pair_knn.h"
#include "python/docstrings.h"
#include "python/matrix_argument.h"
#include "python/registration.h"

namespace trelk::python {

namespace {

using IdArray = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;
using SimArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

KnnGraph block_pair_entry(const Block_CSR<float>* block, std::size_t offset, std::size_t k,
                          const Block_CSR<float>* other, std::size_t other_offset, const std::string& metric) {
    const Metric chosen = metric_from_name(metric);
    // Python's None arrives as a null pointer; other is passed on as it is because None is its
    // default, while block goes through matrix_argument first.
    return block_pair_knn(matrix_argument(block), offset, other, other_offset, k, chosen);
}

// Assembles a graph from merged candidate lists (the last step of a graph
// computed in pieces), so the caller gets the module's one result type.
KnnGraph graph_from_arrays(const IdArray& ids, const SimArray& sims, std::size_t k, const std::string& metric) {
    const Metric chosen = metric_from_name(metric);
    const auto n_ids = static_cast<std::size_t>(ids.size());
    if (n_ids != static_cast<std::size_t>(sims.size())) {
        throw std::invalid_argument("knn_graph_from_arrays: " + std::to_string(n_ids) + " ids but " +
                                    std::to_string(sims.size()) + " similarities");
    }
    // Testing k == 0 first avoids a modulo by zero and lets only empty input through. Otherwise
    // the ids must fill whole rows: with k=5, 15 ids make three rows, while 12 leave a remainder
    // of 2 and are refused.
    if (k == 0 ? n_ids != 0 : n_ids % k != 0) {
        throw std::invalid_argument("knn_graph_from_arrays: " + std::to_string(n_ids) +
                                    " entries do not form rows of k=" + std::to_string(k));
    }
    KnnGraph graph = make_empty_graph(k == 0 ? 0 : n_ids / k, k);
    graph.metric = chosen;
    // Both copies use n_ids as their length, which relies on the size comparison above.
    std::copy_n(ids.data(), n_ids, graph.neighbours.begin());
    std::copy_n(sims.data(), n_ids, graph.similarities.begin());
    // Merged lists are checked as a graph read back from a pickle is.
    if (const std::string fault = graph_fault(graph); !fault.empty()) {
        throw std::invalid_argument("knn_graph_from_arrays: " + fault);
    }
    return graph;
}

}  // namespace

void register_block_pair_functions(py::module_& m) {
    // The call guard releases the interpreter lock for all of block_pair_entry, so nothing in it
    // may touch a Python object.
    m.def("block_pair_knn", &block_pair_entry, py::arg("block"), py::arg("offset"), py::arg("k"),
          py::arg("other") = py::none(), py::arg("other_offset") = std::size_t{0},
          py::arg("metric") = metric_name(Metric::cosine), doc::block_pair_knn,
          py::call_guard<py::gil_scoped_release>());
    m.def("_knn_graph_from_arrays", &graph_from_arrays, py::arg("ids"), py::arg("similarities"), py::arg("k"),
          py::arg("metric") = metric_name(Metric::cosine),
          "Copies flat (or n x k) int32 ids and float32 stored values into a new KnnGraph of ``metric``.");
}

}  // namespace trelk::python
