#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "graph/build_dense_knn_graph.h"

namespace trelk::python {

// A `target_recall` argument: None or a real number, checked by
// check_target_recall. A bool is refused rather than read as 0 or 1, as the
// package's Python layers refuse it.
struct TargetRecall {
    std::optional<double> value;
};

}  // namespace trelk::python

namespace pybind11::detail {

template <>
struct type_caster<trelk::python::TargetRecall> {
    PYBIND11_TYPE_CASTER(trelk::python::TargetRecall, const_name("float | None"));

    bool load(handle src, bool) {
        if (src.is_none()) {
            value.value.reset();
            return true;
        }
        if (PyBool_Check(src.ptr()) || !(PyFloat_Check(src.ptr()) || PyIndex_Check(src.ptr()))) {
            throw value_error(trelk::target_recall_error(repr(src).cast<std::string>()).what());
        }
        value.value = src.cast<double>();
        trelk::check_target_recall(value.value);
        return true;
    }

    static handle cast(const trelk::python::TargetRecall& target, return_value_policy, handle) {
        return target.value ? PyFloat_FromDouble(*target.value) : none().release();
    }
};

}  // namespace pybind11::detail
