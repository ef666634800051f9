// Built with -mavx2 -mfma; nothing else in the module is.
//
// Only intrinsics are used here, never inline functions from library headers:
// an out-of-line copy of such a function (std::fma at -O0, say) would be
// compiled for AVX2 and the linker could pick it for callers in baseline code.
// Helpers carry the `_avx2` suffix so tools/check_baseline_isa.sh accepts them.
//
// Fused steps use FMA intrinsics. A product that must be rounded to float
// before it is added is formed with a separate vector multiply whose lanes are
// then added one by one: the compiler does not contract that with the scalar
// additions, whereas a plain `sum += x * y` is fused under -ffp-contract=fast
// (GCC's default outside strict ISO mode). The tests pin both cases.

#include <immintrin.h>

#include "simd/dot_kernels.h"

namespace trelk {

namespace {

// ((a0 + a4) + (a1 + a5)) + ((a2 + a6) + (a3 + a7))
inline float reduce_lanes_avx2(__m256 acc) {
    const __m128 halves = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    // Lanes 0 and 2 become h0 + h1 and h2 + h3 (addition is commutative, so
    // the swapped operand order does not change any bit).
    const __m128 pairs = _mm_add_ps(halves, _mm_shuffle_ps(halves, halves, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
}

inline float fma_scalar_avx2(float x, float y, float sum) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(x), _mm_set_ss(y), _mm_set_ss(sum)));
}

// Adds the r < 8 entries that do not fill a vector: one block of four
// rounded products added in order when r >= 4, then fused steps.
inline float add_tail_avx2(float sum, const float* x, const float* y, size_t r) {
    size_t t = 0;
    if (r >= 4) {
        alignas(16) float products[4];
        _mm_store_ps(products, _mm_mul_ps(_mm_loadu_ps(x), _mm_loadu_ps(y)));
        sum += products[0];
        sum += products[1];
        sum += products[2];
        sum += products[3];
        t = 4;
    }
    for (; t < r; ++t) {
        sum = fma_scalar_avx2(x[t], y[t], sum);
    }
    return sum;
}

// Fused steps of eight into one accumulator while eight elements remain;
// advances i past them.
inline __m256 add_eights_avx2(__m256 acc, const float* a, const float* b, size_t& i, size_t n) {
    for (; i + 8 <= n; i += 8) {
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
    }
    return acc;
}

// The dense kernel's body, shared with the fused cosine distance below so
// that the distance pays for no extra call.
inline float dense_dot_body_avx2(const float* a, const float* b, size_t n);

}  // namespace

float sparse_dot_avx2(const float* dense, const int32_t* idx, const float* vals, size_t n) {
    __m256 acc = _mm256_setzero_ps();
    size_t p = 0;
    for (; p + 8 <= n; p += 8) {
        const __m256i columns = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx + p));
        const __m256 gathered = _mm256_i32gather_ps(dense, columns, 4);
        acc = _mm256_fmadd_ps(gathered, _mm256_loadu_ps(vals + p), acc);
    }
    const size_t r = n - p;
    float tail_dense[8];
    for (size_t l = 0; l < r; ++l) {
        tail_dense[l] = dense[idx[p + l]];
    }
    return add_tail_avx2(reduce_lanes_avx2(acc), tail_dense, vals + p, r);
}

namespace {

inline float dense_dot_body_avx2(const float* a, const float* b, size_t n) {
    const __m256 zero = _mm256_setzero_ps();
    __m256 acc_a = zero;
    size_t i = 0;
    __m256 combined;
    if (n >= 32) {
        // Four independent accumulators keep enough FMAs in flight to cover
        // their latency.
        __m256 acc_b = zero;
        __m256 acc_c = zero;
        __m256 acc_d = zero;
        for (; i + 32 <= n; i += 32) {
            acc_a = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc_a);
            acc_b = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc_b);
            acc_c = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc_c);
            acc_d = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc_d);
        }
        acc_a = add_eights_avx2(acc_a, a, b, i, n);
        combined = _mm256_add_ps(_mm256_add_ps(acc_c, acc_d), _mm256_add_ps(acc_a, acc_b));
    } else {
        // Short vectors never touch B, C and D, which stay +0, so
        // (C + D) + (A + B) reduces to A + 0. The add is kept: a lane whose
        // product underflowed holds -0 and must come out as +0.
        acc_a = add_eights_avx2(acc_a, a, b, i, n);
        combined = _mm256_add_ps(acc_a, zero);
    }
    return add_tail_avx2(reduce_lanes_avx2(combined), a + i, b + i, n - i);
}

}  // namespace

float dense_dot_avx2(const float* a, const float* b, size_t n) { return dense_dot_body_avx2(a, b, n); }

float cosine_distance_avx2(const void* a, const void* b, const void* dim) {
    const auto* x = static_cast<const float*>(a);
    const auto* y = static_cast<const float*>(b);
    const size_t n = *static_cast<const size_t*>(dim);
    const float f = dense_dot_body_avx2(x, y, n);
    // Finite test on the bits: no library call may be compiled in this file.
    unsigned bits;
    __builtin_memcpy(&bits, &f, sizeof bits);
    if ((bits & 0x7fffffffu) < 0x7f800000u) return 1.0f - f;
    return 1.0f - static_cast<float>(dense_dot_scalar(x, y, n));
}

}  // namespace trelk
