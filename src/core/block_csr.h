#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/aligned_allocator.h"

namespace trelk {

using index_type = int32_t;

inline constexpr std::size_t kCsrAlignment = 64;

template <class T>
using aligned_vector = std::vector<T, AlignedAllocator<T, kCsrAlignment>>;

// One of the three CSR arrays: either owned aligned storage or a read-only
// view of somebody else's memory kept alive by `owner`. Readers go through
// data()/size() only.
template <class T>
struct CsrBuffer {
    aligned_vector<T> owned;
    std::span<const T> view;
    std::shared_ptr<const void> owner;  // declared after `owned`: released first
    bool is_owned = true;

    const T* data() const noexcept { return is_owned ? owned.data() : view.data(); }
    std::size_t size() const noexcept { return is_owned ? owned.size() : view.size(); }
};

// Immutable compressed-sparse-row matrix with float values and int32 indices,
// validated in full at construction so that every consumer may trust it.
template <class T>
class alignas(64) Block_CSR {
public:
    std::size_t n_rows = 0;
    std::size_t n_cols = 0;
    CsrBuffer<T> values;
    CsrBuffer<index_type> col_idx;
    CsrBuffer<index_type> row_ptr;

    Block_CSR() = default;
    Block_CSR(const Block_CSR&) = default;  // owned data deep-copied, borrowed data shared
    Block_CSR(Block_CSR&&) noexcept = default;
    Block_CSR& operator=(const Block_CSR&) = delete;
    Block_CSR& operator=(Block_CSR&&) = delete;

    std::size_t nnz() const noexcept { return values.size(); }
    bool is_zero_copy() const noexcept { return !values.is_owned; }

    static Block_CSR from_raw(std::size_t n_rows, std::size_t n_cols, std::span<const T> values,
                              std::span<const index_type> col_idx, std::span<const index_type> row_ptr);

    // Borrows the three spans; `owner` keeps them valid for as long as any
    // copy of the matrix lives.
    template <class Owner>
    static Block_CSR adopt(std::size_t n_rows, std::size_t n_cols, std::span<const T> values,
                           std::span<const index_type> col_idx, std::span<const index_type> row_ptr, Owner owner);

    static void check_span_sizes(std::size_t n_rows, std::span<const T> values, std::span<const index_type> col_idx,
                                 std::span<const index_type> row_ptr, const char* ctx);
    static void check_adopt_alignment(const void* values, const void* col_idx, const void* row_ptr);

    void validate() const;
};

template <class T>
template <class Owner>
Block_CSR<T> Block_CSR<T>::adopt(std::size_t n_rows, std::size_t n_cols, std::span<const T> values,
                                 std::span<const index_type> col_idx, std::span<const index_type> row_ptr,
                                 Owner owner) {
    check_span_sizes(n_rows, values, col_idx, row_ptr, "adopt");
    check_adopt_alignment(values.data(), col_idx.data(), row_ptr.data());

    Block_CSR m;
    m.n_rows = n_rows;
    m.n_cols = n_cols;
    m.values.view = values;
    m.values.owner = std::make_shared<Owner>(owner);
    m.values.is_owned = false;
    m.col_idx.view = col_idx;
    m.col_idx.owner = std::make_shared<Owner>(owner);
    m.col_idx.is_owned = false;
    m.row_ptr.view = row_ptr;
    m.row_ptr.owner = std::make_shared<Owner>(std::move(owner));
    m.row_ptr.is_owned = false;
    m.validate();
    return m;
}

extern template class Block_CSR<float>;

}  // namespace trelk
