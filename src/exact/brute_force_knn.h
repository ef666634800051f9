#pragma once

#include <cstddef>

#include "core/block_csr.h"
#include "core/knn_graph.h"

namespace trelk {

// Exact cosine k-NN graph over the rows of `matrix`: for each row the k other
// rows of highest similarity, best first, equal similarities by lower id.
// Every pair is evaluated once and always the same way, so the result is
// identical for any number of OpenMP threads (it does depend on the kernel
// level, whose float and double paths differ in the last bits).
//
// Uses omp_get_max_threads() threads. Throws std::invalid_argument before
// allocating anything when the matrix has more rows than int32 ids can name
// or n_rows * k overflows, and std::runtime_error when a parallel phase fails.
KnnGraph brute_force_knn(const Block_CSR<float>& matrix, std::size_t k);

}  // namespace trelk
