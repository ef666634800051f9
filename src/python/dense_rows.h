/*
 * Turns a 2-D NumPy array of float32 into a plain pointer with its row and column counts.
 */
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>

namespace trelk::python {

namespace py = pybind11;

using DenseArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Owns nothing: the pointer is valid only while the array it came from is alive.
struct DenseRows {
    const float* data;
    std::size_t n_rows;
    std::size_t n_cols;
};

// Read with the interpreter lock held; the caller releases it afterwards.
inline DenseRows dense_rows(const DenseArray& array) {
    const py::buffer_info info = array.request();
    // Checked before shape[1] is read, which a 1-D array lacks.
    if (info.ndim != 2) throw std::invalid_argument("expected a 2-D (n_obs, n_dims) array");
    return {static_cast<const float*>(info.ptr), static_cast<std::size_t>(info.shape[0]),
            static_cast<std::size_t>(info.shape[1])};
}

}  // namespace trelk::python
