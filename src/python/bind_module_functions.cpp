#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "python/array_ingest.h"
#include "python/docstrings.h"
#include "python/registration.h"
#include "simd/simd_isa.h"

namespace trelk::python {

void register_module_functions(py::module_& m) {
    m.def("has_hnsw", [] { return true; }, doc::has_hnsw);
    // Typed as the NumPy array it always is, so that help() and the stubs say so.
    m.def(
        "to_aligned", [](const py::array& array) { return py::array(to_aligned(array)); }, py::arg("array"),
        doc::to_aligned);
    m.def("simd_isa", [] { return simd_isa(); }, doc::simd_isa);
}

}  // namespace trelk::python
