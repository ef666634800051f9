#include "exact/cosine_pair_sweep.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "core/float_limits.h"
#include "exact/interleaved_dots.h"
#include "simd/dot_kernels.h"

namespace trelk::detail {

namespace {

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

class CosinePairs {
public:
    CosinePairs(const float* norms, TopK* lists) : norms_(norms), lists_(lists) {}

    void pair(std::size_t i, std::size_t j, const float* dense, const StoredRow& rj) {
        const double dot = sparse_dot(dense, rj.idx, rj.vals, rj.n, norms_[i], norms_[j]);
        const float similarity = cosine_from_dot(dot, norms_[i], norms_[j]);
        lists_[i].offer({similarity, static_cast<int32_t>(j)});
        lists_[j].offer({similarity, static_cast<int32_t>(i)});
    }

    void begin_tile(std::size_t t0, std::size_t width) {
        for (std::size_t r = 0; r < kTileRows; ++r) {
            norms_i_[r] = r < width ? norms_[t0 + r] : 0.0f;
            floors_i_[r] = r < width ? lists_[t0 + r].floor() : 0.0f;
        }
    }

    void tile_row(const float* tile, std::size_t t0, std::size_t /*width*/, std::size_t j, const StoredRow& rj,
                  std::size_t lanes) {
        TopK& list_j = lists_[j];
        const float norm_j = norms_[j];
        uint32_t mask = interleaved_similarities_avx2(tile, rj.idx, rj.vals, rj.n, norms_i_, norm_j, floors_i_,
                                                      list_j.floor(), dots_, sims_) &
                        ((1u << lanes) - 1u);
        // Almost always empty once the lists are full: only lanes that may
        // enter one of the two lists are looked at.
        while (mask != 0) {
            const auto r = static_cast<std::size_t>(__builtin_ctz(mask));
            mask &= mask - 1;
            const std::size_t i = t0 + r;
            float s = sims_[r];
            if (!(std::fabs(dots_[r]) <= kMaxFiniteFloat) || float_dot_may_underflow(norms_[i], norm_j)) {
                s = cosine_from_dot(tile_dot_scalar(tile, r, rj), norms_[i], norm_j);
            }
            if (s >= floors_i_[r]) {
                lists_[i].offer({s, static_cast<int32_t>(j)});
                floors_i_[r] = lists_[i].floor();
            }
            if (s >= list_j.floor()) list_j.offer({s, static_cast<int32_t>(i)});
        }
    }

private:
    const float* norms_;
    TopK* lists_;
    // The tile's rows: their norms and list floors, and one row j's dot
    // products and cosines with them.
    float norms_i_[kTileRows];
    float floors_i_[kTileRows];
    float dots_[kTileRows];
    float sims_[kTileRows];
};

}  // namespace

std::vector<float> cosine_row_norms(const int32_t* row_ptr, const float* values, std::size_t n, int threads) {
    std::vector<float> norms(n);
    const auto count = static_cast<std::ptrdiff_t>(n);
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        norms[i] = row_norm(values + row_ptr[i], static_cast<std::size_t>(row_ptr[i + 1] - row_ptr[i]));
    }
    return norms;
}

void sweep_cosine_pairs(const SweepMatrix& m, const float* norms, TopK* lists, RowRange rows_i, RowRange rows_j,
                        float* scratch, const ParallelError* region) {
    CosinePairs body(norms, lists);
    walk_pairs(m, rows_i, rows_j, scratch, region, body);
}

}  // namespace trelk::detail
