#pragma once

#include <pybind11/pybind11.h>

// Each function registers one slice of the module's surface; module.cpp calls
// them in the order users see in help().
namespace trelk::python {

namespace py = pybind11;

void register_block_csr(py::module_& m);
void register_knn_graph(py::module_& m);
void register_dense_graph_functions(py::module_& m);
void register_hnsw_functions(py::module_& m);
void register_hnsw_index(py::module_& m);
void register_module_functions(py::module_& m);
void register_metric_functions(py::module_& m);
void register_block_pair_functions(py::module_& m);
void register_recall_functions(py::module_& m);

}  // namespace trelk::python
