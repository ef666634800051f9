#pragma once

#include <cstddef>

#include "core/block_csr.h"
#include "core/knn_graph.h"
#include "core/metric.h"

namespace trelk {

// Exact k-NN graph over the rows of `matrix` under `metric`: for each row the
// k other rows of highest value (value_from_score: the similarity, or the
// negated distance), best first, equal values by lower id; the graph records
// the metric. Every pair is evaluated once and always the same way, so the
// result is identical for any number of OpenMP threads (it does depend on the
// kernel level, whose float and double paths differ in the last bits). Under
// the other metrics a pair whose float score may be off by more than 2^-26 of
// itself (the norm-and-dot form cancels for close rows far from the origin)
// is valued directly in double, so every listed value is within one float
// rounding of the pair's double-precision value.
//
// Uses omp_get_max_threads() threads. Throws std::invalid_argument before
// allocating anything when the matrix has more rows than int32 ids can name
// or n_rows * k overflows, and std::runtime_error when a parallel phase fails.
KnnGraph brute_force_knn(const Block_CSR<float>& matrix, std::size_t k, Metric metric = Metric::cosine);

}  // namespace trelk
