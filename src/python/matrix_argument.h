#pragma once

#include <stdexcept>

#include "core/block_csr.h"

namespace trelk::python {

// Matrix parameters are taken by pointer so that None passes argument
// conversion, as for every class-typed parameter of the module, and then
// fails like a reference bound to nothing: a RuntimeError with an empty
// message. (Taken by reference, pybind11 would report incompatible arguments.)
inline const Block_CSR<float>& matrix_argument(const Block_CSR<float>* matrix) {
    if (matrix == nullptr) throw std::runtime_error("");
    return *matrix;
}

}  // namespace trelk::python
