#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "exact/interleaved_dots.h"
#include "exact/pair_sweep.h"

// What every pair sweep shares: how it walks the rows, in chunks of the j
// side and tiles (or single rows) of the i side, and how it reports.
namespace trelk::detail {

// Rows of the j side are taken in runs of about this many stored bytes, so a
// run stays in cache while every scattered row (or tile) of the i side
// passes over it.
inline constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
inline constexpr std::size_t kBytesPerEntry = sizeof(int32_t) + sizeof(float);

struct StoredRow {
    const int32_t* idx;
    const float* vals;
    std::size_t n;
};

inline StoredRow stored_row(const PairSweepContext& ctx, std::size_t row) {
    const std::size_t begin = static_cast<std::size_t>(ctx.row_ptr[row]);
    const std::size_t end = static_cast<std::size_t>(ctx.row_ptr[row + 1]);
    return {ctx.col_idx + begin, ctx.values + begin, end - begin};
}

inline std::size_t chunk_end(const PairSweepContext& ctx, std::size_t first, std::size_t limit) {
    const std::size_t start = static_cast<std::size_t>(ctx.row_ptr[first]);
    std::size_t end = first + 1;
    while (end < limit && (static_cast<std::size_t>(ctx.row_ptr[end + 1]) - start) * kBytesPerEntry <= kChunkBytes) {
        ++end;
    }
    return end;
}

// A region stops between scattered rows (or tiles) once the call was cancelled
// or another thread failed; block tasks outside a region pass no region.
inline bool stop_requested(const ParallelError* region) { return region != nullptr && region->is_set(); }

// Pairs (i, j) with j in [max(first_j, i + 1), end_j).
inline uint64_t pairs_of_row(std::size_t i, std::size_t first_j, std::size_t end_j) {
    const std::size_t from = std::max(first_j, i + 1);
    return end_j > from ? end_j - from : 0;
}

inline void count_pairs(const ParallelError* region, uint64_t pairs) {
    if (region != nullptr) region->advance(pairs);
}

inline void scatter_tile(const PairSweepContext& ctx, float* tile, std::size_t first, std::size_t width, bool clear) {
    for (std::size_t r = 0; r < width; ++r) {
        const StoredRow row = stored_row(ctx, first + r);
        for (std::size_t p = 0; p < row.n; ++p) {
            tile[static_cast<std::size_t>(row.idx[p]) * kTileRows + r] = clear ? 0.0f : row.vals[p];
        }
    }
}

}  // namespace trelk::detail
