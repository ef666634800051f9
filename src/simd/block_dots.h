#pragma once

#include <cmath>
#include <cstddef>

namespace trelk::detail {

// Rows the block kernels read (NN-descent's prepared rows, the recall
// estimate's sample) are padded to a multiple of this many floats, so the
// kernels never need a tail.
inline constexpr std::size_t kBlockLanes = 8;

inline constexpr std::size_t padded_dim(std::size_t dim) noexcept {
    return (dim + kBlockLanes - 1) / kBlockLanes * kBlockLanes;
}

// out[r] = dot(a, rows[r]) for eight rows of `stride` floats (a multiple of
// 8, all 32-byte aligned), in single precision. Every lane runs the same
// operation sequence whatever the other seven rows are, and dot(a, b) equals
// dot(b, a) bit for bit, so a pair's similarity does not depend on which
// block or which thread computed it. Dispatches on the process's kernel level.
void block_dots8(const float* a, const float* const* rows, std::size_t stride, float* out);

// The AVX2 + FMA kernel behind block_dots8. Only callable when the processor
// has AVX2 and FMA.
void block_dots8_avx2(const float* a, const float* const* rows, std::size_t stride, float* out);

// The baseline kernel: the same lane structure with separate multiply and add.
void block_dots8_baseline(const float* a, const float* const* rows, std::size_t stride, float* out);

// Scalar twin of the AVX2 kernel, bit for bit: eight fused partial sums per
// row, one per vector lane, added pairwise as the kernel's horizontal adds do.
inline float block_dot_fma_reference(const float* a, const float* b, std::size_t stride) {
    float lane[kBlockLanes] = {};
    for (std::size_t c = 0; c < stride; c += kBlockLanes) {
        for (std::size_t l = 0; l < kBlockLanes; ++l) lane[l] = std::fma(a[c + l], b[c + l], lane[l]);
    }
    return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

}  // namespace trelk::detail
