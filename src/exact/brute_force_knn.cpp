/*
 * Builds an exact k-NN graph by comparing row pairs block by block on several threads. One
 * PairSweep holds the candidate lists that all phases share. A first parallel loop sweeps each
 * block against itself, then the rounds of a schedule sweep pairs of different blocks, and the
 * lists are written into the graph only after the last round. No locks guard the lists, so two
 * tasks running at once must never share a block.
 */
#include "exact/brute_force_knn.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/limits.h"
#include "exact/pair_sweep.h"
#include "exact/round_robin_schedule.h"
#include "runtime/parallel_error.h"
#include "runtime/thread_count.h"

namespace trelk {

namespace {

using detail::RowRange;

void check_row_limit(std::size_t n_rows) {
    if (n_rows > kMaxIdRows)
        throw id_range_error("build_knn_graph: the matrix has " + std::to_string(n_rows) + " rows");
}

}  // namespace

KnnGraph brute_force_knn(const Block_CSR<float>& matrix, std::size_t k, Metric metric) {
    const std::size_t n = matrix.n_rows;
    // Must precede make_empty_graph, so that too many rows throw before the graph is allocated.
    check_row_limit(n);
    KnnGraph graph = make_empty_graph(n, k);
    graph.metric = metric;
    if (n == 0 || k == 0) return graph;

    const int threads = resolve_thread_count(0);
    // Progress counts compared pairs; every one of the n(n-1)/2 is compared once.
    plan_progress(static_cast<uint64_t>(n) * (n - 1) / 2);
    detail::PairSweep sweep(metric, matrix.row_ptr.data(), matrix.col_idx.data(), matrix.values.data(), n,
                            matrix.n_cols, k, threads);
    const auto T = static_cast<std::size_t>(threads);
    std::vector<aligned_vector<float>> scratch;
    scratch.reserve(T);
    // One buffer per thread, indexed by omp_get_thread_num(), which stays below T because both
    // loops request `threads` threads.
    for (std::size_t t = 0; t < T; ++t) scratch.emplace_back(sweep.scratch_floats(), 0.0f);

    // About 2T blocks, so that each round offers about T pairs.
    const std::size_t block = (n + 2 * T - 1) / (2 * T);
    // Both divisions round up, and n > 0 here keeps `block` at least 1. With n = 10 and T = 2,
    // block = 13 / 4 = 3 and nb = 12 / 3 = 4: rows 0-2, 3-5, 6-8 and 9.
    const std::size_t nb = (n + block - 1) / block;
    const auto block_rows = [&](std::size_t b) { return RowRange{b * block, std::min((b + 1) * block, n)}; };

    {
        // An exception may not leave an OpenMP loop body, so each task runs through `error` and a
        // failure surfaces after the loop.
        ParallelError error;
        const auto blocks = static_cast<std::ptrdiff_t>(nb);
#pragma omp parallel for num_threads(threads) schedule(nonmonotonic : dynamic, 1)
        for (std::ptrdiff_t b = 0; b < blocks; ++b) {
            error.run([&] {
                const RowRange rows = block_rows(static_cast<std::size_t>(b));
                sweep.sweep(rows, rows, scratch[omp_get_thread_num()].data(), &error);
            });
        }
        error.rethrow_if_failed("brute-force k-NN (diagonal)");
    }

    // Within a round no block appears twice, so the threads of a round touch
    // disjoint candidate lists; the region boundary orders the rounds.
    for (const std::vector<detail::BlockPair>& round : detail::round_robin_schedule(nb)) {
        ParallelError error;
        const auto pairs = static_cast<std::ptrdiff_t>(round.size());
#pragma omp parallel for num_threads(threads) schedule(nonmonotonic : dynamic, 1)
        for (std::ptrdiff_t x = 0; x < pairs; ++x) {
            error.run([&] {
                const detail::BlockPair& pair = round[static_cast<std::size_t>(x)];
                sweep.sweep(block_rows(pair.first), block_rows(pair.second), scratch[omp_get_thread_num()].data(),
                            &error);
            });
        }
        error.rethrow_if_failed("brute-force k-NN (round)");
    }

    sweep.write(graph, threads);
    return graph;
}

}  // namespace trelk
