#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/aligned_allocator.h"
#include "core/metric.h"
#include "simd/block_dots.h"

namespace trelk::detail {

// Copies of some rows of the input as the metric prepares them (prepare_row:
// unit length for cosine, centred and unit for correlation, as they are for
// euclidean, though shifted: see gather_prepared_rows), float32, each row
// padded with zeros to a multiple of 8 floats and 64-byte aligned, so a pair's
// score is one padded dot product less the two rows' offsets. `offsets` is
// empty when the metric has none (cosine, correlation): the score is then the
// dot product itself.
struct PreparedRows {
    std::size_t count = 0;
    std::size_t stride = 0;
    std::vector<float, AlignedAllocator<float, 64>> values;
    std::vector<float> offsets;

    const float* row(std::size_t i) const noexcept { return values.data() + i * stride; }
    // Starts loading row i into the cache, every 64-byte line of it.
    void prefetch(std::size_t i) const noexcept {
        constexpr std::size_t kFloatsPerLine = 64 / sizeof(float);
        const float* r = row(i);
        for (std::size_t c = 0; c < stride; c += kFloatsPerLine) __builtin_prefetch(r + c);
    }
    bool has_offsets() const noexcept { return !offsets.empty(); }
    float offset(std::size_t i) const noexcept { return offsets[i]; }
};

// Per row, the squared norm in double and the metric's terms
// (dense_row_terms); and the lowest row holding a value that is not finite
// (n when there is none).
struct RowScan {
    std::vector<double> squared_norms;
    std::vector<RowTerms> terms;
    std::size_t first_non_finite;
};
RowScan scan_rows(const float* data, std::size_t n, std::size_t dim, Metric metric, int threads);

// Whether a row has no direction under the metric (all zero under cosine,
// constant under correlation): its value with every row is 0, so it takes
// no part in the search.
inline bool without_direction(Metric metric, const RowTerms& terms) noexcept {
    return rule(metric).unit && terms.scale == 0.0;
}

// The rows `ids` (in that order) of the input, each prepared by the metric in
// double and narrowed once to float; under a metric with offsets (euclidean)
// the rows are first shifted by the column means of the listed rows, which
// changes no score in exact arithmetic. No listed row may be without
// direction.
PreparedRows gather_prepared_rows(const float* data, std::size_t dim, Metric metric, const std::vector<int32_t>& ids,
                                  int threads);

// The same rows as `rows`, reordered: row i of the result is row order[i].
PreparedRows permute_rows(const PreparedRows& rows, const std::vector<int32_t>& order, int threads);

}  // namespace trelk::detail
