#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/top_k.h"
#include "exact/pair_walk.h"
#include "runtime/parallel_error.h"

namespace trelk::detail {

// What the cosine body knows of each row: the float norm the kernels divide
// by and the double scale (1 / norm) a pair valued in double is scaled by,
// and the widest float error of any pair of the matrix.
struct CosineRows {
    std::vector<float> norms;
    std::vector<double> scales;
    double widest_error = 0.0;
    // The float each row's list is screened with at the AVX2 level (-inf
    // while it is not full), kept up to date by the sweep as the list
    // changes; like a list, only touched by the thread holding its row's block.
    std::vector<float> screen_floors;
};

// The CosineRows of rows 0 .. n - 1 of a CSR matrix of `dim` columns, on
// `threads` threads.
CosineRows cosine_rows(const int32_t* row_ptr, const float* values, std::size_t n, std::size_t dim, int threads);

// walk_pairs with the cosine body: each pair's cosine from its float dot
// product (sparse_dot, or the interleaved AVX2 kernel that gives the same
// bits), offered to both rows' lists. The kernel screens the lanes against
// the lists' floors; the double sum values a pair whose float dot product
// saturated or may have underflowed. A pair so close to parallel that the
// float cosine's error is a sizeable part of its distance 1 - cosine (rows
// far from the origin, near-copies) is valued again in double and narrowed
// once, so such neighbours come in a float64 search's order up to float
// rounding; every other pair keeps its float cosine.
void sweep_cosine_pairs(const SweepMatrix& m, CosineRows& rows, TopK* lists, RowRange rows_i, RowRange rows_j,
                        float* scratch, const ParallelError* region);

}  // namespace trelk::detail
