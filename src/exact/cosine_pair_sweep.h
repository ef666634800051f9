#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/top_k.h"
#include "exact/pair_walk.h"
#include "runtime/parallel_error.h"

namespace trelk::detail {

// The float norms the cosine body divides by, of rows 0 .. n - 1 of a CSR
// matrix, on `threads` threads.
std::vector<float> cosine_row_norms(const int32_t* row_ptr, const float* values, std::size_t n, int threads);

// walk_pairs with the cosine body: each pair's cosine from its float dot
// product (sparse_dot, or the interleaved AVX2 kernel that gives the same
// bits), offered to both rows' lists. The kernel screens the lanes against
// the lists' floors; the double sum values a pair whose float dot product
// saturated or may have underflowed.
void sweep_cosine_pairs(const SweepMatrix& m, const float* norms, TopK* lists, RowRange rows_i, RowRange rows_j,
                        float* scratch, const ParallelError* region);

}  // namespace trelk::detail
