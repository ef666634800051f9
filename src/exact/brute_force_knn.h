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
// result is identical for any number of OpenMP threads. Under cosine it does
// depend on the kernel level, whose float and double paths differ in the last
// bits; under the other metrics every listed value is the pair's
// double-precision value narrowed once (sparse_exact_value), so it does not.
//
// Uses omp_get_max_threads() threads. Throws std::invalid_argument before
// allocating anything when the matrix has more rows than int32 ids can name
// or n_rows * k overflows, and std::runtime_error when a parallel phase fails.
KnnGraph brute_force_knn(const Block_CSR<float>& matrix, std::size_t k, Metric metric = Metric::cosine);

}  // namespace trelk
