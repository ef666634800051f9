/*
 * Binds Block_CSR<float> to Python as BlockCSR. A matrix comes from the empty constructor or from
 * from_scipy_csr, and its shape, nnz and is_zero_copy have getters but no setters. The class is
 * registered first, because refuse_use_before_init gets just its C++ type.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/block_csr.h"
#include "python/array_ingest.h"
#include "python/docstrings.h"
#include "python/registration.h"
#include "python/uninitialised_guard.h"

namespace trelk::python {

void register_block_csr(py::module_& m) {
    using Matrix = Block_CSR<float>;
    py::class_<Matrix, std::unique_ptr<Matrix>>(m, "BlockCSR", doc::block_csr)
        .def(py::init<>())
        .def_static("from_scipy_csr", &from_scipy_csr, py::arg("data"), py::arg("indices"), py::arg("indptr"),
                    py::arg("n_rows"), py::arg("n_cols"), doc::from_scipy_csr)
        .def_property_readonly("shape", [](const Matrix& self) { return py::make_tuple(self.n_rows, self.n_cols); })
        .def_property_readonly("nnz", &Matrix::nnz)
        .def_property_readonly("is_zero_copy", &Matrix::is_zero_copy, doc::is_zero_copy);
    refuse_use_before_init<Matrix>();
}

}  // namespace trelk::python
