#pragma once

#include <cstddef>
#include <cstdint>

namespace trelk::detail {

// Rows scattered side by side into one tile: tile[c * kTileRows + r] holds
// row r's value at column c (zero where the row stores nothing).
inline constexpr std::size_t kTileRows = 8;

// For every lane r, the dot product of one stored row (idx, vals, n) with
// tile row r, bit for bit what sparse_dot_avx2 returns for that row's dense
// vector: the eight rows share each load of the stored row instead of
// gathering it eight times. `tile` is 32-byte aligned. Only callable when
// the processor has AVX2 and FMA.
void interleaved_sparse_dots_avx2(const float* tile, const int32_t* idx, const float* vals, std::size_t n, float* dots);

// The same dot products, then per lane sims[r] = cosine_from_dot(dots[r],
// norms[r], norm_j), bit for bit. Returns a mask of the lanes the caller has
// to look at: bit r is set when sims[r] >= floors[r] or sims[r] >= floor_j,
// or when dots[r] may be wrong: not finite (the float sum saturated) or
// formed from rows whose norm product is below kFloatDotMinNormProduct (it
// may have underflowed). sims[r] is then meaningless and the caller
// recomputes it in double.
uint32_t interleaved_similarities_avx2(const float* tile, const int32_t* idx, const float* vals, std::size_t n,
                                       const float* norms, float norm_j, const float* floors, float floor_j,
                                       float* dots, float* sims);

}  // namespace trelk::detail
