#include "exact/cosine_pair_sweep.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "core/float_limits.h"
#include "core/metric.h"
#include "exact/interleaved_dots.h"
#include "exact/pair_screen.h"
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

// How far a cosine from the float kernels may be from the pair's cosine when
// its dot product runs over n stored entries: the sum's rounding (DotError,
// relative to |a| |b|, which bounds sum |a_c b_c|; its absolute part relative
// to the smallest norm product the float kernels are trusted with) and the
// narrowing of the two norms and of the quotient, twice over to spare.
double cosine_error(std::size_t n) {
    const DotError e = dot_error(n);
    return 2.0 * (e.gamma + e.absolute / kFloatDotMinNormProduct + 4.0 * 0x1p-24);
}

// A pair is valued in double when its float distance 1 - cosine is within
// this many times the float cosine's error: that distance is then known to
// fewer than five bits, too few to rank neighbours by.
constexpr double kNearParallel = 32.0;

// The largest float not above x.
float float_at_or_below(double x) {
    const auto f = static_cast<float>(x);
    return static_cast<double>(f) > x ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
}

class CosinePairs {
public:
    CosinePairs(CosineRows& rows, TopK* lists)
        : norms_(rows.norms.data()), scales_(rows.scales.data()), floors_(rows.screen_floors.data()), lists_(lists),
          widest_error_(rows.widest_error),
          near_parallel_(float_at_or_below(1.0 - (kNearParallel + 2.0) * rows.widest_error)) {}

    void pair(std::size_t i, std::size_t j, const float* dense, const StoredRow& rj) {
        const double dot = sparse_dot(dense, rj.idx, rj.vals, rj.n, norms_[i], norms_[j]);
        const float similarity = valued(cosine_from_dot(dot, norms_[i], norms_[j]), i, j, dense, 0, 1, rj);
        lists_[i].offer({similarity, static_cast<int32_t>(j)});
        lists_[j].offer({similarity, static_cast<int32_t>(i)});
    }

    void begin_tile(std::size_t t0, std::size_t width) {
        for (std::size_t r = 0; r < kTileRows; ++r) {
            norms_i_[r] = r < width ? norms_[t0 + r] : 0.0f;
            floors_i_[r] = r < width ? floors_[t0 + r] : 0.0f;
        }
    }

    void tile_row(const float* tile, std::size_t t0, std::size_t /*width*/, std::size_t j, const StoredRow& rj,
                  std::size_t lanes) {
        TopK& list_j = lists_[j];
        const float norm_j = norms_[j];
        uint32_t mask = interleaved_similarities_avx2(tile, rj.idx, rj.vals, rj.n, norms_i_, norm_j, floors_i_,
                                                      floors_[j], dots_, sims_) &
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
            s = valued(s, i, j, tile, r, kTileRows, rj);
            if (s >= floors_i_[r]) {
                lists_[i].offer({s, static_cast<int32_t>(j)});
                floors_i_[r] = floors_[i] = screen_floor(lists_[i]);
            }
            if (s >= list_j.floor()) {
                list_j.offer({s, static_cast<int32_t>(i)});
                floors_[j] = screen_floor(list_j);
            }
        }
    }

private:
    // The similarity pair (i, j) of float cosine s is listed with: s itself,
    // or, for a pair near parallel, its cosine from the double dot product of
    // the scattered row i (lane `lane` of `scattered`) with row j and the
    // rows' double scales, narrowed once. The lane is added only when read:
    // a matrix without columns scatters into no buffer at all.
    float valued(float s, std::size_t i, std::size_t j, const float* scattered, std::size_t lane, std::size_t stride,
                 const StoredRow& rj) const {
        if (s < near_parallel_ || 1.0 - s > kNearParallel * cosine_error(rj.n)) return s;
        const double score = score_from_dot(scattered_dot_double(scattered + lane, stride, rj), RowTerms{scales_[i]},
                                            RowTerms{scales_[j]});
        return static_cast<float>(value_from_score(Metric::cosine, score));
    }

    // The float the kernel screens a list with: no pair that may enter the
    // list has a float cosine below it. Below near_parallel_ every listed
    // similarity is a float cosine and the list's floor is exact; above it a
    // pair valued in double may list above its float cosine by its error.
    float screen_floor(const TopK& list) const {
        const float floor = list.floor();
        return floor < near_parallel_ ? floor : float_at_or_below(floor - widest_error_);
    }

    const float* norms_;
    const double* scales_;
    float* floors_;
    TopK* lists_;
    double widest_error_;
    // At or below the lowest float cosine a pair valued in double can have,
    // less the error that double value can differ from it by.
    float near_parallel_;
    // The tile's rows: their norms and list floors, and one row j's dot
    // products and cosines with them.
    float norms_i_[kTileRows];
    float floors_i_[kTileRows];
    float dots_[kTileRows];
    float sims_[kTileRows];
};

}  // namespace

CosineRows cosine_rows(const int32_t* row_ptr, const float* values, std::size_t n, std::size_t dim, int threads) {
    CosineRows rows;
    rows.norms.resize(n);
    rows.scales.resize(n);
    rows.screen_floors.assign(n, -std::numeric_limits<float>::infinity());
    std::size_t widest = 0;
    const auto count = static_cast<std::ptrdiff_t>(n);
#pragma omp parallel for num_threads(threads) schedule(static) reduction(max : widest)
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        const float* row = values + row_ptr[i];
        const auto nnz = static_cast<std::size_t>(row_ptr[i + 1] - row_ptr[i]);
        rows.norms[i] = row_norm(row, nnz);
        rows.scales[i] = sparse_row_terms(Metric::cosine, row, nnz, dim).scale;
        widest = std::max(widest, nnz);
    }
    rows.widest_error = cosine_error(widest);
    return rows;
}

void sweep_cosine_pairs(const SweepMatrix& m, CosineRows& rows, TopK* lists, RowRange rows_i, RowRange rows_j,
                        float* scratch, const ParallelError* region) {
    CosinePairs body(rows, lists);
    walk_pairs(m, rows_i, rows_j, scratch, region, body);
}

}  // namespace trelk::detail
