#pragma once

#include <cstddef>
#include <cstdint>

#include "exact/interleaved_dots.h"

// What the sweep under a metric other than cosine screens a pair with: its
// score from the float dot product, plus a rigorous bound on that score's
// error, against the two rows' thresholds. Plain data only, so that the AVX2
// kernel can include it without compiling any shared inline function.
namespace trelk::detail {

// A score known this closely (relative to itself) narrows to within one
// float rounding of the true value's float, as if valued exactly.
inline constexpr double kWellConditioned = 0x1p-26;

// Covers the double-precision arithmetic around the float dot product (row
// terms, norms, the score itself), whose relative error is orders of
// magnitude below this; a wide margin only costs a few more exact values.
inline constexpr double kRoundingSlack = 1e-9;

// The float dot product of a stored row of n entries with a scattered row
// takes each product through at most n / 8 + 12 roundings, however the
// kernels split the sum: a chain of fused multiply-adds per accumulator
// lane, the tree joining the lanes, and the tail (the double sums of the
// single-row path are far more accurate still). Each rounding is off by at
// most u of its result, or by 2^-150 below the normal range, so
//     |dot_f - dot| <= gamma(D) * sum |a_c b_c| + D * 2^-149,
// gamma(D) = D u / (1 - D u), D the rounding depth.
struct DotError {
    double gamma;
    double absolute;
    double inflate;  // at least 1 / (1 - gamma)
};

// The DotError of a dot product over a stored row of n entries (every bound
// +inf when n is so large that the depth's rounding reaches a quarter).
DotError dot_error(std::size_t n);

// One row's part in the screen: its terms (core/metric RowTerms), its norm,
// whether it stores no negative entry (1) or does (0), and the lowest score
// that may still enter its list.
struct ScreenRow {
    double scale;
    double centre;
    double offset;
    double norm;
    double nonnegative;
    double threshold;
};

// The same for the eight rows of a tile, one array per quantity.
struct ScreenTile {
    alignas(32) double scale[kTileRows];
    alignas(32) double centre[kTileRows];
    alignas(32) double offset[kTileRows];
    alignas(32) double norm[kTileRows];
    alignas(32) double nonnegative[kTileRows];
    alignas(32) double threshold[kTileRows];
};

// The dot products of interleaved_sparse_dots_avx2 (written to `dots`), each
// screened against tile row r and the stored row j as screened_score does
// it: bit r of the result is set when the pair's score plus its error bound
// reaches either row's threshold, or when the dot product saturated.
uint32_t interleaved_screen_avx2(const float* tile, const int32_t* idx, const float* vals, std::size_t n,
                                 const ScreenTile& rows_i, const ScreenRow& row_j, const DotError& error, float* dots);

}  // namespace trelk::detail
