/*
 * Holds the state of one exact neighbour search and picks the pair body that fits its metric.
 * Construction prepares the row data and one empty list per row, sweeps over blocks of rows then
 * fill those lists in place, and write copies them out once every sweep has finished.
 */
#include "exact/pair_sweep.h"

#include <algorithm>

namespace trelk::detail {

PairSweep::PairSweep(Metric metric, const int32_t* row_ptr, const int32_t* col_idx, const float* values, std::size_t n,
                     std::size_t dim, std::size_t k, int threads, bool tiled)
    // Stored column indices are int32, so no scratch needs more entries than
    // that range holds, whatever the column count says.
    : metric_(metric), matrix_{row_ptr, col_idx, values, std::min<std::size_t>(dim, std::size_t{1} << 31), tiled} {
    // Only the chosen metric's row data is filled; the other member stays empty, so sweep must
    // branch on the same test.
    if (metric == Metric::cosine) {
        cosine_rows_ = cosine_rows(row_ptr, values, n, dim, threads);
    } else {
        metric_rows_ = metric_rows(metric, row_ptr, values, n, dim, threads);
    }
    // With n = 0 the loop below never runs, so n - 1 cannot wrap.
    lists_.reserve(n);
    // A row can never collect more than n - 1 candidates.
    for (std::size_t i = 0; i < n; ++i) lists_.emplace_back(k, std::min(k, n - 1));
}

void PairSweep::sweep(RowRange rows_i, RowRange rows_j, float* scratch, const ParallelError* region) {
    if (metric_ == Metric::cosine) {
        sweep_cosine_pairs(matrix_, cosine_rows_, lists_.data(), rows_i, rows_j, scratch, region);
    } else {
        sweep_metric_pairs(matrix_, metric_rows_, lists_.data(), rows_i, rows_j, scratch, region);
    }
}

void PairSweep::write(KnnGraph& graph, int threads) {
    const std::size_t k = graph.k;
    const auto rows = static_cast<std::ptrdiff_t>(lists_.size());
#pragma omp parallel for num_threads(threads) schedule(static)
    // Each row sorts its own list and writes its own k slots, so the threads need no lock.
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        TopK& list = lists_[r];
        list.sort_best_first();
        const std::size_t base = static_cast<std::size_t>(r) * k;
        // A short list leaves its remaining slots as the caller set them: with k = 10, row 3
        // holding 4 items writes slots 30 to 33 and leaves 34 to 39 untouched.
        for (std::size_t s = 0; s < list.items.size(); ++s) {
            graph.neighbours[base + s] = list.items[s].id;
            graph.similarities[base + s] = list.items[s].similarity;
        }
    }
}

}  // namespace trelk::detail
