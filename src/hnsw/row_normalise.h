#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/block_csr.h"
#include "core/float_limits.h"
#include "core/metric.h"

namespace trelk::detail {

// Multiplies a row's values by 1/||x||, formed from the double sum of
// squares. Ordinary rows use that factor narrowed to float and a float
// multiplication. When the factor is not a normal float (a row of subnormal
// values: it overflows to +inf, and 0 x inf is NaN; a row near the top of the
// float range: it loses bits as a subnormal) the multiplication is done in
// double and only the unit-length result is narrowed. A zero row gets a
// factor of 0 and stays the zero vector.
class UnitScale {
public:
    explicit UnitScale(double sum_of_squares) {
        const double norm = std::sqrt(sum_of_squares);
        if (!(norm > 0.0 && std::isfinite(norm))) return;
        inverse_ = 1.0 / norm;
        wide_ = !(inverse_ >= static_cast<double>(FLT_MIN) && inverse_ <= static_cast<double>(FLT_MAX));
        narrow_ = wide_ ? 0.0f : static_cast<float>(inverse_);
    }

    float operator()(float x) const {
        return wide_ ? static_cast<float>(static_cast<double>(x) * inverse_) : x * narrow_;
    }

private:
    double inverse_ = 0.0;
    float narrow_ = 0.0f;
    bool wide_ = false;
};

[[noreturn]] inline void refuse_non_finite_row(std::size_t row_number) {
    throw std::invalid_argument("row " + std::to_string(row_number) + " contains a non-finite value");
}

// Writes the unit-normalised row into `out`, refusing non-finite values
// before anything reaches the graph. `row_number` is only for the message.
inline void normalise_dense_row(const float* row, std::size_t dim, std::size_t row_number, float* out) {
    double sum = 0.0;
    for (std::size_t j = 0; j < dim; ++j) {
        const double v = row[j];
        if (!(std::fabs(v) <= kMaxFiniteFloat)) refuse_non_finite_row(row_number);
        sum += v * v;
    }
    const UnitScale scale(sum);
    for (std::size_t j = 0; j < dim; ++j) out[j] = scale(row[j]);
}

// Writes the row as an index of `metric` stores and queries it. Cosine keeps
// the float scaling above, so that its graphs stay what they always were;
// every other metric takes core's prepare_row (the raw row where the metric
// neither centres nor scales).
inline void prepare_dense_row(Metric metric, const float* row, std::size_t dim, std::size_t row_number, float* out) {
    if (metric == Metric::cosine) {
        normalise_dense_row(row, dim, row_number, out);
        return;
    }
    for (std::size_t j = 0; j < dim; ++j) {
        if (!(std::fabs(row[j]) <= kMaxFiniteFloat)) refuse_non_finite_row(row_number);
    }
    (void)prepare_row(metric, row, dim, out);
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

// Row r of a CSR matrix scattered into a dense buffer that is all-zero
// between rows, unit-normalised when `unit` (the cosine index's rows) and as
// it is otherwise; the destructor clears exactly the entries the row set,
// also when the work in between throws.
class ScatteredRow {
public:
    ScatteredRow(std::vector<float>& buffer, const Block_CSR<float>& matrix, std::size_t r, bool unit)
        : buffer_(buffer), cols_(matrix.col_idx.data()), begin_(static_cast<std::size_t>(matrix.row_ptr.data()[r])),
          end_(static_cast<std::size_t>(matrix.row_ptr.data()[r + 1])) {
        buffer_.resize(matrix.n_cols);
        const float* vals = matrix.values.data();
        if (!unit) {
            for (std::size_t p = begin_; p < end_; ++p) buffer_[cols_[p]] = vals[p];
            return;
        }
        double sum = 0.0;
        for (std::size_t p = begin_; p < end_; ++p) sum += static_cast<double>(vals[p]) * vals[p];
        const UnitScale scale(sum);
        for (std::size_t p = begin_; p < end_; ++p) buffer_[cols_[p]] = scale(vals[p]);
    }
    ~ScatteredRow() {
        for (std::size_t p = begin_; p < end_; ++p) buffer_[cols_[p]] = 0.0f;
    }
    ScatteredRow(const ScatteredRow&) = delete;
    ScatteredRow& operator=(const ScatteredRow&) = delete;

    const float* data() const noexcept { return buffer_.data(); }

private:
    std::vector<float>& buffer_;
    const index_type* cols_;
    std::size_t begin_, end_;
};

// Calls use(row) with row r of a CSR matrix as an index of `metric` stores
// and queries it (see prepare_dense_row), in per-thread buffers.
template <class Use>
void use_prepared_csr_row(Metric metric, const Block_CSR<float>& matrix, std::size_t r, Use&& use) {
    thread_local std::vector<float> buffer;
    if (metric == Metric::cosine) {
        const ScatteredRow row(buffer, matrix, r, true);
        use(row.data());
        return;
    }
    const ScatteredRow row(buffer, matrix, r, false);
    const MetricRule how = rule(metric);
    if (!how.centres && !how.unit) {
        use(row.data());
        return;
    }
    thread_local std::vector<float> prepared;
    prepared.resize(matrix.n_cols);
    (void)prepare_row(metric, row.data(), matrix.n_cols, prepared.data());
    use(prepared.data());
}

}  // namespace trelk::detail
