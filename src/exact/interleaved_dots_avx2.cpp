// Built with -mavx2 -mfma, so only intrinsics are used here: an out-of-line
// copy of a library inline function compiled in this file could be picked by
// the linker for baseline callers.
//
// Each lane runs exactly the operation sequence of sparse_dot_avx2 for its
// own row: lane l of that kernel's accumulator becomes accumulator l here,
// holding that lane for all eight tile rows at once. The cosine is formed as
// cosine_from_dot forms it: a double quotient of the widened dot product by
// the exact double product of the norms, narrowed once to float.

#include <immintrin.h>

#include "core/float_limits.h"
#include "exact/interleaved_dots.h"
#include "exact/pair_screen.h"
#include "simd/dot_kernels.h"

namespace trelk::detail {

namespace {

inline __m256 tile_column_avx2(const float* tile, int32_t column) {
    return _mm256_load_ps(tile + static_cast<std::size_t>(static_cast<uint32_t>(column)) * kTileRows);
}

// Keeps a rounded product from being fused into the addition that follows
// (contraction of vector arithmetic is allowed by default in C++).
inline __m256 opaque_avx2(__m256 v) {
    __asm__("" : "+x"(v));
    return v;
}

inline __m256 tile_dots_avx2(const float* tile, const int32_t* idx, const float* vals, std::size_t n) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps(),
           a4 = _mm256_setzero_ps(), a5 = _mm256_setzero_ps(), a6 = _mm256_setzero_ps(), a7 = _mm256_setzero_ps();
    std::size_t p = 0;
    for (; p + 8 <= n; p += 8) {
        a0 = _mm256_fmadd_ps(tile_column_avx2(tile, idx[p + 0]), _mm256_broadcast_ss(vals + p + 0), a0);
        a1 = _mm256_fmadd_ps(tile_column_avx2(tile, idx[p + 1]), _mm256_broadcast_ss(vals + p + 1), a1);
        a2 = _mm256_fmadd_ps(tile_column_avx2(tile, idx[p + 2]), _mm256_broadcast_ss(vals + p + 2), a2);
        a3 = _mm256_fmadd_ps(tile_column_avx2(tile, idx[p + 3]), _mm256_broadcast_ss(vals + p + 3), a3);
        a4 = _mm256_fmadd_ps(tile_column_avx2(tile, idx[p + 4]), _mm256_broadcast_ss(vals + p + 4), a4);
        a5 = _mm256_fmadd_ps(tile_column_avx2(tile, idx[p + 5]), _mm256_broadcast_ss(vals + p + 5), a5);
        a6 = _mm256_fmadd_ps(tile_column_avx2(tile, idx[p + 6]), _mm256_broadcast_ss(vals + p + 6), a6);
        a7 = _mm256_fmadd_ps(tile_column_avx2(tile, idx[p + 7]), _mm256_broadcast_ss(vals + p + 7), a7);
    }
    // ((a0 + a4) + (a1 + a5)) + ((a2 + a6) + (a3 + a7)), per tile row.
    __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a4), _mm256_add_ps(a1, a5)),
                               _mm256_add_ps(_mm256_add_ps(a2, a6), _mm256_add_ps(a3, a7)));
    if (n - p >= 4) {
        // Four products rounded to float, added one at a time.
        for (std::size_t l = 0; l < 4; ++l) {
            const __m256 product =
                opaque_avx2(_mm256_mul_ps(tile_column_avx2(tile, idx[p + l]), _mm256_broadcast_ss(vals + p + l)));
            sum = _mm256_add_ps(sum, product);
        }
        p += 4;
    }
    for (; p < n; ++p) {
        sum = _mm256_fmadd_ps(tile_column_avx2(tile, idx[p]), _mm256_broadcast_ss(vals + p), sum);
    }
    return sum;
}

// cosine_from_dot for four lanes: 0 when the dot product or the norm product
// is 0, when the quotient is not finite, or when it overflows float.
inline __m128 cosines_avx2(__m128 dots, __m128 norms, __m256d norm_j) {
    const __m256d dot = _mm256_cvtps_pd(dots);
    const __m256d product = _mm256_mul_pd(_mm256_cvtps_pd(norms), norm_j);
    const __m256d quotient = _mm256_div_pd(dot, product);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    const __m256d usable = _mm256_andnot_pd(
        _mm256_or_pd(_mm256_cmp_pd(dot, zero, _CMP_EQ_OQ), _mm256_cmp_pd(product, zero, _CMP_EQ_OQ)),
        _mm256_cmp_pd(_mm256_and_pd(quotient, abs_mask), _mm256_set1_pd(kMaxFiniteDouble), _CMP_LE_OQ));
    const __m128 narrowed = _mm256_cvtpd_ps(quotient);
    const __m128 finite = _mm_cmp_ps(_mm_and_ps(narrowed, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff))),
                                     _mm_set1_ps(kMaxFiniteFloat), _CMP_LE_OQ);
    // Narrow the 64-bit lane masks to 32-bit ones: keep the low half of each.
    const __m128 usable_narrow = _mm_castsi128_ps(_mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(_mm256_castpd_si256(usable), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6))));
    return _mm_and_ps(narrowed, _mm_and_ps(finite, usable_narrow));
}

// Lanes whose norm product is below kFloatDotMinNormProduct but not 0: their
// float dot product may have underflowed.
inline __m128 underflow_lanes_avx2(__m128 norms, __m256d norm_j) {
    const __m256d product = _mm256_mul_pd(_mm256_cvtps_pd(norms), norm_j);
    const __m256d tiny = _mm256_andnot_pd(_mm256_cmp_pd(product, _mm256_setzero_pd(), _CMP_EQ_OQ),
                                          _mm256_cmp_pd(product, _mm256_set1_pd(kFloatDotMinNormProduct), _CMP_LT_OQ));
    return _mm_castsi128_ps(_mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(_mm256_castpd_si256(tiny), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6))));
}

// screened_score's upper bound for four lanes (half = 0 or 4 of the tile),
// compared with both thresholds; all-ones lanes are the ones to settle.
inline __m256d screen_lanes_avx2(__m128 dots, const ScreenTile& t, std::size_t half, const ScreenRow& j,
                                 const DotError& e) {
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    const __m256d d = _mm256_cvtps_pd(dots);
    const __m256d abs_d = _mm256_and_pd(d, abs_mask);
    const __m256d saturated = _mm256_cmp_pd(abs_d, _mm256_set1_pd(static_cast<double>(kMaxFiniteFloat)), _CMP_NLE_UQ);
    const __m256d scales = _mm256_mul_pd(_mm256_load_pd(t.scale + half), _mm256_set1_pd(j.scale));
    const __m256d centres = _mm256_mul_pd(_mm256_load_pd(t.centre + half), _mm256_set1_pd(j.centre));
    const __m256d offsets = _mm256_add_pd(_mm256_load_pd(t.offset + half), _mm256_set1_pd(j.offset));
    const __m256d score = _mm256_sub_pd(_mm256_mul_pd(scales, _mm256_sub_pd(d, centres)), offsets);
    const __m256d norms = _mm256_mul_pd(_mm256_load_pd(t.norm + half), _mm256_set1_pd(j.norm));
    const __m256d from_dot = _mm256_min_pd(
        _mm256_mul_pd(_mm256_add_pd(abs_d, _mm256_set1_pd(e.absolute)), _mm256_set1_pd(e.inflate)), norms);
    const __m256d nonnegative =
        _mm256_cmp_pd(_mm256_mul_pd(_mm256_load_pd(t.nonnegative + half), _mm256_set1_pd(j.nonnegative)),
                      _mm256_setzero_pd(), _CMP_NEQ_OQ);
    const __m256d magnitude = _mm256_blendv_pd(norms, from_dot, nonnegative);
    const __m256d slack = _mm256_mul_pd(
        _mm256_set1_pd(kRoundingSlack),
        _mm256_add_pd(_mm256_mul_pd(scales, _mm256_add_pd(abs_d, _mm256_and_pd(centres, abs_mask))), offsets));
    const __m256d bound = _mm256_add_pd(
        _mm256_mul_pd(scales,
                      _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(e.gamma), magnitude), _mm256_set1_pd(e.absolute))),
        slack);
    const __m256d error = _mm256_add_pd(bound, _mm256_mul_pd(_mm256_set1_pd(2.0 * kWellConditioned),
                                                             _mm256_add_pd(_mm256_and_pd(score, abs_mask), bound)));
    const __m256d upper = _mm256_add_pd(score, error);
    // Unordered counts as reaching: a bound that is not a number bounds nothing.
    const __m256d reaches = _mm256_or_pd(_mm256_cmp_pd(upper, _mm256_load_pd(t.threshold + half), _CMP_NLT_UQ),
                                         _mm256_cmp_pd(upper, _mm256_set1_pd(j.threshold), _CMP_NLT_UQ));
    return _mm256_or_pd(saturated, reaches);
}
}  // namespace

void interleaved_sparse_dots_avx2(const float* tile, const int32_t* idx, const float* vals, std::size_t n,
                                  float* dots) {
    _mm256_storeu_ps(dots, tile_dots_avx2(tile, idx, vals, n));
}

uint32_t interleaved_similarities_avx2(const float* tile, const int32_t* idx, const float* vals, std::size_t n,
                                       const float* norms, float norm_j, const float* floors, float floor_j,
                                       float* dots, float* sims) {
    const __m256 dot = tile_dots_avx2(tile, idx, vals, n);
    const __m256d norm_j_wide = _mm256_set1_pd(static_cast<double>(norm_j));
    const __m256 sim =
        _mm256_set_m128(cosines_avx2(_mm256_extractf128_ps(dot, 1), _mm_loadu_ps(norms + 4), norm_j_wide),
                        cosines_avx2(_mm256_castps256_ps128(dot), _mm_loadu_ps(norms), norm_j_wide));
    _mm256_storeu_ps(dots, dot);
    _mm256_storeu_ps(sims, sim);
    const __m256 saturated = _mm256_cmp_ps(_mm256_and_ps(dot, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))),
                                           _mm256_set1_ps(kMaxFiniteFloat), _CMP_NLE_UQ);
    const __m256 underflow = _mm256_set_m128(underflow_lanes_avx2(_mm_loadu_ps(norms + 4), norm_j_wide),
                                             underflow_lanes_avx2(_mm_loadu_ps(norms), norm_j_wide));
    const __m256 reaches = _mm256_or_ps(_mm256_cmp_ps(sim, _mm256_loadu_ps(floors), _CMP_GE_OQ),
                                        _mm256_cmp_ps(sim, _mm256_set1_ps(floor_j), _CMP_GE_OQ));
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_or_ps(_mm256_or_ps(saturated, underflow), reaches)));
}

uint32_t interleaved_screen_avx2(const float* tile, const int32_t* idx, const float* vals, std::size_t n,
                                 const ScreenTile& rows_i, const ScreenRow& row_j, const DotError& error, float* dots) {
    const __m256 dot = tile_dots_avx2(tile, idx, vals, n);
    _mm256_storeu_ps(dots, dot);
    const auto low = static_cast<uint32_t>(
        _mm256_movemask_pd(screen_lanes_avx2(_mm256_castps256_ps128(dot), rows_i, 0, row_j, error)));
    const auto high = static_cast<uint32_t>(
        _mm256_movemask_pd(screen_lanes_avx2(_mm256_extractf128_ps(dot, 1), rows_i, 4, row_j, error)));
    return low | (high << 4);
}

}  // namespace trelk::detail
