#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "exact/interleaved_dots.h"
#include "runtime/parallel_error.h"

// The one walk over the pairs of an exact search, shared by every pair body:
// it takes the rows in chunks of the j side and tiles (or single rows) of the
// i side, scatters, runs the body over the chunk, clears the scatter again and
// reports. Only what is done with each pair differs between the searches, and
// that is the body's, so a change to the walk reaches every metric at once.
namespace trelk::detail {

struct RowRange {
    std::size_t begin;
    std::size_t end;
};

// The CSR arrays a walk reads, shared read-only by every thread.
struct SweepMatrix {
    const int32_t* row_ptr;
    const int32_t* col_idx;
    const float* values;
    // Columns a scattered row can touch (stored column indices are int32, so
    // never more than that range holds, whatever the column count says).
    std::size_t scratch_cols;
    // AVX2 level: rows are scattered eight at a time into one interleaved
    // tile; otherwise one at a time into a plain dense vector.
    bool tiled;
};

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

inline StoredRow stored_row(const SweepMatrix& m, std::size_t row) {
    const std::size_t begin = static_cast<std::size_t>(m.row_ptr[row]);
    const std::size_t end = static_cast<std::size_t>(m.row_ptr[row + 1]);
    return {m.col_idx + begin, m.values + begin, end - begin};
}

// Floats of scratch one thread needs, zero-filled before first use.
inline std::size_t sweep_scratch_floats(const SweepMatrix& m) {
    return m.tiled ? m.scratch_cols * kTileRows : m.scratch_cols;
}

inline std::size_t chunk_end(const SweepMatrix& m, std::size_t first, std::size_t limit) {
    const std::size_t start = static_cast<std::size_t>(m.row_ptr[first]);
    std::size_t end = first + 1;
    while (end < limit && (static_cast<std::size_t>(m.row_ptr[end + 1]) - start) * kBytesPerEntry <= kChunkBytes) {
        ++end;
    }
    return end;
}

// What a body values a pair with where the float dot product cannot
// decide: the dot product of the scattered row (its value at column c at
// scattered[c * stride]) with a stored row, in double: every product of two
// floats is exact, and four partial sums in a fixed order keep the result a
// function of the two rows alone, whichever path scattered the row.
inline double scattered_dot_double(const float* scattered, std::size_t stride, const StoredRow& row) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t p = 0;
    const auto product = [&](std::size_t q) {
        return static_cast<double>(scattered[static_cast<std::size_t>(row.idx[q]) * stride]) *
               static_cast<double>(row.vals[q]);
    };
    for (; p + 4 <= row.n; p += 4) {
        s0 += product(p);
        s1 += product(p + 1);
        s2 += product(p + 2);
        s3 += product(p + 3);
    }
    for (; p < row.n; ++p) s0 += product(p);
    return (s0 + s1) + (s2 + s3);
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

inline void scatter_tile(const SweepMatrix& m, float* tile, std::size_t first, std::size_t width, bool clear) {
    for (std::size_t r = 0; r < width; ++r) {
        const StoredRow row = stored_row(m, first + r);
        for (std::size_t p = 0; p < row.n; ++p) {
            tile[static_cast<std::size_t>(row.idx[p]) * kTileRows + r] = clear ? 0.0f : row.vals[p];
        }
    }
}

// The chunked order both walks share: for each chunk of the j side, the rows
// of the i side below the chunk's end in groups of `step` (one row, or one
// tile), group(first, width, chunk_begin, chunk_end) on each, then the
// group's pairs counted. Stops between groups once `region` is set.
template <std::size_t step, class Group>
void walk_groups(const SweepMatrix& m, RowRange rows_i, RowRange rows_j, const ParallelError* region, Group&& group) {
    for (std::size_t jc = rows_j.begin; jc < rows_j.end;) {
        const std::size_t je = chunk_end(m, jc, rows_j.end);
        const std::size_t i_stop = std::min(rows_i.end, je - 1);
        for (std::size_t t0 = rows_i.begin; t0 < i_stop; t0 += step) {
            if (stop_requested(region)) return;
            const std::size_t width = std::min(step, i_stop - t0);
            group(t0, width, jc, je);
            uint64_t pairs = 0;
            for (std::size_t r = 0; r < width; ++r) pairs += pairs_of_row(t0 + r, jc, je);
            count_pairs(region, pairs);
        }
        jc = je;
    }
}

// Compares every pair (i, j) with i in `rows_i`, j in `rows_j` and i < j
// exactly once: row i is the one scattered, the body's dot product runs over
// row j's stored entries. Leaves `scratch` (sweep_scratch_floats of it)
// zero-filled again, also when it stops early on a cancel (the body's results
// are then incomplete and the caller discards them). `region`, when given, is
// the enclosing region's error capture: the walk stops between scattered rows
// (or tiles) once it is set (a cancel or another thread's failure) and counts
// compared pairs towards the call's progress.
//
// One row at a time (every level but AVX2), the body is called as
// body.pair(i, j, dense, row_j), row i scattered into `dense`. Eight rows at
// a time (AVX2), body.begin_tile(t0, width) once rows t0 .. t0 + width - 1
// are scattered into the tile, then body.tile_row(tile, t0, width, j, row_j,
// lanes) for each row j of the chunk, where the first `lanes` lanes hold rows
// below j (the others hold rows that are not, or no row at all).
template <class Body>
void walk_pairs(const SweepMatrix& m, RowRange rows_i, RowRange rows_j, float* scratch, const ParallelError* region,
                Body& body) {
    if (m.tiled) {
        walk_groups<kTileRows>(m, rows_i, rows_j, region,
                               [&](std::size_t t0, std::size_t width, std::size_t jc, std::size_t je) {
                                   scatter_tile(m, scratch, t0, width, false);
                                   body.begin_tile(t0, width);
                                   for (std::size_t j = std::max(jc, t0 + 1); j < je; ++j) {
                                       body.tile_row(scratch, t0, width, j, stored_row(m, j), std::min(width, j - t0));
                                   }
                                   scatter_tile(m, scratch, t0, width, true);
                               });
    } else {
        walk_groups<1>(m, rows_i, rows_j, region, [&](std::size_t i, std::size_t, std::size_t jc, std::size_t je) {
            const StoredRow ri = stored_row(m, i);
            for (std::size_t p = 0; p < ri.n; ++p) scratch[ri.idx[p]] = ri.vals[p];
            for (std::size_t j = std::max(jc, i + 1); j < je; ++j) body.pair(i, j, scratch, stored_row(m, j));
            for (std::size_t p = 0; p < ri.n; ++p) scratch[ri.idx[p]] = 0.0f;
        });
    }
}

}  // namespace trelk::detail
