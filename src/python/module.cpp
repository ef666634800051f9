/*
 * Builds the Python extension module at import: the docstring is set first, then one module object
 * passes through each registration function in turn, and an exception from any of them fails the
 * import.
 */
#include <pybind11/pybind11.h>

#include "python/docstrings.h"
#include "python/registration.h"

PYBIND11_MODULE(trelk_matrix_py, m) {
    m.doc() = trelk::python::doc::module;
    trelk::python::register_block_csr(m);
    trelk::python::register_knn_graph(m);
    trelk::python::register_dense_graph_functions(m);
    trelk::python::register_hnsw_functions(m);
    trelk::python::register_hnsw_index(m);
    trelk::python::register_module_functions(m);
    trelk::python::register_metric_functions(m);
    trelk::python::register_block_pair_functions(m);
    trelk::python::register_recall_functions(m);
}
