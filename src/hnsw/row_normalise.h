#pragma once

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/block_csr.h"
#include "core/float_limits.h"

namespace trelk::detail {

// 1/||x|| narrowed to float, from the double sum of squares; 0 for a zero
// row, which therefore stays the zero vector.
inline float unit_scale(double sum_of_squares) {
    const double norm = std::sqrt(sum_of_squares);
    if (norm > 0.0 && std::isfinite(norm)) return static_cast<float>(1.0 / norm);
    return 0.0f;
}

// Writes the unit-normalised row into `out`, refusing non-finite values
// before anything reaches the graph. `row_number` is only for the message.
inline void normalise_dense_row(const float* row, std::size_t dim, std::size_t row_number, float* out) {
    double sum = 0.0;
    for (std::size_t j = 0; j < dim; ++j) {
        const double v = row[j];
        if (!(std::fabs(v) <= kMaxFiniteFloat)) {
            throw std::invalid_argument("row " + std::to_string(row_number) + " contains a non-finite value");
        }
        sum += v * v;
    }
    const float scale = unit_scale(sum);
    for (std::size_t j = 0; j < dim; ++j) out[j] = row[j] * scale;
}

// Lowest row of an n x dim block holding a non-finite value, or n.
inline std::size_t first_non_finite_row(const float* data, std::size_t n, std::size_t dim) {
    for (std::size_t i = 0; i < n; ++i) {
        const float* row = data + i * dim;
        for (std::size_t j = 0; j < dim; ++j) {
            if (!std::isfinite(row[j])) return i;
        }
    }
    return n;
}


// Row r of a CSR matrix, unit-normalised and scattered into a dense buffer
// that is all-zero between rows; the destructor clears exactly the entries
// the row set, also when the work in between throws.
class ScatteredUnitRow {
public:
    ScatteredUnitRow(std::vector<float>& buffer, const Block_CSR<float>& matrix, std::size_t r)
        : buffer_(buffer),
          cols_(matrix.col_idx.data()),
          begin_(static_cast<std::size_t>(matrix.row_ptr.data()[r])),
          end_(static_cast<std::size_t>(matrix.row_ptr.data()[r + 1])) {
        buffer_.resize(matrix.n_cols);
        const float* vals = matrix.values.data();
        double sum = 0.0;
        for (std::size_t p = begin_; p < end_; ++p) sum += static_cast<double>(vals[p]) * vals[p];
        const float scale = unit_scale(sum);
        for (std::size_t p = begin_; p < end_; ++p) buffer_[cols_[p]] = vals[p] * scale;
    }
    ~ScatteredUnitRow() {
        for (std::size_t p = begin_; p < end_; ++p) buffer_[cols_[p]] = 0.0f;
    }
    ScatteredUnitRow(const ScatteredUnitRow&) = delete;
    ScatteredUnitRow& operator=(const ScatteredUnitRow&) = delete;

    const float* data() const noexcept { return buffer_.data(); }

private:
    std::vector<float>& buffer_;
    const index_type* cols_;
    std::size_t begin_, end_;
};

}  // namespace trelk::detail
