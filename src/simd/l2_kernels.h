#pragma once

#include <cstddef>

namespace trelk {

// Squared euclidean distance, every difference, square and sum in double
// precision: the reference the float kernel is tested against, and the
// scalar level's kernel.
double squared_l2_scalar(const float* a, const float* b, size_t n);

// AVX2 + FMA kernel, single-precision accumulation. Only callable when the
// processor has AVX2 and FMA. A sum of squares cannot produce NaN, and a
// result beyond the float range is +inf, which still orders correctly, so
// there is no fallback.
float squared_l2_avx2(const float* a, const float* b, size_t n);

// The squared-L2 space distance in the library's distance-function shape
// (`dim` points at a size_t), one per kernel level.
float squared_l2_distance_avx2(const void* a, const void* b, const void* dim);
float squared_l2_distance_scalar(const void* a, const void* b, const void* dim);

}  // namespace trelk
