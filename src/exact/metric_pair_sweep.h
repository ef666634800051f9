#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/metric.h"
#include "core/top_k.h"
#include "exact/pair_walk.h"
#include "runtime/parallel_error.h"

namespace trelk::detail {

// What the body under a metric other than cosine knows of each row.
struct MetricRows {
    Metric metric = Metric::cosine;
    std::size_t dim = 0;  // the matrix's true column count
    std::vector<RowTerms> terms;
    std::vector<double> norms;
    std::vector<uint8_t> nonnegative;  // no stored entry below zero
    // The lowest score that may still enter each row's list (-inf while it
    // is not full), kept up to date by the sweep as the list changes; like a
    // list, a threshold is only touched by the thread holding its row's block.
    std::vector<double> thresholds;
};

// The sparse_row_terms, double-precision norms and signs of rows 0 .. n - 1 of a CSR
// matrix of `dim` columns, on `threads` threads.
MetricRows metric_rows(Metric metric, const int32_t* row_ptr, const float* values, std::size_t n, std::size_t dim,
                       int threads);

// walk_pairs under rows.metric (not cosine). A pair's score from its float
// dot product comes with a rigorous bound on its error (pair_screen.h); the
// pair is skipped when even score plus bound cannot enter either row's
// list. Otherwise it is valued from a double dot product when that score's
// own bound is within 2^-26 of it, else by sparse_exact_value (close rows far
// from the origin, where the score cancels). So every listed value is within
// one float rounding of the pair's double-precision value and a function of
// the pair alone: the lists hold the k best under it (then lower id) for any
// thread count, block split or kernel level.
void sweep_metric_pairs(const SweepMatrix& m, MetricRows& rows, TopK* lists, RowRange rows_i, RowRange rows_j,
                        float* scratch, const ParallelError* region);

}  // namespace trelk::detail
