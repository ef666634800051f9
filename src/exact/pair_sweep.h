#pragma once

#include <cstddef>
#include <cstdint>

#include "core/metric.h"
#include "core/top_k.h"
#include "runtime/parallel_error.h"

namespace trelk::detail {

struct RowRange {
    std::size_t begin;
    std::size_t end;
};

// What the pair phases read, plus the candidate lists they fill. The matrix
// arrays and norms are shared read-only; a list is only ever touched by the
// thread that holds its row's block.
struct PairSweepContext {
    const int32_t* row_ptr;
    const int32_t* col_idx;
    const float* values;
    std::size_t n_cols;
    const float* norms;
    TopK* lists;
    // AVX2 level: rows are scattered eight at a time into one interleaved
    // tile; otherwise one at a time into a plain dense vector.
    bool tiled;
    // Under any metric but cosine, each row's terms, double-precision norm,
    // sign and list threshold (metric_rows; like a list, a threshold is only
    // touched by the thread holding its row's block), and the matrix's true
    // column count; `norms` is then unused.
    Metric metric = Metric::cosine;
    const RowTerms* terms = nullptr;
    const double* wide_norms = nullptr;
    const uint8_t* nonnegative = nullptr;
    std::size_t dim = 0;
    double* thresholds = nullptr;
};

// Floats of scratch one thread needs, zero-filled before first use.
std::size_t sweep_scratch_floats(std::size_t n_cols, bool tiled);

// Compares every pair (i, j) with i in `rows_i`, j in `rows_j` and i < j
// exactly once: row i is the one scattered, the dot product runs over row j's
// stored entries, and the one value is offered to both rows. Leaves
// `scratch` zero-filled again, also when it stops early on a cancel (the
// candidate lists are then incomplete and the caller discards them).
// `region`, when given, is the enclosing region's error capture: the sweep
// stops between scattered rows (or tiles) once it is set (a cancel or another
// thread's failure) and counts compared pairs towards the call's progress.
void sweep_pairs(const PairSweepContext& ctx, RowRange rows_i, RowRange rows_j, float* scratch,
                 const ParallelError* region);

}  // namespace trelk::detail
