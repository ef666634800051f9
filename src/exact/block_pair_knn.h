#pragma once

#include <cstddef>

#include "core/block_csr.h"
#include "core/knn_graph.h"
#include "core/metric.h"

namespace trelk {

// One task of the exact graph split into row blocks: the k best candidates
// that the pairs inside `a` (and, when `b` is given, the pairs between `a`
// and `b`) offer to the rows of those blocks.
//
// `a` holds the global rows offset_a ... offset_a + a.n_rows - 1 of the whole
// matrix, `b` the rows offset_b ... offset_b + b.n_rows - 1, with every row of
// `a` before every row of `b`. Each pair is evaluated exactly as
// brute_force_knn evaluates it on the whole matrix under `metric` (the lower
// row scattered, the dot product over the higher row's stored entries, the
// same kernel, norms and row terms), so merging the lists of every block
// pair (I, J), I <= J, under the order (value descending, then lower id)
// gives that graph bit for bit.
//
// Returns a graph over the rows of `a` followed by the rows of `b`, each row
// best first, ids global, recording the metric, with -1 / 0.0 in the slots no
// candidate fills. Runs on the calling thread only: the parallelism is across
// tasks.
//
// Throws std::invalid_argument when the blocks have different column counts,
// overlap or are out of order, name a row past the int32 id range, or hold
// more stored entries together than int32 offsets can address.
KnnGraph block_pair_knn(const Block_CSR<float>& a, std::size_t offset_a, const Block_CSR<float>* b,
                        std::size_t offset_b, std::size_t k, Metric metric = Metric::cosine);

}  // namespace trelk
