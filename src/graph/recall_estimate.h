#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/block_csr.h"
#include "core/knn_graph.h"
#include "core/metric.h"

namespace trelk {

// The recall a built graph aims for unless its caller says otherwise.
inline constexpr double kDefaultTargetRecall = 0.97;

// Rows whose exact neighbours the estimate compares the graph with. Each
// costs one pass over every row, against the build's dozens of candidate
// comparisons per row: 256 rows keep the estimate to a few per cent of the
// build while the interval over their per-row recalls is about +-0.01 wide at
// recalls near the target. Smaller sets are estimated on every row, which
// makes the estimate exact.
inline constexpr std::size_t kRecallSampleRows = 256;

// The exact neighbourhood of each sampled row: the value (core/metric.h) of
// its exact k-th nearest other row under the metric. Computed once and reused for every graph compared
// with it while a build refines.
struct RecallReference {
    Metric metric = Metric::cosine;
    std::size_t n = 0;
    std::size_t expected = 0;       // min(k, n - 1): how many true neighbours a row has
    std::vector<std::size_t> rows;  // ascending
    std::vector<double> kth;        // per sampled row
};

// The estimate and its two-sided 95 % interval; all three equal when every
// row was compared.
struct RecallEstimate {
    double estimate = 1.0;
    double low = 1.0;
    double high = 1.0;
};

// min(n, kRecallSampleRows) distinct rows drawn from `seed` alone, ascending.
std::vector<std::size_t> recall_sample_rows(std::size_t n, uint64_t seed);

// References over a dense row-major (n, dim) array and over a CSR matrix.
// Values are the metric's, judged in double precision.
RecallReference dense_recall_reference(const float* data, std::size_t n, std::size_t dim, std::size_t k,
                                       uint64_t seed, int num_threads, Metric metric = Metric::cosine);
// The same over the given rows (ascending, distinct, below n); the
// references count recall_reference_units(n) of progress unless told not to.
RecallReference dense_recall_reference_of(const float* data, std::size_t n, std::size_t dim, std::size_t k,
                                          std::vector<std::size_t> rows, int num_threads, Metric metric,
                                          bool counts_progress = true);
RecallReference csr_recall_reference(const Block_CSR<float>& matrix, std::size_t k, uint64_t seed, int num_threads,
                                     Metric metric = Metric::cosine);

// The recall of `graph` on the reference's rows, under the reference's
// metric. A listed row counts when it is as close as the exact k-th, so any of several rows tied there counts.
// The interval is taken over per-row recalls, not over slots: the slots of
// one row miss together.
RecallEstimate dense_graph_recall(const float* data, std::size_t dim, const RecallReference& reference,
                                  const KnnGraph& graph, int num_threads);
RecallEstimate csr_graph_recall(const Block_CSR<float>& matrix, const RecallReference& reference,
                                const KnnGraph& graph, int num_threads);

// The share of exact neighbours `graph` lists for `sample` rows spread
// evenly over the n rows (all of them when sample >= n): the figure of
// `recall_sample`, judged as the estimate judges.
double sampled_recall(const float* data, std::size_t n, std::size_t dim, const KnnGraph& graph, std::size_t sample,
                      int num_threads);

// Whether an estimate meets a target: the lower end of its interval reaches
// the target, or no sampled row missed a neighbour. The second clause is
// what makes targets near 1 reachable: a sample of rows can never put the
// lower end at 1 (it is about 0.998 for a perfect sample at k = 5), and no
// sample shows more than a perfect one.
bool meets_target(const RecallEstimate& estimate, double target);

// Progress units of a reference over n rows: a pass over the rows for every
// sampled row, about half a query of every row. The references advance them.
uint64_t recall_reference_units(std::size_t n);

// Puts the estimate, its interval and the target on the graph.
void record_recall(KnnGraph& graph, const RecallEstimate& estimate, double target);

// Per-row hit counts (each at most `expected`) of a sample of `sample` rows
// out of n, summarised as an estimate with its interval.
RecallEstimate summarise_recall(const std::vector<std::size_t>& hits, std::size_t expected, std::size_t n);

}  // namespace trelk
