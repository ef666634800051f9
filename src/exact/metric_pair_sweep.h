#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/metric.h"
#include "exact/pair_sweep.h"

namespace trelk::detail {

// What the sweep under a metric other than cosine knows of each row.
struct MetricRows {
    std::vector<RowTerms> terms;
    std::vector<double> norms;
    std::vector<uint8_t> nonnegative;  // no stored entry below zero
    // The lowest score that may still enter each row's list (-inf while it
    // is not full), kept up to date by the sweep as the list changes.
    std::vector<double> thresholds;
};

// The sparse_row_terms, double-precision norms and signs of rows 0 .. n - 1 of a CSR
// matrix of `dim` columns, on `threads` threads.
MetricRows metric_rows(Metric metric, const int32_t* row_ptr, const float* values, std::size_t n, std::size_t dim,
                       int threads);

// What the sweep knows of each row before it starts: the float norms the
// cosine sweep divides by, or MetricRows under any other metric.
struct SweepRows {
    std::vector<float> cosine_norms;
    MetricRows metric;
};

// The SweepRows of rows 0 .. n - 1 of a CSR matrix of `dim` columns, on
// `threads` threads.
SweepRows sweep_rows(Metric metric, const int32_t* row_ptr, const float* values, std::size_t n, std::size_t dim,
                     int threads);

// The context of a sweep over those rows (`rows` outlives it and holds the
// thresholds the sweep updates), at the kernel level `tiled` picks.
PairSweepContext sweep_context(Metric metric, SweepRows& rows, const int32_t* row_ptr, const int32_t* col_idx,
                               const float* values, std::size_t dim, bool tiled, TopK* lists);

// sweep_pairs under ctx.metric (not cosine). A pair's score from its float
// dot product comes with a rigorous bound on its error (pair_screen.h); the
// pair is skipped when even score plus bound cannot enter either row's
// list. Otherwise it is valued from a double dot product when that score's
// own bound is within 2^-26 of it, else by sparse_exact_value (close rows far
// from the origin, where the score cancels). So every listed value is within
// one float rounding of the pair's double-precision value and a function of
// the pair alone: the lists hold the k best under it (then lower id) for any
// thread count, block split or kernel level.
void sweep_metric_pairs(const PairSweepContext& ctx, RowRange rows_i, RowRange rows_j, float* scratch,
                        const ParallelError* region);

}  // namespace trelk::detail
