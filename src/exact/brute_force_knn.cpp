#include "exact/brute_force_knn.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/limits.h"
#include "core/top_k.h"
#include "exact/metric_pair_sweep.h"
#include "exact/pair_sweep.h"
#include "exact/round_robin_schedule.h"
#include "runtime/parallel_error.h"
#include "runtime/thread_count.h"
#include "simd/dot_kernels.h"
#include "simd/simd_isa.h"

namespace trelk {

namespace {

using detail::PairSweepContext;
using detail::RowRange;
using detail::TopK;

void check_row_limit(std::size_t n_rows) {
    if (n_rows > kMaxIdRows) throw id_range_error("build_knn_graph: the matrix has " + std::to_string(n_rows) + " rows");
}

void write_rows(std::vector<TopK>& lists, KnnGraph& graph, int threads) {
    const std::size_t k = graph.k;
    const auto rows = static_cast<std::ptrdiff_t>(lists.size());
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        TopK& list = lists[r];
        list.sort_best_first();
        const std::size_t base = static_cast<std::size_t>(r) * k;
        for (std::size_t s = 0; s < list.items.size(); ++s) {
            graph.neighbours[base + s] = list.items[s].id;
            graph.similarities[base + s] = list.items[s].similarity;
        }
    }
}

}  // namespace

KnnGraph brute_force_knn(const Block_CSR<float>& matrix, std::size_t k, Metric metric) {
    const std::size_t n = matrix.n_rows;
    check_row_limit(n);
    KnnGraph graph = make_empty_graph(n, k);
    graph.metric = metric;
    if (n == 0 || k == 0) return graph;

    const int threads = resolve_thread_count(0);
    // Progress counts compared pairs; every one of the n(n-1)/2 is compared once.
    plan_progress(static_cast<uint64_t>(n) * (n - 1) / 2);
    detail::SweepRows rows =
        detail::sweep_rows(metric, matrix.row_ptr.data(), matrix.values.data(), n, matrix.n_cols, threads);
    const auto T = static_cast<std::size_t>(threads);
    std::vector<TopK> lists;
    lists.reserve(n);
    // A row can never collect more than n - 1 candidates.
    for (std::size_t i = 0; i < n; ++i) lists.emplace_back(k, std::min(k, n - 1));

    const bool tiled = selected_simd_isa() == SimdIsa::avx2;
    const PairSweepContext ctx = detail::sweep_context(metric, rows, matrix.row_ptr.data(), matrix.col_idx.data(),
                                                       matrix.values.data(), matrix.n_cols, tiled, lists.data());
    std::vector<aligned_vector<float>> scratch;
    scratch.reserve(T);
    for (std::size_t t = 0; t < T; ++t) scratch.emplace_back(detail::sweep_scratch_floats(ctx.n_cols, tiled), 0.0f);

    // About 2T blocks, so that each round offers about T pairs.
    const std::size_t block = (n + 2 * T - 1) / (2 * T);
    const std::size_t nb = (n + block - 1) / block;
    const auto block_rows = [&](std::size_t b) { return RowRange{b * block, std::min((b + 1) * block, n)}; };

    {
        ParallelError error;
        const auto blocks = static_cast<std::ptrdiff_t>(nb);
#pragma omp parallel for num_threads(threads) schedule(nonmonotonic : dynamic, 1)
        for (std::ptrdiff_t b = 0; b < blocks; ++b) {
            error.run([&] {
                const RowRange rows = block_rows(static_cast<std::size_t>(b));
                detail::sweep_pairs(ctx, rows, rows, scratch[omp_get_thread_num()].data(), &error);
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
                detail::sweep_pairs(ctx, block_rows(pair.first), block_rows(pair.second),
                                    scratch[omp_get_thread_num()].data(), &error);
            });
        }
        error.rethrow_if_failed("brute-force k-NN (round)");
    }

    write_rows(lists, graph, threads);
    return graph;
}

}  // namespace trelk
