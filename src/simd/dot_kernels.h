#pragma once

#include <cstddef>
#include <cstdint>

namespace trelk {

// Scalar references: every product and sum in double precision.
double sparse_dot_scalar(const float* dense, const int32_t* idx, const float* vals, size_t n);
double dense_dot_scalar(const float* a, const float* b, size_t n);

// AVX2 + FMA kernels, single-precision accumulation. Only callable when the
// processor has AVX2 and FMA.
float sparse_dot_avx2(const float* dense, const int32_t* idx, const float* vals, size_t n);
float dense_dot_avx2(const float* a, const float* b, size_t n);

// Dispatching sparse dot product: the AVX2 kernel when selected, falling back
// to the double sum when the float accumulator saturated.
double sparse_dot(const float* dense, const int32_t* idx, const float* vals, size_t n);

// A float sum of n products loses up to 2^-150 to underflow at each step,
// whatever its size, so for two rows whose norms multiply to less than this
// the float result can be wrong in every bit (1e-23-scaled rows give 0),
// while above it the loss stays below one float rounding of |a|·|b| for any
// row an int32 column index can address (n < 2^31). The product bounds
// |a·b|, so the test is sound and costs one multiplication per pair.
inline constexpr double kFloatDotMinNormProduct = 0x1p-95;

// True when the float kernels cannot be trusted for two rows of these norms
// (a zero norm needs no dot product: its cosine is 0).
bool float_dot_may_underflow(float norm_a, float norm_b);

// sparse_dot for two rows of known norms: also takes the double sum when the
// float one may have underflowed. What the exact search uses.
double sparse_dot(const float* dense, const int32_t* idx, const float* vals, size_t n, float norm_dense,
                  float norm_sparse);

// dense_dot_avx2 with the saturation fallback to the double sum (narrowed
// to float): the dot product behind the cosine space's AVX2 distance.
float dense_dot_avx2_checked(const float* a, const float* b, size_t n);

// The cosine-space distance at the AVX2 level, 1 - dense_dot_avx2 with the
// same saturation fallback, in the library's distance-function shape
// (`dim` points at a size_t). One call per distance on the HNSW hot path.
float cosine_distance_avx2(const void* a, const void* b, const void* dim);

float row_norm(const float* vals, size_t n);

float cosine_from_dot(double dot, float norm_a, float norm_b);

}  // namespace trelk
