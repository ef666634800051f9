/*
 * Turns the caller's raw rows into the padded float rows that scores are computed from. One pass
 * measures every row and finds the lowest non-finite one, another prepares a chosen list of rows
 * under the metric, and a last one copies prepared rows into a new order. Each parallel loop
 * writes only the slots of its own rows or chunk, so no locks are needed and the thread count does
 * not alter the values.
 */
#include "nndescent/prepared_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/parallel_chunks.h"
#include "runtime/parallel_error.h"

namespace trelk::detail {

RowScan scan_rows(const float* data, std::size_t n, std::size_t dim, Metric metric, int threads) {
    RowScan scan{std::vector<double>(n, 0.0), std::vector<RowTerms>(n), n};
    // One slot per chunk, with n meaning none found, so threads never write the same entry.
    std::vector<std::size_t> first_bad(chunk_count(n), n);
    for_each_chunk(n, threads, "NN-descent row scan", [&](std::size_t chunk, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const float* row = data + i * dim;
            double sum = 0.0;
            for (std::size_t j = 0; j < dim; ++j) {
                const double v = row[j];
                // Squares of finite floats stay below about 1.2e77, so in double the sum does not
                // overflow for a large but finite row.
                sum += v * v;
            }
            // A NaN or infinity anywhere makes the sum NaN or infinite.
            if (!std::isfinite(sum)) {
                bool bad = false;
                for (std::size_t j = 0; j < dim; ++j) bad |= !std::isfinite(row[j]);
                if (bad && first_bad[chunk] == n) first_bad[chunk] = i;
            }
            scan.squared_norms[i] = sum;
            scan.terms[i] = dense_row_terms(metric, row, dim);
        }
    });
    // Chunks are numbered in row order and each kept its lowest bad row, so the first slot that is
    // not n holds the lowest overall.
    for (std::size_t b : first_bad) {
        if (b != n) {
            scan.first_non_finite = b;
            break;
        }
    }
    return scan;
}

namespace {

// Column means of the rows `ids`, summed in a fixed order.
std::vector<double> column_means(const float* data, std::size_t dim, const std::vector<int32_t>& ids) {
    // Summed serially, since per-thread partial sums would round differently as the thread count
    // changes.
    std::vector<double> means(dim, 0.0);
    for (const int32_t id : ids) {
        const float* row = data + static_cast<std::size_t>(id) * dim;
        for (std::size_t j = 0; j < dim; ++j) means[j] += row[j];
    }
    // The divisor is at least 1, so an empty `ids` gives zero means, not 0/0.
    for (double& m : means) m /= static_cast<double>(std::max<std::size_t>(ids.size(), 1));
    return means;
}

}  // namespace

PreparedRows gather_prepared_rows(const float* data, std::size_t dim, Metric metric, const std::vector<int32_t>& ids,
                                  int threads) {
    PreparedRows rows;
    rows.count = ids.size();
    rows.stride = padded_dim(dim);
    rows.values.assign(rows.count * rows.stride, 0.0f);
    // With half-norm offsets the score is -|a - b|^2 / 2, which a common
    // shift of the rows leaves as it is. Shifted to their column means the
    // rows have small norms, so the float score does not cancel to noise for
    // rows far from the origin.
    std::vector<double> shift;
    if (rule(metric).half_norm_offset) {
        rows.offsets.assign(rows.count, 0.0f);
        shift = column_means(data, dim, ids);
    }
    for_each_chunk(rows.count, threads, "NN-descent row preparation",
                   [&](std::size_t, std::size_t begin, std::size_t end) {
                       std::vector<float> shifted(shift.empty() ? 0 : dim);
                       for (std::size_t i = begin; i < end; ++i) {
                           const float* row = data + static_cast<std::size_t>(ids[i]) * dim;
                           if (!shift.empty()) {
                               for (std::size_t j = 0; j < dim; ++j) {
                                   // Subtracting in double keeps small differences: 16777216 less
                                   // a mean of 16777215.5 is 0.5, but that mean rounded to float
                                   // would be 16777216 and leave 0.
                                   shifted[j] = static_cast<float>(static_cast<double>(row[j]) - shift[j]);
                               }
                               row = shifted.data();
                           }
                           // The terms come from the shifted row, so the offset matches the values
                           // stored beside it.
                           const RowTerms terms = prepare_row(metric, row, dim, rows.values.data() + i * rows.stride);
                           if (rows.has_offsets()) rows.offsets[i] = static_cast<float>(terms.offset);
                       }
                   });
    return rows;
}

PreparedRows permute_rows(const PreparedRows& rows, const std::vector<int32_t>& order, int threads) {
    PreparedRows out;
    out.count = rows.count;
    out.stride = rows.stride;
    out.values.resize(rows.values.size());
    out.offsets.resize(rows.offsets.size());
    for_each_chunk(out.count, threads, "NN-descent reordering", [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            // `order` names sources, not destinations: {2, 0, 1} puts old row 2 first. It needs an
            // entry below rows.count for every output row.
            const auto from = static_cast<std::size_t>(order[i]);
            // Copies the whole stride, so the zero padding moves along with the row.
            std::memcpy(out.values.data() + i * out.stride, rows.row(from), out.stride * sizeof(float));
            if (out.has_offsets()) out.offsets[i] = rows.offsets[from];
        }
    });
    return out;
}

}  // namespace trelk::detail
