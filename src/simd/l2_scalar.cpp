#include "simd/l2_kernels.h"

namespace trelk {

double squared_l2_scalar(const float* a, const float* b, size_t n) {
    // Four partial sums, as the dot product's scalar kernel: the difference
    // of two widened floats is exact in double, so a fused multiply-add
    // cannot change the result either.
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const double d0 = static_cast<double>(a[i]) - b[i];
        const double d1 = static_cast<double>(a[i + 1]) - b[i + 1];
        const double d2 = static_cast<double>(a[i + 2]) - b[i + 2];
        const double d3 = static_cast<double>(a[i + 3]) - b[i + 3];
        s0 += d0 * d0;
        s1 += d1 * d1;
        s2 += d2 * d2;
        s3 += d3 * d3;
    }
    double total = (s0 + s1) + (s2 + s3);
    for (; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        total += d * d;
    }
    return total;
}

float squared_l2_distance_scalar(const void* a, const void* b, const void* dim) {
    return static_cast<float>(squared_l2_scalar(static_cast<const float*>(a), static_cast<const float*>(b),
                                                *static_cast<const size_t*>(dim)));
}

}  // namespace trelk
