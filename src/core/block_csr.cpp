/*
 * Builds compressed-sparse-row matrices and refuses malformed ones. Span lengths are compared
 * first, then the three buffers are filled, then validate() runs on the finished object, so a
 * caller gets either a fully checked matrix or a std::invalid_argument. validate() settles the row
 * pointers before it reads a column or a value, because the later loops index with them unchecked.
 * Each non-empty row's sum of squares goes to check_row_norm.
 */
#include "core/block_csr.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/float_limits.h"
#include "core/limits.h"

namespace trelk {
namespace {

// An empty span gives an empty vector without touching the span's pointer, which may be null for a
// matrix with no stored entries.
template <class T>
aligned_vector<T> copy_span(std::span<const T> src) {
    aligned_vector<T> out;
    if (!src.empty()) out.assign(src.begin(), src.end());
    return out;
}

}  // namespace

// Compares lengths before a buffer is copied or borrowed; `ctx` puts the calling factory's name in
// the message. Three rows need four row pointers, since row i spans row_ptr[i] to row_ptr[i + 1].
template <class T>
void Block_CSR<T>::check_span_sizes(std::size_t n_rows, std::span<const T> values, std::span<const index_type> col_idx,
                                    std::span<const index_type> row_ptr, const char* ctx) {
    const std::string where = std::string("Block_CSR::") + ctx + ": ";
    if (col_idx.size() != values.size()) {
        throw std::invalid_argument(where + "indices.size()=" + std::to_string(col_idx.size()) +
                                    " must equal values.size()=" + std::to_string(values.size()));
    }
    // The empty test has to come first: size() - 1 on an empty span would wrap to SIZE_MAX.
    if (row_ptr.empty() || row_ptr.size() - 1 != n_rows) {
        throw std::invalid_argument(where + "indptr.size()=" + std::to_string(row_ptr.size()) +
                                    " must equal n_rows+1 (n_rows=" + std::to_string(n_rows) + ")");
    }
    // Null values and indices are accepted when there are no stored entries. The row pointers have
    // no such exception, because even a matrix without rows has one.
    if (!values.empty()) {
        if (values.data() == nullptr) throw std::invalid_argument(where + "values span is non-empty but null");
        if (col_idx.data() == nullptr) throw std::invalid_argument(where + "indices span is non-empty but null");
    }
    if (row_ptr.data() == nullptr) throw std::invalid_argument(where + "indptr span is non-empty but null");
}

template <class T>
void Block_CSR<T>::check_adopt_alignment(const void* values, const void* col_idx, const void* row_ptr) {
    // OR keeps each low bit that is set in one of the addresses, so a single remainder tests all
    // three. Addresses ending in 0x40, 0x80 and 0x20 combine to 0xE0, which leaves 32 and is
    // refused; a null pointer adds no bits and passes.
    const auto bits = reinterpret_cast<std::uintptr_t>(values) | reinterpret_cast<std::uintptr_t>(col_idx) |
                      reinterpret_cast<std::uintptr_t>(row_ptr);
    if (bits % kCsrAlignment != 0) {
        throw std::invalid_argument("Block_CSR::adopt requires all three buffers to be 64-byte aligned");
    }
}

template <class T>
Block_CSR<T> Block_CSR<T>::from_raw(std::size_t n_rows, std::size_t n_cols, std::span<const T> values,
                                    std::span<const index_type> col_idx, std::span<const index_type> row_ptr) {
    check_span_sizes(n_rows, values, col_idx, row_ptr, "from_raw");
    // The buffers start with is_owned true, so data() and size() read the copies made here and the
    // caller may free its arrays afterwards.
    Block_CSR m;
    m.values.owned = copy_span(values);
    m.col_idx.owned = copy_span(col_idx);
    m.row_ptr.owned = copy_span(row_ptr);
    m.n_rows = n_rows;
    m.n_cols = n_cols;
    m.validate();
    return m;
}

template <class T>
void Block_CSR<T>::validate() const {
    const std::size_t nnz = values.size();
    if (row_ptr.size() == 0 || row_ptr.size() - 1 != n_rows)
        throw std::invalid_argument("row_ptr size must equal n_rows + 1");
    if (col_idx.size() != nnz) throw std::invalid_argument("values and col_idx must have equal length");
    if (nnz > static_cast<std::size_t>(std::numeric_limits<index_type>::max())) {
        throw std::invalid_argument("nnz exceeds int32 index range; a 64-bit index_type is required for this matrix");
    }
    const index_type* rp = row_ptr.data();
    if (rp == nullptr) {
        if (n_rows == 0) return;
        throw std::invalid_argument("row_ptr must not be null");
    }
    // A first pointer of 0, no decrease and a last pointer equal to nnz together put each row's
    // range inside [0, nnz]. With nnz 5, {0, 2, 2, 5} describes rows of 2, 0 and 3 entries. The
    // casts to size_t and the unchecked reads below depend on this.
    if (rp[0] != 0) throw std::invalid_argument("row_ptr[0] must be 0");
    for (std::size_t i = 0; i < n_rows; ++i) {
        if (rp[i + 1] < rp[i]) throw std::invalid_argument("row_ptr must be non-decreasing");
    }
    if (static_cast<int64_t>(rp[n_rows]) != static_cast<int64_t>(nnz))
        throw std::invalid_argument("row_ptr[n_rows] must equal nnz");

    const index_type* cols = col_idx.data();
    const T* vals = values.data();
    const auto n_cols_signed = static_cast<int64_t>(n_cols);
    for (std::size_t i = 0; i < n_rows; ++i) {
        const auto begin = static_cast<std::size_t>(rp[i]);
        const auto end = static_cast<std::size_t>(rp[i + 1]);
        if (begin == end) continue;
        // Starting at -1 lets column 0 pass as a row's first entry, and resetting it per row keeps
        // the order check from reaching across rows.
        int64_t prev = -1;
        double sum = 0.0;
        for (std::size_t k = begin; k < end; ++k) {
            const int64_t col = cols[k];
            if (col < 0 || col >= n_cols_signed) {
                throw std::invalid_argument("column index out of range [0, n_cols): index " + std::to_string(k));
            }
            if (col <= prev) {
                throw std::invalid_argument("column indices must be strictly increasing within each row; row " +
                                            std::to_string(i) + " has " + std::to_string(col) + " after " +
                                            std::to_string(prev) +
                                            (col == prev ? " (duplicate column)" : " (unsorted)") +
                                            ". For a SciPy matrix call .sum_duplicates() then .sort_indices().");
            }
            const double v = static_cast<double>(vals[k]);
            // The comparison is negated rather than written as `>` so that NaN, which compares
            // false, is refused as well.
            if (!(std::fabs(v) <= kMaxFiniteFloat)) {
                throw std::invalid_argument("values must be finite; found NaN or Inf at nonzero index " +
                                            std::to_string(k));
            }
            // Summed in double because the square of a valid float can exceed the float range:
            // 1e20 squared is 1e40.
            sum += v * v;
            prev = col;
        }
        check_row_norm(i, sum);
    }
}

// Pairs with the extern template declaration in the header: the members defined here are compiled
// once, and only for float.
template class Block_CSR<float>;

}  // namespace trelk
