/*
 * Computes the exact values between each sampled row and all rows, takes the k-th best as a
 * threshold, and counts the graph's listed neighbours that reach it. Sampled rows run in parallel,
 * each writing only its own slot of hits, so the final sum needs no lock.
 */
#include "graph/sampled_recall.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "runtime/parallel_error.h"
#include "runtime/thread_count.h"
#include "core/metric.h"

namespace trelk {

double sampled_recall(const float* data, std::size_t n, std::size_t dim, const KnnGraph& graph, std::size_t sample,
                      int num_threads) {
    const std::size_t k = graph.k;
    const std::size_t rows = std::min(sample, n);
    // With no rows, no neighbours or no second row nothing can be missed, so recall is 1; past
    // this point expected is at least 1.
    if (rows == 0 || k == 0 || n < 2) return 1.0;
    const std::size_t expected = std::min(k, n - 1);
    const Metric metric = graph.metric;
    std::vector<RowTerms> terms(n);
    for (std::size_t i = 0; i < n; ++i) terms[i] = dense_row_terms(metric, data + i * dim, dim);
    std::vector<std::size_t> hits(rows, 0);
    ParallelError error;
    const auto count = static_cast<long long>(rows);
#pragma omp parallel for num_threads(resolve_thread_count(num_threads)) schedule(dynamic, 1)
    for (long long t = 0; t < count; ++t) {
        error.run([&] {
            // Distinct because rows <= n: n = 10 and rows = 4 give rows 0, 2, 5 and 7.
            const std::size_t i = static_cast<std::size_t>(t) * n / rows;
            std::vector<double> sims(n, 0.0);
            for (std::size_t j = 0; j < n; ++j) {
                sims[j] = exact_value(metric, data + i * dim, data + j * dim, dim, terms[i], terms[j]);
            }
            std::vector<double> others;
            others.reserve(n - 1);
            for (std::size_t j = 0; j < n; ++j) {
                if (j != i) others.push_back(sims[j]);
            }
            // Larger values are nearer, so descending order puts the k-th best at expected - 1
            // without a full sort.
            std::nth_element(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(expected - 1), others.end(),
                             std::greater<>());
            const double kth = others[expected - 1];
            std::size_t found = 0;
            for (std::size_t s = 0; s < k; ++s) {
                const int32_t j = graph.neighbours[i * k + s];
                if (j >= 0 && static_cast<std::size_t>(j) != i && sims[static_cast<std::size_t>(j)] >= kth) ++found;
            }
            // Ties at the threshold can make found exceed expected; the cap keeps recall from
            // passing 1.
            hits[static_cast<std::size_t>(t)] = std::min(found, expected);
        });
    }
    error.rethrow_if_failed("recall check");
    return static_cast<double>(std::accumulate(hits.begin(), hits.end(), std::size_t{0})) /
           static_cast<double>(rows * expected);
}

}  // namespace trelk
