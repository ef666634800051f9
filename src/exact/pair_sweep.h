#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/knn_graph.h"
#include "core/metric.h"
#include "core/top_k.h"
#include "exact/cosine_pair_sweep.h"
#include "exact/metric_pair_sweep.h"
#include "exact/pair_walk.h"
#include "runtime/parallel_error.h"
#include "simd/simd_isa.h"

namespace trelk::detail {

// The kernel level's choice of walk: tiles at AVX2, single rows otherwise.
inline bool tiled_walk() { return selected_simd_isa() == SimdIsa::avx2; }

// One exact search over rows 0 .. n - 1 of a CSR matrix of `dim` columns
// (the arrays outlive it): the rows' norms (or terms under a metric other
// than cosine), computed on `threads` threads, and an empty list of the k
// best per row. Each pair is then evaluated the same way whichever blocks
// the caller sweeps it in, so the lists end the same for any split.
class PairSweep {
public:
    PairSweep(Metric metric, const int32_t* row_ptr, const int32_t* col_idx, const float* values, std::size_t n,
              std::size_t dim, std::size_t k, int threads, bool tiled = tiled_walk());

    // Floats of scratch one thread needs, zero-filled before first use.
    std::size_t scratch_floats() const { return sweep_scratch_floats(matrix_); }

    // walk_pairs over rows_i x rows_j with the metric's body. Threads may
    // sweep at once when no two of them hold the same row.
    void sweep(RowRange rows_i, RowRange rows_j, float* scratch, const ParallelError* region);

    // Each row's list, best first, into the n x k slots of `graph` (ids are
    // the rows' numbers here), on `threads` threads.
    void write(KnnGraph& graph, int threads);

private:
    Metric metric_;
    SweepMatrix matrix_;
    std::vector<TopK> lists_;
    CosineRows cosine_rows_;
    MetricRows metric_rows_;
};

}  // namespace trelk::detail
