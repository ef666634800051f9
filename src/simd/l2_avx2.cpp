// Built with -mavx2 -mfma; see dot_avx2.cpp for why only intrinsics appear
// here and why helpers carry the `_avx2` suffix.

#include <immintrin.h>

#include "simd/l2_kernels.h"

namespace trelk {

namespace {

// ((a0 + a4) + (a1 + a5)) + ((a2 + a6) + (a3 + a7))
inline float reduce_l2_lanes_avx2(__m256 acc) {
    const __m128 halves = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    // The shuffle swaps neighbours, so lanes 0 and 2 of pairs hold h0 + h1 and h2 + h3; movehl
    // then brings lane 2 down for the last add.
    const __m128 pairs = _mm_add_ps(halves, _mm_shuffle_ps(halves, halves, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
}

inline __m256 add_squared_difference_avx2(const float* a, const float* b, __m256 acc) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b));
    return _mm256_fmadd_ps(d, d, acc);
}

// Takes blocks of 32, then 8, then at most one of 4, then single elements. For n = 47 these cover
// 32, 8, 4 and 3 elements; n = 0 reads nothing and returns 0.
inline float squared_l2_body_avx2(const float* a, const float* b, size_t n) {
    __m256 acc_a = _mm256_setzero_ps();
    size_t i = 0;
    if (n >= 32) {
        // Four independent accumulators keep enough FMAs in flight to cover
        // their latency.
        __m256 acc_b = _mm256_setzero_ps();
        __m256 acc_c = _mm256_setzero_ps();
        __m256 acc_d = _mm256_setzero_ps();
        for (; i + 32 <= n; i += 32) {
            acc_a = add_squared_difference_avx2(a + i, b + i, acc_a);
            acc_b = add_squared_difference_avx2(a + i + 8, b + i + 8, acc_b);
            acc_c = add_squared_difference_avx2(a + i + 16, b + i + 16, acc_c);
            acc_d = add_squared_difference_avx2(a + i + 24, b + i + 24, acc_d);
        }
        // The accumulators merge before the loop of eights, which then continues in acc_a alone.
        // Moving the merge after that loop would change the rounding order and possibly the last
        // bits.
        acc_a = _mm256_add_ps(_mm256_add_ps(acc_a, acc_b), _mm256_add_ps(acc_c, acc_d));
    }
    for (; i + 8 <= n; i += 8) acc_a = add_squared_difference_avx2(a + i, b + i, acc_a);
    float sum = reduce_l2_lanes_avx2(acc_a);
    // Fewer than eight elements remain here, so one test suffices. The four squares are added
    // among themselves as (s0 + s2) + (s1 + s3) before joining sum.
    if (i + 4 <= n) {
        const __m128 d = _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
        const __m128 s = _mm_mul_ps(d, d);
        const __m128 pairs = _mm_add_ps(s, _mm_movehl_ps(s, s));
        sum += _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, _MM_SHUFFLE(1, 1, 1, 1))));
        i += 4;
    }
    for (; i < n; ++i) {
        const __m128 d = _mm_sub_ss(_mm_set_ss(a[i]), _mm_set_ss(b[i]));
        // Only the lowest lane matters; the fused step rounds once, after adding the square to
        // sum.
        sum = _mm_cvtss_f32(_mm_fmadd_ss(d, d, _mm_set_ss(sum)));
    }
    return sum;
}

}  // namespace

float squared_l2_avx2(const float* a, const float* b, size_t n) { return squared_l2_body_avx2(a, b, n); }

float squared_l2_distance_avx2(const void* a, const void* b, const void* dim) {
    return squared_l2_body_avx2(static_cast<const float*>(a), static_cast<const float*>(b),
                                *static_cast<const size_t*>(dim));
}

}  // namespace trelk
