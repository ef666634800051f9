#include "exact/metric_pair_sweep.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/float_limits.h"
#include "exact/interleaved_dots.h"
#include "exact/sweep_rows.h"
#include "simd/dot_kernels.h"

namespace trelk::detail {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Covers the double-precision arithmetic around the float dot product (row
// terms, norms, the score itself), whose relative error is orders of
// magnitude below this; a wide margin only costs a few more exact values.
constexpr double kRoundingSlack = 1e-9;

// A float sum of n products, in any order and with or without fused
// multiply-adds, is off by at most gamma(n) * sum |a_c b_c| <= gamma(n) |a| |b|,
// gamma(m) = m u / (1 - m u): one rounding per addition, plus the tail's
// rounded products and what underflow may take once the norm product is past
// kFloatDotMinNormProduct (one more rounding each, hence n + 3).
double dot_error_factor(std::size_t n) {
    const double mu = (static_cast<double>(n) + 3.0) * 0x1p-24;
    return mu < 0.5 ? mu / (1.0 - mu) * (1.0 + kRoundingSlack) : kInfinity;
}

// The highest score the pair can have given its float dot product; +inf when
// that dot product cannot be trusted at all (saturated, or rows so small
// that it may have underflowed).
double upper_score(double dot, const RowTerms& a, const RowTerms& b, double norm_a, double norm_b, double factor) {
    if (!(std::fabs(dot) <= kMaxFiniteFloat)) return kInfinity;
    const double norms = norm_a * norm_b;
    if (norms != 0.0 && norms < kFloatDotMinNormProduct) return kInfinity;
    const double scales = a.scale * b.scale;
    const double slack =
        kRoundingSlack * (scales * (std::fabs(dot) + std::fabs(a.centre * b.centre)) + a.offset + b.offset);
    return score_from_dot(dot, a, b) + scales * factor * norms + slack;
}

// The lowest score whose value could still enter a list whose worst kept
// value is `floor`: a pair scoring below it has a value below the float just
// under the floor, so narrowed it stays below the floor, ties included.
double score_threshold(Metric metric, float floor) {
    if (floor == -std::numeric_limits<float>::infinity()) return -kInfinity;
    return score_from_value(metric, std::nextafter(floor, -std::numeric_limits<float>::infinity()));
}

// Values pair (i, j) exactly and offers it to both rows.
void settle(const PairSweepContext& ctx, std::size_t i, std::size_t j) {
    const StoredRow a = stored_row(ctx, i);
    const StoredRow b = stored_row(ctx, j);
    const auto value = static_cast<float>(sparse_exact_value(ctx.metric, a.idx, a.vals, a.n, ctx.terms[i], b.idx,
                                                             b.vals, b.n, ctx.terms[j], ctx.dim));
    ctx.lists[i].offer({value, static_cast<int32_t>(j)});
    ctx.lists[j].offer({value, static_cast<int32_t>(i)});
}

double row_threshold(const PairSweepContext& ctx, std::size_t row) {
    return score_threshold(ctx.metric, ctx.lists[row].floor());
}

void sweep_single(const PairSweepContext& ctx, RowRange rows_i, RowRange rows_j, float* dense,
                  const ParallelError* region) {
    for (std::size_t jc = rows_j.begin; jc < rows_j.end;) {
        const std::size_t je = chunk_end(ctx, jc, rows_j.end);
        const std::size_t i_stop = std::min(rows_i.end, je - 1);
        for (std::size_t i = rows_i.begin; i < i_stop; ++i) {
            if (stop_requested(region)) return;
            const StoredRow ri = stored_row(ctx, i);
            for (std::size_t p = 0; p < ri.n; ++p) dense[ri.idx[p]] = ri.vals[p];
            double threshold_i = row_threshold(ctx, i);
            for (std::size_t j = std::max(jc, i + 1); j < je; ++j) {
                const StoredRow rj = stored_row(ctx, j);
                const double dot = sparse_dot(dense, rj.idx, rj.vals, rj.n);
                const double upper = upper_score(dot, ctx.terms[i], ctx.terms[j], ctx.wide_norms[i],
                                                 ctx.wide_norms[j], dot_error_factor(rj.n));
                if (upper >= threshold_i || upper >= row_threshold(ctx, j)) {
                    settle(ctx, i, j);
                    threshold_i = row_threshold(ctx, i);
                }
            }
            for (std::size_t p = 0; p < ri.n; ++p) dense[ri.idx[p]] = 0.0f;
            count_pairs(region, pairs_of_row(i, jc, je));
        }
        jc = je;
    }
}

void sweep_tiled(const PairSweepContext& ctx, RowRange rows_i, RowRange rows_j, float* tile,
                 const ParallelError* region) {
    double thresholds_i[kTileRows];
    float dots[kTileRows];
    for (std::size_t jc = rows_j.begin; jc < rows_j.end;) {
        const std::size_t je = chunk_end(ctx, jc, rows_j.end);
        const std::size_t i_stop = std::min(rows_i.end, je - 1);
        for (std::size_t t0 = rows_i.begin; t0 < i_stop; t0 += kTileRows) {
            if (stop_requested(region)) return;
            const std::size_t width = std::min(kTileRows, i_stop - t0);
            scatter_tile(ctx, tile, t0, width, false);
            for (std::size_t r = 0; r < width; ++r) thresholds_i[r] = row_threshold(ctx, t0 + r);

            for (std::size_t j = std::max(jc, t0 + 1); j < je; ++j) {
                const StoredRow rj = stored_row(ctx, j);
                const RowTerms& terms_j = ctx.terms[j];
                const double norm_j = ctx.wide_norms[j];
                const double factor = dot_error_factor(rj.n);
                double threshold_j = row_threshold(ctx, j);
                interleaved_sparse_dots_avx2(tile, rj.idx, rj.vals, rj.n, dots);
                // Lanes at or above j hold rows that are not below j (or no
                // row at all).
                const std::size_t lanes = std::min(width, j - t0);
                for (std::size_t r = 0; r < lanes; ++r) {
                    const std::size_t i = t0 + r;
                    const double upper = upper_score(dots[r], ctx.terms[i], terms_j, ctx.wide_norms[i], norm_j, factor);
                    if (upper >= thresholds_i[r] || upper >= threshold_j) {
                        settle(ctx, i, j);
                        thresholds_i[r] = row_threshold(ctx, i);
                        threshold_j = row_threshold(ctx, j);
                    }
                }
            }
            scatter_tile(ctx, tile, t0, width, true);
            uint64_t pairs = 0;
            for (std::size_t r = 0; r < width; ++r) pairs += pairs_of_row(t0 + r, jc, je);
            count_pairs(region, pairs);
        }
        jc = je;
    }
}

}  // namespace

MetricRows metric_rows(Metric metric, const int32_t* row_ptr, const float* values, std::size_t n, std::size_t dim,
                       int threads) {
    MetricRows rows;
    rows.terms.resize(n);
    rows.norms.resize(n);
    const auto count = static_cast<std::ptrdiff_t>(n);
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        const float* row = values + row_ptr[i];
        const auto nnz = static_cast<std::size_t>(row_ptr[i + 1] - row_ptr[i]);
        rows.terms[i] = sparse_row_terms(metric, row, nnz, dim);
        double squared = 0.0;
        for (std::size_t p = 0; p < nnz; ++p) squared += static_cast<double>(row[p]) * static_cast<double>(row[p]);
        rows.norms[i] = std::sqrt(squared);
    }
    return rows;
}

void sweep_metric_pairs(const PairSweepContext& ctx, RowRange rows_i, RowRange rows_j, float* scratch,
                        const ParallelError* region) {
    if (ctx.tiled) {
        sweep_tiled(ctx, rows_i, rows_j, scratch, region);
    } else {
        sweep_single(ctx, rows_i, rows_j, scratch, region);
    }
}

}  // namespace trelk::detail
