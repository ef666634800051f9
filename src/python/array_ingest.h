#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>

#include "core/block_csr.h"

namespace trelk::python {

namespace py = pybind11;

// Name of the capsule that marks memory the engine may borrow.
inline constexpr const char* kAlignedCapsuleName = "trelk_matrix.aligned_buffer.v1";

Block_CSR<float> from_scipy_csr(py::array data, py::array indices, py::array indptr, std::size_t n_rows,
                                std::size_t n_cols);

py::object to_aligned(py::array array);

}  // namespace trelk::python
