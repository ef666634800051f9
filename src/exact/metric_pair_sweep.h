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
};

// The sparse_row_terms and double-precision norms of rows 0 .. n - 1 of a CSR
// matrix of `dim` columns, on `threads` threads.
MetricRows metric_rows(Metric metric, const int32_t* row_ptr, const float* values, std::size_t n, std::size_t dim,
                       int threads);

// sweep_pairs under ctx.metric (not cosine). The float dot product of a pair
// only screens it: its score plus a rigorous bound on the float error is
// compared with the two rows' worst kept values, and a pair that may enter
// either list is valued by sparse_exact_value, which alone is ever offered.
// So every listed value is the pair's double-precision value narrowed once,
// whatever the kernel, tile or order, and the lists hold the k best under
// that value (then lower id) for any thread count or block split.
void sweep_metric_pairs(const PairSweepContext& ctx, RowRange rows_i, RowRange rows_j, float* scratch,
                        const ParallelError* region);

}  // namespace trelk::detail
