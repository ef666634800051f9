/*
 * Computes dot products, row norms and cosines in double precision, and decides when a
 * single-precision dot product may stand in for the double one. The shorter sparse_dot keeps the
 * AVX2 kernel's value only when it is finite and otherwise sums the row again in double. The
 * overload taking norms first screens out pairs so small that the float sum could underflow, then
 * defers to the shorter one.
 */
#include <cmath>

#include "core/float_limits.h"
#include "simd/dot_kernels.h"
#include "simd/simd_isa.h"

namespace trelk {

namespace {

// Four double partial sums over whole blocks of four, then the leftovers one
// by one. The product of two widened floats is exact in double, so a compiler
// that fuses a multiply into the following add cannot change the result.
template <typename Product>
double four_lane_double_sum(size_t n, Product product) {
    double total = 0.0;
    size_t p = 0;
    if (n >= 4) {
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (; p + 4 <= n; p += 4) {
            s0 += product(p);
            s1 += product(p + 1);
            s2 += product(p + 2);
            s3 += product(p + 3);
        }
        total = (s0 + s1) + (s2 + s3);
    }
    for (; p < n; ++p) {
        total += product(p);
    }
    return total;
}

}  // namespace

double sparse_dot_scalar(const float* dense, const int32_t* idx, const float* vals, size_t n) {
    return four_lane_double_sum(
        n, [=](size_t p) { return static_cast<double>(dense[idx[p]]) * static_cast<double>(vals[p]); });
}

double dense_dot_scalar(const float* a, const float* b, size_t n) {
    return four_lane_double_sum(n, [=](size_t p) { return static_cast<double>(a[p]) * static_cast<double>(b[p]); });
}

double sparse_dot(const float* dense, const int32_t* idx, const float* vals, size_t n) {
    if (selected_simd_isa() == SimdIsa::avx2) {
        const float f = sparse_dot_avx2(dense, idx, vals, n);
        // Also false for NaN, which opposite saturated lanes produce.
        if (std::fabs(f) <= kMaxFiniteFloat) {
            return static_cast<double>(f);
        }
    }
    return sparse_dot_scalar(dense, idx, vals, n);
}

bool float_dot_may_underflow(float norm_a, float norm_b) {
    const double p = static_cast<double>(norm_a) * static_cast<double>(norm_b);
    // The product of two nonzero floats is at least 2^-298, which double holds, so p is zero only
    // when a norm is zero. Norms of 1e-20 each give 1e-40, below 2^-95 (about 2.5e-29), and answer
    // true.
    return p != 0.0 && p < kFloatDotMinNormProduct;
}

double sparse_dot(const float* dense, const int32_t* idx, const float* vals, size_t n, float norm_dense,
                  float norm_sparse) {
    if (float_dot_may_underflow(norm_dense, norm_sparse)) return sparse_dot_scalar(dense, idx, vals, n);
    return sparse_dot(dense, idx, vals, n);
}

// Runs the AVX2 kernel without consulting selected_simd_isa, so the caller must have established
// processor support.
float dense_dot_avx2_checked(const float* a, const float* b, size_t n) {
    const float f = dense_dot_avx2(a, b, n);
    if (std::fabs(f) <= kMaxFiniteFloat) {
        return f;
    }
    return static_cast<float>(dense_dot_scalar(a, b, n));
}

float row_norm(const float* vals, size_t n) {
    double sum = 0.0;
    for (size_t p = 0; p < n; ++p) {
        // Squaring in double keeps small entries: 1e-30 squared is 1e-60, which float would flush
        // to zero.
        sum += static_cast<double>(vals[p]) * static_cast<double>(vals[p]);
    }
    return static_cast<float>(std::sqrt(sum));
}

float cosine_from_dot(double dot, float norm_a, float norm_b) {
    if (dot == 0.0) {
        return 0.0f;
    }
    const double p = static_cast<double>(norm_a) * static_cast<double>(norm_b);
    if (p == 0.0) {
        return 0.0f;
    }
    const double q = dot / p;
    // The negated comparison also catches NaN, which a plain greater-than test would let through.
    if (!(std::fabs(q) <= kMaxFiniteDouble)) {
        return 0.0f;
    }
    const float f = static_cast<float>(q);
    // A quotient such as 1e39 is finite in double but becomes infinite once narrowed, hence a
    // second check.
    if (std::isinf(f)) {
        return 0.0f;
    }
    return f;
}

}  // namespace trelk
