// Built with -mavx2 -mfma; only intrinsics and functions named *_avx2 here.

#include <immintrin.h>

#include "simd/block_dots.h"

namespace trelk::detail {

// Keeps one accumulator per row, so all eight rows share each load of `a`. A `stride` that is not
// a multiple of 8 would read past the row ends.
void block_dots8_avx2(const float* a, const float* const* rows, std::size_t stride, float* out) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps(),
           acc3 = _mm256_setzero_ps(), acc4 = _mm256_setzero_ps(), acc5 = _mm256_setzero_ps(),
           acc6 = _mm256_setzero_ps(), acc7 = _mm256_setzero_ps();
    for (std::size_t c = 0; c < stride; c += 8) {
        // Aligned loads fault on addresses that are not 32-byte aligned, hence the alignment rule
        // for `a` and every row.
        const __m256 x = _mm256_load_ps(a + c);
        acc0 = _mm256_fmadd_ps(x, _mm256_load_ps(rows[0] + c), acc0);
        acc1 = _mm256_fmadd_ps(x, _mm256_load_ps(rows[1] + c), acc1);
        acc2 = _mm256_fmadd_ps(x, _mm256_load_ps(rows[2] + c), acc2);
        acc3 = _mm256_fmadd_ps(x, _mm256_load_ps(rows[3] + c), acc3);
        acc4 = _mm256_fmadd_ps(x, _mm256_load_ps(rows[4] + c), acc4);
        acc5 = _mm256_fmadd_ps(x, _mm256_load_ps(rows[5] + c), acc5);
        acc6 = _mm256_fmadd_ps(x, _mm256_load_ps(rows[6] + c), acc6);
        acc7 = _mm256_fmadd_ps(x, _mm256_load_ps(rows[7] + c), acc7);
    }
    // Transpose-and-add: lane r of the result is row r's
    // ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)).
    const __m256 t0 = _mm256_hadd_ps(acc0, acc1);
    const __m256 t1 = _mm256_hadd_ps(acc2, acc3);
    const __m256 t2 = _mm256_hadd_ps(acc4, acc5);
    const __m256 t3 = _mm256_hadd_ps(acc6, acc7);
    // hadd works within each 128-bit half, so u0 holds l0..l3 sums of rows 0-3 in its low half and
    // their l4..l7 sums in its high half; u1 does the same for rows 4-7.
    const __m256 u0 = _mm256_hadd_ps(t0, t1);
    const __m256 u1 = _mm256_hadd_ps(t2, t3);
    // 0x20 joins the two low halves and 0x31 the two high halves, which puts both partial sums of
    // row r in lane r.
    const __m256 low = _mm256_permute2f128_ps(u0, u1, 0x20);
    const __m256 high = _mm256_permute2f128_ps(u0, u1, 0x31);
    _mm256_storeu_ps(out, _mm256_add_ps(low, high));
}

}  // namespace trelk::detail
