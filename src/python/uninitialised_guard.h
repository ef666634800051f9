#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace trelk::python {

namespace py = pybind11;

namespace detail {

template <class T>
[[noreturn]] void* refuse_uninitialised(std::size_t) {
    const std::string name = py::str(py::type::of<T>().attr("__name__"));
    throw py::type_error(name + ": this object was made by " + name +
                         ".__new__() without a constructor, so it holds no native object; use only objects that the "
                         "module's constructors and functions return");
}

}  // namespace detail

// An object made by Cls.__new__(Cls) has no native value. When one is passed
// as `self` or as an argument, pybind11 allocates raw storage for the missing
// value through the class's registered allocation hook and hands the method
// that uninitialised memory (a crash, or garbage from a property). Nothing
// else uses that hook: constructors build their value themselves. Pointing it
// at a function that throws makes every method, property and argument of the
// class refuse such an object with a TypeError, in this one place.
template <class T>
void refuse_use_before_init() {
    py::detail::type_info* info = py::detail::get_type_info(typeid(T));
    if (info == nullptr) throw std::logic_error("refuse_use_before_init: class is not registered");
    info->operator_new = &detail::refuse_uninitialised<T>;
}

}  // namespace trelk::python
