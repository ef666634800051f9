/*
 * Measures rows of a dense float matrix in parallel chunks and makes padded, unit-length copies of
 * chosen ones. The squared norms from scan_rows are what gather_unit_rows expects for its scaling,
 * and its result can then go through permute_rows for a new order. Workers write only to slots of
 * their own row or chunk, so the loops share no mutable state that needs a lock.
 */
#include "nndescent/unit_rows.h"

#include <cmath>
#include <cstring>

#include "runtime/parallel_chunks.h"
#include "runtime/parallel_error.h"

namespace trelk::detail {

RowScan scan_rows(const float* data, std::size_t n, std::size_t dim, int threads) {
    RowScan scan{std::vector<double>(n, 0.0), n};
    // One slot per chunk, with n meaning that no bad row was found.
    std::vector<std::size_t> first_bad(chunk_count(n), n);
    for_each_chunk(n, threads, "NN-descent row scan", [&](std::size_t chunk, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const float* row = data + i * dim;
            double sum = 0.0;
            for (std::size_t j = 0; j < dim; ++j) {
                const double v = row[j];
                sum += v * v;
            }
            // A NaN or infinity anywhere makes the sum NaN or infinite.
            if (!std::isfinite(sum)) {
                // The sum only picks out rows for this slower look at each value. Rows rise within
                // a chunk, so the first hit is the chunk's lowest.
                bool bad = false;
                for (std::size_t j = 0; j < dim; ++j) bad |= !std::isfinite(row[j]);
                if (bad && first_bad[chunk] == n) first_bad[chunk] = i;
            }
            scan.squared_norms[i] = sum;
        }
    });
    for (std::size_t b : first_bad) {
        if (b != n) {
            scan.first_non_finite = b;
            break;
        }
    }
    return scan;
}

UnitRows gather_unit_rows(const float* data, std::size_t dim, const std::vector<double>& squared_norms,
                          const std::vector<int32_t>& ids, int threads) {
    UnitRows rows;
    rows.count = ids.size();
    rows.stride = padded_dim(dim);
    // The zero fill supplies the padding, since the loop below writes only the first dim floats of
    // each row.
    rows.values.assign(rows.count * rows.stride, 0.0f);
    for_each_chunk(rows.count, threads, "NN-descent normalisation", [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const auto id = static_cast<std::size_t>(ids[i]);
            const float* src = data + id * dim;
            float* dst = rows.values.data() + i * rows.stride;
            // Norms are indexed by input row id, not by position in ids. A row (3, 4) has squared
            // norm 25, so scale is 0.2 and the copy is (0.6, 0.8).
            const double scale = 1.0 / std::sqrt(squared_norms[id]);
            for (std::size_t j = 0; j < dim; ++j) dst[j] = static_cast<float>(src[j] * scale);
        }
    });
    return rows;
}

UnitRows permute_rows(const UnitRows& rows, const std::vector<int32_t>& order, int threads) {
    UnitRows out;
    out.count = rows.count;
    out.stride = rows.stride;
    out.values.resize(rows.values.size());
    for_each_chunk(out.count, threads, "NN-descent reordering", [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            // Copies the whole stride, padding included. order needs at least rows.count entries,
            // each a valid row index.
            std::memcpy(out.values.data() + i * out.stride, rows.row(static_cast<std::size_t>(order[i])),
                        out.stride * sizeof(float));
        }
    });
    return out;
}

}  // namespace trelk::detail
