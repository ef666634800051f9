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

// A score known this closely (relative to itself) narrows to within one
// float rounding of the true value's float, as if valued exactly.
constexpr double kWellConditioned = 0x1p-26;

// Covers the double-precision arithmetic around the float dot product (row
// terms, norms, the score itself), whose relative error is orders of
// magnitude below this; a wide margin only costs a few more exact values.
constexpr double kRoundingSlack = 1e-9;

// The float dot product of a stored row of n entries with a scattered row
// takes each product through at most n / 8 + 12 roundings, however the
// kernels split the sum: a chain of fused multiply-adds per accumulator
// lane, the tree joining the lanes, and the tail (the double sums of the
// single-row path are far more accurate still). Each rounding is off by at
// most u of its result, or by 2^-150 below the normal range, so
//     |dot_f - dot| <= gamma(D) * sum |a_c b_c| + D * 2^-149,
// gamma(D) = D u / (1 - D u), D the rounding depth.
struct DotError {
    double gamma;
    double absolute;
};

DotError dot_error(std::size_t n) {
    const double depth = static_cast<double>(n / 8 + 12);
    const double du = depth * 0x1p-24;
    if (!(du < 0.5)) return {kInfinity, kInfinity};
    return {du / (1.0 - du) * (1.0 + kRoundingSlack), depth * 0x1p-148};
}

// A pair's score from its float dot product, and a bound on how far that is
// from its true score (+inf when the dot product cannot be trusted at all:
// saturated). sum |a_c b_c| is at most |a| |b|, and for two rows without
// negative entries it is the dot product itself, which the float one bounds
// far more tightly.
struct ScreenedScore {
    double score;
    double error;
};

ScreenedScore screened_score(double dot, const RowTerms& a, const RowTerms& b, double norm_a, double norm_b,
                             bool nonnegative, const DotError& error) {
    if (!(std::fabs(dot) <= kMaxFiniteFloat)) return {0.0, kInfinity};
    const double magnitude =
        nonnegative ? std::fmin((std::fabs(dot) + error.absolute) / (1.0 - error.gamma), norm_a * norm_b)
                    : norm_a * norm_b;
    const double scales = a.scale * b.scale;
    const double slack =
        kRoundingSlack * (scales * (std::fabs(dot) + std::fabs(a.centre * b.centre)) + a.offset + b.offset);
    const double score = score_from_dot(dot, a, b);
    const double bound = scales * (error.gamma * magnitude + error.absolute) + slack;
    // settle may value the pair from a double score up to 2^-26 of itself
    // above the true one: the screen must not skip what that would admit.
    return {score, bound + 2.0 * kWellConditioned * (std::fabs(score) + bound)};
}

// The lowest score whose value could still enter a list whose worst kept
// value is `floor`: a pair scoring below it has a value below the float just
// under the floor, so narrowed it stays below the floor, ties included.
double score_threshold(Metric metric, float floor) {
    if (floor == -std::numeric_limits<float>::infinity()) return -kInfinity;
    return score_from_value(metric, std::nextafter(floor, -std::numeric_limits<float>::infinity()));
}

// The dot product of the scattered row (its value at column c at
// scattered[c * stride]) with a stored row, in double: every product of two
// floats is exact, and four partial sums in a fixed order keep the result a
// function of the two rows alone, whichever path scattered the row.
double scattered_dot_double(const float* scattered, std::size_t stride, const StoredRow& row) {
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

// Values pair (i, j), row i scattered in `scattered`, and offers it to both
// rows. The score from the double dot product is used when a rigorous bound
// on its error (the sums of the dot product and of the row terms, each of
// at most n + 16 roundings of 2^-53) is within kWellConditioned of it, which
// is almost every pair; otherwise (close rows far from the origin, where the
// score cancels, or a similarity near zero) sparse_exact_value values the
// pair term by term. Either way the value is a function of the pair alone,
// whatever the order, tile, block or kernel level it is met in.
void settle(const PairSweepContext& ctx, std::size_t i, std::size_t j, const float* scattered, std::size_t stride) {
    const StoredRow a = stored_row(ctx, i);
    const StoredRow b = stored_row(ctx, j);
    const RowTerms& ta = ctx.terms[i];
    const RowTerms& tb = ctx.terms[j];
    const double dot = scattered_dot_double(scattered, stride, b);
    const double score = score_from_dot(dot, ta, tb);
    const double scales = ta.scale * tb.scale;
    const double roundings = static_cast<double>(a.n + b.n + 16) * 0x1p-53;
    const double error = roundings * (scales * (ctx.wide_norms[i] * ctx.wide_norms[j] + std::fabs(dot) +
                                                std::fabs(ta.centre * tb.centre)) +
                                      ta.offset + tb.offset);
    const double value =
        error <= kWellConditioned * std::fabs(score)
            ? value_from_score(ctx.metric, score)
            : sparse_exact_value(ctx.metric, a.idx, a.vals, a.n, ta, b.idx, b.vals, b.n, tb, ctx.dim);
    const auto narrowed = static_cast<float>(value);
    ctx.lists[i].offer({narrowed, static_cast<int32_t>(j)});
    ctx.lists[j].offer({narrowed, static_cast<int32_t>(i)});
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
                const ScreenedScore screened =
                    screened_score(dot, ctx.terms[i], ctx.terms[j], ctx.wide_norms[i], ctx.wide_norms[j],
                                   ctx.nonnegative[i] && ctx.nonnegative[j], dot_error(rj.n));
                const double upper = screened.score + screened.error;
                if (upper >= threshold_i || upper >= row_threshold(ctx, j)) {
                    settle(ctx, i, j, dense, 1);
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
                const DotError error = dot_error(rj.n);
                const bool nonnegative_j = ctx.nonnegative[j];
                double threshold_j = row_threshold(ctx, j);
                interleaved_sparse_dots_avx2(tile, rj.idx, rj.vals, rj.n, dots);
                // Lanes at or above j hold rows that are not below j (or no
                // row at all).
                const std::size_t lanes = std::min(width, j - t0);
                for (std::size_t r = 0; r < lanes; ++r) {
                    const std::size_t i = t0 + r;
                    const ScreenedScore screened = screened_score(dots[r], ctx.terms[i], terms_j, ctx.wide_norms[i],
                                                                  norm_j, nonnegative_j && ctx.nonnegative[i], error);
                    const double upper = screened.score + screened.error;
                    if (upper >= thresholds_i[r] || upper >= threshold_j) {
                        settle(ctx, i, j, tile + r, kTileRows);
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
    rows.nonnegative.resize(n);
    const auto count = static_cast<std::ptrdiff_t>(n);
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        const float* row = values + row_ptr[i];
        const auto nnz = static_cast<std::size_t>(row_ptr[i + 1] - row_ptr[i]);
        rows.terms[i] = sparse_row_terms(metric, row, nnz, dim);
        double squared = 0.0;
        bool nonnegative = true;
        for (std::size_t p = 0; p < nnz; ++p) {
            squared += static_cast<double>(row[p]) * static_cast<double>(row[p]);
            nonnegative = nonnegative && row[p] >= 0.0f;
        }
        rows.norms[i] = std::sqrt(squared);
        rows.nonnegative[i] = nonnegative;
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
