#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/aligned_allocator.h"
#include "nndescent/block_dots.h"

namespace trelk::detail {

// Unit-length copies of some rows of the input, float32, each row padded
// with zeros to a multiple of 8 floats and 64-byte aligned, so cosine
// similarity is one padded dot product.
struct UnitRows {
    std::size_t count = 0;
    std::size_t stride = 0;
    std::vector<float, AlignedAllocator<float, 64>> values;

    const float* row(std::size_t i) const noexcept { return values.data() + i * stride; }
};

// Squared norms of the n rows, in double, and the lowest row holding a value
// that is not finite (n when there is none).
struct RowScan {
    std::vector<double> squared_norms;
    std::size_t first_non_finite;
};
RowScan scan_rows(const float* data, std::size_t n, std::size_t dim, int threads);

// The rows `ids` (in that order) of the input, each scaled by 1/||x||
// computed in double and narrowed once to float. Every listed row must have a
// non-zero finite norm.
UnitRows gather_unit_rows(const float* data, std::size_t dim, const std::vector<double>& squared_norms,
                          const std::vector<int32_t>& ids, int threads);

// The same rows as `rows`, reordered: row i of the result is row order[i].
UnitRows permute_rows(const UnitRows& rows, const std::vector<int32_t>& order, int threads);

}  // namespace trelk::detail
