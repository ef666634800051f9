/*
 * Turns NumPy arrays into a CSR matrix, without copying when it can. to_aligned copies an array
 * into an aligned vector owned by a capsule and returns a read-only array over it; from_scipy_csr
 * recognises three such arrays and lets the matrix borrow their memory. Other input has its types
 * and ranges checked first and is then cast to float32 and int32, because the cast itself would
 * silently accept values that do not fit. Borrowed memory stays alive through an owner object that
 * is handed to the matrix and takes the interpreter lock when it is copied or destroyed.
 */
#include "python/array_ingest.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/float_limits.h"

namespace trelk::python {
namespace {

using npy_api = py::detail::npy_api;

enum class DtypeClass { float32, float64, int32, int64, other };

// A built-in type in native byte order, compared by type number and order
// rather than by descriptor identity: an array that went through pickle (a
// Dask or multiprocessing worker) carries an equal but distinct descriptor.
bool is_native_type(const py::dtype& dt, int typenum) {
    const char order = dt.byteorder();
    const char native = std::endian::native == std::endian::little ? '<' : '>';
    return dt.num() == typenum && (order == '=' || order == '|' || order == native);
}

// Only NumPy's built-in native-order types count; a byte-swapped or
// otherwise custom descriptor of the same kind is "other" and gets refused.
DtypeClass classify(const py::array& array) {
    const py::dtype dt = array.dtype();
    if (is_native_type(dt, npy_api::NPY_FLOAT_)) return DtypeClass::float32;
    if (is_native_type(dt, npy_api::NPY_DOUBLE_)) return DtypeClass::float64;
    if (is_native_type(dt, npy_api::NPY_INT_)) return DtypeClass::int32;
    if (is_native_type(dt, npy_api::NPY_LONG_)) return DtypeClass::int64;
    return DtypeClass::other;
}

// A capsule can carry only a raw pointer, so it points to a heap-allocated shared_ptr, and
// deleting that gives up the capsule's share of the vector.
template <class T>
using AlignedHandle = std::shared_ptr<aligned_vector<T>>;

// Runs whenever Python drops the capsule; must not disturb an exception that
// is already propagating.
template <class T>
void destroy_aligned_capsule(PyObject* capsule) {
    PyObject* pending = PyErr_GetRaisedException();
    void* pointer = PyCapsule_GetPointer(capsule, kAlignedCapsuleName);
    if (pointer == nullptr) {
        PyErr_Clear();
    } else {
        delete static_cast<AlignedHandle<T>*>(pointer);
    }
    PyErr_SetRaisedException(pending);
}

// Keeps the three NumPy arrays behind an adopted matrix alive. It may be
// copied or destroyed on threads that do not hold the interpreter lock, so it
// takes the lock itself, and never touches Python once it has shut down.
class NumpyOwner {
public:
    // Takes a reference to each array without locking, so the caller must already hold the
    // interpreter lock.
    NumpyOwner(py::handle data, py::handle indices, py::handle indptr)
        : data_(data.inc_ref().ptr()), indices_(indices.inc_ref().ptr()), indptr_(indptr.inc_ref().ptr()) {}

    // The pointers can be copied before the lock is taken because the other owner still holds its
    // references.
    NumpyOwner(const NumpyOwner& other) : data_(other.data_), indices_(other.indices_), indptr_(other.indptr_) {
        py::gil_scoped_acquire gil;
        Py_XINCREF(data_);
        Py_XINCREF(indices_);
        Py_XINCREF(indptr_);
    }

    // Moving hands the references over without changing a count, so it needs no lock and can be
    // noexcept.
    NumpyOwner(NumpyOwner&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), indices_(std::exchange(other.indices_, nullptr)),
          indptr_(std::exchange(other.indptr_, nullptr)) {}

    NumpyOwner& operator=(const NumpyOwner&) = delete;
    NumpyOwner& operator=(NumpyOwner&&) = delete;

    ~NumpyOwner() {
        if (data_ == nullptr && indices_ == nullptr && indptr_ == nullptr) return;
        // After shutdown the references are simply left, since dropping them would call into
        // Python.
        if (!Py_IsInitialized()) return;
        const PyGILState_STATE state = PyGILState_Ensure();
        Py_XDECREF(data_);
        Py_XDECREF(indices_);
        Py_XDECREF(indptr_);
        PyGILState_Release(state);
    }

private:
    PyObject* data_;
    PyObject* indices_;
    PyObject* indptr_;
};

int builtin_typenum(DtypeClass cls) { return cls == DtypeClass::float32 ? npy_api::NPY_FLOAT_ : npy_api::NPY_INT_; }

// True only for an untouched to_aligned() result: the one kind of memory
// Python can neither write nor reallocate while the engine borrows it.
template <class T>
bool is_adoptable(const py::array& array, DtypeClass want) {
    // Capsules of float and int32 vectors carry the same name, so this dtype test, not the name,
    // ties the array to the T that the cast below assumes.
    if (!is_native_type(array.dtype(), builtin_typenum(want))) return false;
    if (!(array.flags() & npy_api::NPY_ARRAY_C_CONTIGUOUS_)) return false;
    if (array.ndim() != 1) return false;
    if (array.writeable()) return false;
    PyObject* base = py::detail::array_proxy(array.ptr())->base;
    if (base == nullptr || !PyCapsule_CheckExact(base)) return false;
    if (!PyCapsule_IsValid(base, kAlignedCapsuleName)) {
        PyErr_Clear();
        return false;
    }
    auto* handle = static_cast<AlignedHandle<T>*>(PyCapsule_GetPointer(base, kAlignedCapsuleName));
    if (handle == nullptr) {
        PyErr_Clear();
        return false;
    }
    if (!*handle) return false;
    const aligned_vector<T>& vec = **handle;
    // The array must start at the vector's first element and have its full length, so a slice such
    // as a[1:] does not pass.
    if (static_cast<const void*>(vec.data()) != array.data()) return false;
    if (vec.size() != static_cast<std::size_t>(array.size())) return false;
    return reinterpret_cast<std::uintptr_t>(array.data()) % kCsrAlignment == 0;
}

// C-contiguous array of the input's own dtype, or an error naming the context.
py::array contiguous_as_is(const py::array& array, const std::string& ctx) {
    py::array contiguous = py::array::ensure(array, npy_api::NPY_ARRAY_C_CONTIGUOUS_);
    if (!contiguous) throw std::invalid_argument(ctx + ": could not read input array");
    return contiguous;
}

// T must be the array's own element type, because the data pointer is cast without conversion. The
// index given to check counts in C order: element [1][0] of a 2x3 array is reported as 3.
template <class T, class Check>
void for_each_value(const py::array& array, const std::string& ctx, Check&& check) {
    const py::array contiguous = contiguous_as_is(array, ctx);
    const auto* values = static_cast<const T*>(contiguous.data());
    const auto n = static_cast<std::size_t>(contiguous.size());
    for (std::size_t i = 0; i < n; ++i) check(values[i], i);
}

void check_float32_values(const py::array& array, const std::string& ctx) {
    for_each_value<float>(array, ctx, [&](float v, std::size_t i) {
        // Written as a negated <= so that NaN, for which the comparison is false, is refused
        // together with the infinities.
        if (!(std::fabs(static_cast<double>(v)) <= kMaxFiniteFloat)) {
            throw std::invalid_argument(ctx + " contains a non-finite value at index " + std::to_string(i));
        }
    });
}

void check_float64_values(const py::array& array, const std::string& ctx) {
    for_each_value<double>(array, ctx, [&](double v, std::size_t i) {
        if (!(std::fabs(v) <= kMaxFiniteDouble)) {
            throw std::invalid_argument(ctx + " contains a non-finite value at index " + std::to_string(i));
        }
        // 1e39 is a finite double but would become infinity in float32, so it is refused here
        // before the cast. Tiny values such as 1e-50 pass and become 0.
        if (v > kMaxFiniteFloat || v < -kMaxFiniteFloat) {
            throw std::invalid_argument(ctx + " value at index " + std::to_string(i) + " overflows float32");
        }
    });
}

void check_int64_values(const py::array& array, const std::string& ctx) {
    for_each_value<int64_t>(array, ctx, [&](int64_t v, std::size_t i) {
        // 2147483648 is refused, since the forced cast to int32 would wrap it to -2147483648.
        if (v < INT32_MIN || v > INT32_MAX) {
            throw std::invalid_argument(ctx + " value at index " + std::to_string(i) +
                                        " does not fit in int32; this matrix needs 64-bit indices");
        }
    });
}

// Floating-point arrays are refused although the later cast would take them, because it would cut
// 1.5 to 1 without an error.
void require_index_dtype(const py::array& array, const std::string& ctx) {
    switch (classify(array)) {
        case DtypeClass::int32: return;
        case DtypeClass::int64: check_int64_values(array, ctx); return;
        default:
            throw std::invalid_argument(ctx +
                                        " must be an int32 or int64 array (SciPy's own index dtypes); convert it "
                                        "yourself if a different dtype is what you mean");
    }
}

// forcecast allows lossy conversions without an error, so range checks have to run before ensure
// is called on one of these.
template <class T>
using CastArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Expects values that have already been checked. The result is one-dimensional whatever the
// input's shape: a 2x3 array gives 6 elements in C order.
template <class T>
py::object copy_to_aligned(const py::array& array) {
    const CastArray<T> converted = CastArray<T>::ensure(array);
    if (!converted) throw std::invalid_argument("to_aligned: unsupported input array");
    const auto n = static_cast<std::size_t>(converted.size());

    auto vec = std::make_shared<aligned_vector<T>>(n);
    if (n != 0) std::memcpy(vec->data(), converted.data(), n * sizeof(T));

    auto heap_handle = std::make_unique<AlignedHandle<T>>(vec);
    PyObject* raw = PyCapsule_New(heap_handle.get(), kAlignedCapsuleName, &destroy_aligned_capsule<T>);
    if (raw == nullptr) throw py::error_already_set();
    heap_handle.release();  // the capsule owns it now
    const auto capsule = py::reinterpret_steal<py::object>(raw);

    // Passing the capsule as base makes the array wrap the vector's memory instead of copying it,
    // and keeps that memory alive as long as the array.
    py::array result(py::dtype::of<T>(), {static_cast<py::ssize_t>(n)}, {static_cast<py::ssize_t>(sizeof(T))},
                     vec->data(), capsule);
    // is_adoptable demands a read-only array, so without this step from_scipy_csr would not adopt
    // the result.
    py::detail::array_proxy(result.ptr())->flags &= ~npy_api::NPY_ARRAY_WRITEABLE_;
    return std::move(result);
}

}  // namespace

Block_CSR<float> from_scipy_csr(py::array data, py::array indices, py::array indptr, std::size_t n_rows,
                                std::size_t n_cols) {
    if (data.ndim() != 1 || indices.ndim() != 1 || indptr.ndim() != 1) {
        throw std::invalid_argument("from_scipy_csr: data, indices and indptr must each be 1-D");
    }

    // One ordinary array among the three sends them all down the converting path. Float values are
    // not scanned again here because to_aligned checked them when it filled the vector.
    if (is_adoptable<float>(data, DtypeClass::float32) && is_adoptable<int32_t>(indices, DtypeClass::int32) &&
        is_adoptable<int32_t>(indptr, DtypeClass::int32)) {
        NumpyOwner owner(data, indices, indptr);
        return Block_CSR<float>::adopt(
            n_rows, n_cols,
            std::span<const float>(static_cast<const float*>(data.data()), static_cast<std::size_t>(data.size())),
            std::span<const index_type>(static_cast<const index_type*>(indices.data()),
                                        static_cast<std::size_t>(indices.size())),
            std::span<const index_type>(static_cast<const index_type*>(indptr.data()),
                                        static_cast<std::size_t>(indptr.size())),
            std::move(owner));
    }

    switch (classify(data)) {
        case DtypeClass::float32: check_float32_values(data, "from_scipy_csr: data"); break;
        case DtypeClass::float64: check_float64_values(data, "from_scipy_csr: data"); break;
        // Integers need no range check, as even the largest int64 is finite in float32; large ones
        // are rounded, 16777217 to 16777216.
        case DtypeClass::int32:
        case DtypeClass::int64: break;
        default:
            throw std::invalid_argument(
                "from_scipy_csr: data must be a float32, float64, int32 or int64 array; convert it yourself if a "
                "different dtype is what you mean");
    }
    require_index_dtype(indices, "from_scipy_csr: indices");
    require_index_dtype(indptr, "from_scipy_csr: indptr");

    const CastArray<float> values = CastArray<float>::ensure(data);
    const CastArray<index_type> cols = CastArray<index_type>::ensure(indices);
    const CastArray<index_type> offsets = CastArray<index_type>::ensure(indptr);
    if (!values || !cols || !offsets) {
        PyErr_Clear();
        throw std::invalid_argument("from_scipy_csr: could not interpret inputs as float32/int32 arrays");
    }
    // The spans refer to arrays held by local variables, so they can be relied on only during this
    // call.
    return Block_CSR<float>::from_raw(
        n_rows, n_cols, std::span<const float>(values.data(), static_cast<std::size_t>(values.size())),
        std::span<const index_type>(cols.data(), static_cast<std::size_t>(cols.size())),
        std::span<const index_type>(offsets.data(), static_cast<std::size_t>(offsets.size())));
}

// Integers come out as int32, never float32, so an integer array passed through here can be
// adopted as indices or indptr but not as data; given as data, it makes from_scipy_csr convert all
// three arrays instead.
py::object to_aligned(py::array array) {
    switch (classify(array)) {
        case DtypeClass::int32: return copy_to_aligned<int32_t>(array);
        case DtypeClass::float32:
            check_float32_values(array, "to_aligned: float32 input");
            return copy_to_aligned<float>(array);
        case DtypeClass::float64:
            check_float64_values(array, "to_aligned: float64 input");
            return copy_to_aligned<float>(array);
        case DtypeClass::int64:
            check_int64_values(array, "to_aligned: int64 input");
            return copy_to_aligned<int32_t>(array);
        default: throw std::invalid_argument("to_aligned: expected a float32/float64 or int32/int64 array");
    }
}

}  // namespace trelk::python
