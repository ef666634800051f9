#include "exact/pair_sweep.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "core/float_limits.h"
#include "exact/interleaved_dots.h"
#include "exact/metric_pair_sweep.h"
#include "exact/sweep_rows.h"
#include "simd/dot_kernels.h"

namespace trelk::detail {

namespace {

void offer_pair(const PairSweepContext& ctx, std::size_t i, std::size_t j, float similarity) {
    ctx.lists[i].offer({similarity, static_cast<int32_t>(j)});
    ctx.lists[j].offer({similarity, static_cast<int32_t>(i)});
}

// ---- one row at a time (every level but AVX2) ------------------------------

void sweep_single(const PairSweepContext& ctx, RowRange rows_i, RowRange rows_j, float* dense,
                  const ParallelError* region) {
    for (std::size_t jc = rows_j.begin; jc < rows_j.end;) {
        const std::size_t je = chunk_end(ctx, jc, rows_j.end);
        const std::size_t i_stop = std::min(rows_i.end, je - 1);
        for (std::size_t i = rows_i.begin; i < i_stop; ++i) {
            if (stop_requested(region)) return;
            const StoredRow ri = stored_row(ctx, i);
            for (std::size_t p = 0; p < ri.n; ++p) dense[ri.idx[p]] = ri.vals[p];
            for (std::size_t j = std::max(jc, i + 1); j < je; ++j) {
                const StoredRow rj = stored_row(ctx, j);
                const double dot = sparse_dot(dense, rj.idx, rj.vals, rj.n, ctx.norms[i], ctx.norms[j]);
                offer_pair(ctx, i, j, cosine_from_dot(dot, ctx.norms[i], ctx.norms[j]));
            }
            for (std::size_t p = 0; p < ri.n; ++p) dense[ri.idx[p]] = 0.0f;
            count_pairs(region, pairs_of_row(i, jc, je));
        }
        jc = je;
    }
}

// ---- eight rows at a time (AVX2) ---------------------------------------------

// The double-precision sum that sparse_dot falls back to when the float
// accumulator saturated or may have underflowed, for tile row `lane`.
// The buffers live as long as the thread: a matrix of tiny rows takes this
// path for every pair.
double tile_dot_scalar(const float* tile, std::size_t lane, const StoredRow& row) {
    thread_local std::vector<float> dense;
    thread_local std::vector<int32_t> position;
    dense.resize(row.n);
    if (position.size() < row.n) {
        const std::size_t had = position.size();
        position.resize(row.n);
        std::iota(position.begin() + static_cast<std::ptrdiff_t>(had), position.end(), static_cast<int32_t>(had));
    }
    for (std::size_t p = 0; p < row.n; ++p) {
        dense[p] = tile[static_cast<std::size_t>(row.idx[p]) * kTileRows + lane];
    }
    return sparse_dot_scalar(dense.data(), position.data(), row.vals, row.n);
}

void sweep_tiled(const PairSweepContext& ctx, RowRange rows_i, RowRange rows_j, float* tile,
                 const ParallelError* region) {
    float norms_i[kTileRows];
    float floors_i[kTileRows];
    float dots[kTileRows];
    float sims[kTileRows];
    for (std::size_t jc = rows_j.begin; jc < rows_j.end;) {
        const std::size_t je = chunk_end(ctx, jc, rows_j.end);
        const std::size_t i_stop = std::min(rows_i.end, je - 1);
        for (std::size_t t0 = rows_i.begin; t0 < i_stop; t0 += kTileRows) {
            if (stop_requested(region)) return;
            const std::size_t width = std::min(kTileRows, i_stop - t0);
            scatter_tile(ctx, tile, t0, width, false);
            for (std::size_t r = 0; r < kTileRows; ++r) {
                norms_i[r] = r < width ? ctx.norms[t0 + r] : 0.0f;
                floors_i[r] = r < width ? ctx.lists[t0 + r].floor() : 0.0f;
            }

            for (std::size_t j = std::max(jc, t0 + 1); j < je; ++j) {
                const StoredRow rj = stored_row(ctx, j);
                TopK& list_j = ctx.lists[j];
                const float norm_j = ctx.norms[j];
                // Lanes at or above j hold rows that are not below j (or no
                // row at all).
                const std::size_t lanes = std::min(width, j - t0);
                uint32_t mask = interleaved_similarities_avx2(tile, rj.idx, rj.vals, rj.n, norms_i, norm_j, floors_i,
                                                              list_j.floor(), dots, sims) &
                                ((1u << lanes) - 1u);
                // Almost always empty once the lists are full: only lanes
                // that may enter one of the two lists are looked at.
                while (mask != 0) {
                    const auto r = static_cast<std::size_t>(__builtin_ctz(mask));
                    mask &= mask - 1;
                    const std::size_t i = t0 + r;
                    float s = sims[r];
                    if (!(std::fabs(dots[r]) <= kMaxFiniteFloat) || float_dot_may_underflow(ctx.norms[i], norm_j)) {
                        s = cosine_from_dot(tile_dot_scalar(tile, r, rj), ctx.norms[i], norm_j);
                    }
                    if (s >= floors_i[r]) {
                        ctx.lists[i].offer({s, static_cast<int32_t>(j)});
                        floors_i[r] = ctx.lists[i].floor();
                    }
                    if (s >= list_j.floor()) list_j.offer({s, static_cast<int32_t>(i)});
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

std::size_t sweep_scratch_floats(std::size_t n_cols, bool tiled) { return tiled ? n_cols * kTileRows : n_cols; }

void sweep_pairs(const PairSweepContext& ctx, RowRange rows_i, RowRange rows_j, float* scratch,
                 const ParallelError* region) {
    if (ctx.metric != Metric::cosine) {
        sweep_metric_pairs(ctx, rows_i, rows_j, scratch, region);
    } else if (ctx.tiled) {
        sweep_tiled(ctx, rows_i, rows_j, scratch, region);
    } else {
        sweep_single(ctx, rows_i, rows_j, scratch, region);
    }
}

}  // namespace trelk::detail
