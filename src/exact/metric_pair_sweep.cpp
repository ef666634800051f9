#include "exact/metric_pair_sweep.h"

#include <cmath>
#include <limits>

#include "core/float_limits.h"
#include "exact/interleaved_dots.h"
#include "exact/pair_screen.h"
#include "simd/dot_kernels.h"

namespace trelk::detail {

DotError dot_error(std::size_t n) {
    const double depth = static_cast<double>(n / 8 + 12);
    const double du = depth * 0x1p-24;
    if (!(du < 0.25)) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        return {inf, inf, inf};
    }
    const double gamma = du / (1.0 - du) * (1.0 + kRoundingSlack);
    return {gamma, depth * 0x1p-148, 1.0 + 2.0 * gamma};
}

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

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
        nonnegative ? std::fmin((std::fabs(dot) + error.absolute) * error.inflate, norm_a * norm_b) : norm_a * norm_b;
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

// The body under a metric other than cosine: screens each pair, settles
// those that may enter a list.
class MetricPairs {
public:
    MetricPairs(const SweepMatrix& m, MetricRows& rows, TopK* lists) : m_(m), rows_(rows), lists_(lists) {}

    void pair(std::size_t i, std::size_t j, const float* dense, const StoredRow& rj) {
        const double dot = sparse_dot(dense, rj.idx, rj.vals, rj.n);
        const ScreenedScore screened =
            screened_score(dot, rows_.terms[i], rows_.terms[j], rows_.norms[i], rows_.norms[j],
                           rows_.nonnegative[i] && rows_.nonnegative[j], dot_error(rj.n));
        const double upper = screened.score + screened.error;
        // Not "upper >= threshold": a bound that is not a number bounds nothing.
        if (!(upper < rows_.thresholds[i] && upper < rows_.thresholds[j])) settle(i, j, dense, 1);
    }

    void begin_tile(std::size_t t0, std::size_t width) {
        for (std::size_t r = 0; r < kTileRows; ++r) {
            // A lane past the tile's width reaches no threshold of its own.
            const ScreenRow row = r < width ? screen_row(t0 + r) : ScreenRow{0.0, 0.0, 0.0, 0.0, 0.0, kInfinity};
            screen_.scale[r] = row.scale;
            screen_.centre[r] = row.centre;
            screen_.offset[r] = row.offset;
            screen_.norm[r] = row.norm;
            screen_.nonnegative[r] = row.nonnegative;
            screen_.threshold[r] = row.threshold;
        }
    }

    void tile_row(const float* tile, std::size_t t0, std::size_t width, std::size_t j, const StoredRow& rj,
                  std::size_t lanes) {
        uint32_t mask =
            interleaved_screen_avx2(tile, rj.idx, rj.vals, rj.n, screen_, screen_row(j), dot_error(rj.n), dots_) &
            ((1u << lanes) - 1u);
        // Almost always empty once the lists are full.
        while (mask != 0) {
            const auto r = static_cast<std::size_t>(__builtin_ctz(mask));
            mask &= mask - 1;
            settle(t0 + r, j, tile + r, kTileRows);
            screen_.threshold[r] = rows_.thresholds[t0 + r];
            if (j - t0 < width) screen_.threshold[j - t0] = rows_.thresholds[j];
        }
    }

private:
    ScreenRow screen_row(std::size_t row) const {
        const RowTerms& t = rows_.terms[row];
        return {
            t.scale, t.centre, t.offset, rows_.norms[row], rows_.nonnegative[row] ? 1.0 : 0.0, rows_.thresholds[row]};
    }

    // Values pair (i, j), row i scattered in `scattered`, offers it to both
    // rows and brings the two rows' thresholds up to date. The score from the
    // double dot product is used when a rigorous bound on its error (the sums
    // of the dot product and of the row terms, each of at most n + 16
    // roundings of 2^-53) is within kWellConditioned of it, which is almost
    // every pair; otherwise (close rows far from the origin, where the score
    // cancels, or a similarity near zero) sparse_exact_value values the pair
    // term by term. Either way the value is a function of the pair alone,
    // whatever the order, tile, block or kernel level it is met in.
    void settle(std::size_t i, std::size_t j, const float* scattered, std::size_t stride) {
        const StoredRow a = stored_row(m_, i);
        const StoredRow b = stored_row(m_, j);
        const RowTerms& ta = rows_.terms[i];
        const RowTerms& tb = rows_.terms[j];
        const double dot = scattered_dot_double(scattered, stride, b);
        const double score = score_from_dot(dot, ta, tb);
        const double scales = ta.scale * tb.scale;
        const double roundings = static_cast<double>(a.n + b.n + 16) * 0x1p-53;
        const double error =
            roundings *
            (scales * (rows_.norms[i] * rows_.norms[j] + std::fabs(dot) + std::fabs(ta.centre * tb.centre)) +
             ta.offset + tb.offset);
        const double value =
            error <= kWellConditioned * std::fabs(score)
                ? value_from_score(rows_.metric, score)
                : sparse_exact_value(rows_.metric, a.idx, a.vals, a.n, ta, b.idx, b.vals, b.n, tb, rows_.dim);
        const auto narrowed = static_cast<float>(value);
        lists_[i].offer({narrowed, static_cast<int32_t>(j)});
        lists_[j].offer({narrowed, static_cast<int32_t>(i)});
        rows_.thresholds[i] = score_threshold(rows_.metric, lists_[i].floor());
        rows_.thresholds[j] = score_threshold(rows_.metric, lists_[j].floor());
    }

    const SweepMatrix& m_;
    MetricRows& rows_;
    TopK* lists_;
    ScreenTile screen_{};
    float dots_[kTileRows];
};

}  // namespace

MetricRows metric_rows(Metric metric, const int32_t* row_ptr, const float* values, std::size_t n, std::size_t dim,
                       int threads) {
    MetricRows rows;
    rows.metric = metric;
    rows.dim = dim;
    rows.terms.resize(n);
    rows.norms.resize(n);
    rows.nonnegative.resize(n);
    rows.thresholds.assign(n, -kInfinity);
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

void sweep_metric_pairs(const SweepMatrix& m, MetricRows& rows, TopK* lists, RowRange rows_i, RowRange rows_j,
                        float* scratch, const ParallelError* region) {
    MetricPairs body(m, rows, lists);
    walk_pairs(m, rows_i, rows_j, scratch, region, body);
}

}  // namespace trelk::detail
