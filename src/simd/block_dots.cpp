/*
 * Computes eight dot products of one vector against eight rows, through a kernel chosen once per
 * process.
 */
#include "simd/block_dots.h"

#include "simd/simd_isa.h"

namespace trelk::detail {

void block_dots8_baseline(const float* a, const float* const* rows, std::size_t stride, float* out) {
    for (std::size_t r = 0; r < kBlockLanes; ++r) {
        const float* b = rows[r];
        float lane[kBlockLanes] = {};
        for (std::size_t c = 0; c < stride; c += kBlockLanes) {
            for (std::size_t l = 0; l < kBlockLanes; ++l) lane[l] += a[c + l] * b[c + l];
        }
        // Float addition is not associative, so this pairing has to stay the same as in the AVX2
        // kernel's horizontal adds.
        out[r] = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
    }
}

void block_dots8(const float* a, const float* const* rows, std::size_t stride, float* out) {
    // Fixed on the first call: the kernels round differently, so switching between them later
    // could change a pair's similarity.
    static const bool avx2 = selected_simd_isa() == SimdIsa::avx2;
    if (avx2) {
        block_dots8_avx2(a, rows, stride, out);
    } else {
        block_dots8_baseline(a, rows, stride, out);
    }
}

}  // namespace trelk::detail
