#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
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

// A sample whose estimate cannot tell which side of a target the recall is
// on (its interval straddles the target) grows to this many times
// kRecallSampleRows before a build refines on its word: the interval
// narrows by half, so a graph a little above its target is seldom refined
// for want of evidence, at a few more passes over the rows.
inline constexpr std::size_t kRecallSampleGrowth = 4;

// The exact neighbourhood of each sampled query row: the value (core/metric.h)
// of its exact k-th nearest searched row under the metric. Computed once and
// reused for every graph compared with it while a build refines.
struct RecallReference {
    Metric metric = Metric::cosine;
    std::size_t n = 0;              // query rows, the population the sample is drawn from
    std::size_t expected = 0;       // how many true neighbours a row has: min(k, searched rows - 1 if self)
    bool excludes_self = true;      // query row i is searched row i, left out of its own neighbours
    std::vector<std::size_t> rows;  // ascending
    std::vector<double> kth;        // per sampled row
};

// Rows of `dim` floats, row-major in one array or one pointer per row (the
// vectors an index stores, say, or a few rows made dense on demand).
class DenseRowSource {
public:
    DenseRowSource(const float* data, std::size_t n, std::size_t dim) : data_(data), n_(n), dim_(dim) {}
    DenseRowSource(std::vector<const float*> rows, std::size_t dim)
        : pointers_(std::move(rows)), n_(pointers_.size()), dim_(dim), by_pointer_(true) {}

    const float* row(std::size_t j) const { return by_pointer_ ? pointers_[j] : data_ + j * dim_; }
    std::size_t size() const noexcept { return n_; }
    std::size_t dim() const noexcept { return dim_; }

private:
    const float* data_ = nullptr;
    std::vector<const float*> pointers_;
    std::size_t n_;
    std::size_t dim_;
    bool by_pointer_ = false;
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

// `count` more distinct rows below n, none of them in `have`, ascending (fewer
// when the rest of the rows are fewer): a uniform draw of the rest, seeded
// apart from recall_sample_rows.
std::vector<std::size_t> recall_more_rows(std::size_t n, uint64_t seed, const std::vector<std::size_t>& have,
                                          std::size_t count);
// The reference of both references' rows (distinct, over the same rows).
RecallReference merge_references(RecallReference a, const RecallReference& b);

// References over a dense row-major (n, dim) array and over a CSR matrix.
// Values are the metric's, judged in double precision.
RecallReference dense_recall_reference(const float* data, std::size_t n, std::size_t dim, std::size_t k, uint64_t seed,
                                       int num_threads, Metric metric = Metric::cosine);
// The same over the given rows (ascending, distinct, below n); the
// references count recall_reference_units(n) of progress unless told not to.
RecallReference dense_recall_reference_of(const float* data, std::size_t n, std::size_t dim, std::size_t k,
                                          std::vector<std::size_t> rows, int num_threads, Metric metric,
                                          bool counts_progress = true);
// The general form: the exact neighbours of the given `rows` of `queries`
// (ascending, distinct, below queries.size()) among the `searched` rows; with
// `excludes_self`, queries and searched rows are the same rows and a row is
// not its own neighbour.
RecallReference dense_recall_reference_between(const DenseRowSource& queries, const DenseRowSource& searched,
                                               std::size_t k, std::vector<std::size_t> rows, bool excludes_self,
                                               int num_threads, Metric metric, bool counts_progress = true);
// The exact values (best first) of the k nearest `searched` rows of each of
// the given `rows` of `queries`, leaving out searched row skip[t] for rows[t]
// (none when skip[t] >= searched.size()); fewer when fewer rows are searched.
// The references above take their k-th from these; a caller holding the
// searched rows in blocks merges the blocks' lists. Spends `units` of progress.
std::vector<std::vector<double>> dense_nearest_values(const DenseRowSource& queries, const DenseRowSource& searched,
                                                      std::size_t k, const std::vector<std::size_t>& rows,
                                                      const std::vector<std::size_t>& skip, int num_threads,
                                                      Metric metric, uint64_t units = 0);
RecallReference csr_recall_reference(const Block_CSR<float>& matrix, std::size_t k, uint64_t seed, int num_threads,
                                     Metric metric = Metric::cosine);
RecallReference csr_recall_reference_of(const Block_CSR<float>& matrix, std::size_t k, std::vector<std::size_t> rows,
                                        int num_threads, Metric metric, bool counts_progress = true);

// The recall of `graph` on the reference's rows, under the reference's metric.
// A listed row counts when it is as close as the exact k-th, so any of several
// rows tied there counts. The interval is taken over per-row recalls, not over
// slots: the slots of one row miss together.
RecallEstimate dense_graph_recall(const float* data, std::size_t dim, const RecallReference& reference,
                                  const KnnGraph& graph, int num_threads);
// The same for a graph whose row i answers query row i with searched rows.
RecallEstimate dense_graph_recall_between(const DenseRowSource& queries, const DenseRowSource& searched,
                                          const RecallReference& reference, const KnnGraph& graph, int num_threads);
// The same for lists given row by row: `listed(i)` is row i's list (ids, -1
// for an empty slot), asked for the reference's rows only.
RecallEstimate dense_lists_recall(const float* data, std::size_t dim, const RecallReference& reference,
                                  const std::function<std::vector<int32_t>(std::size_t)>& listed, int num_threads);
RecallEstimate csr_graph_recall(const Block_CSR<float>& matrix, const RecallReference& reference, const KnnGraph& graph,
                                int num_threads);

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
// Whether the interval reaches both sides of the target, so that a larger
// sample is needed to say which side the recall is on.
bool straddles_target(const RecallEstimate& estimate, double target);

// Progress units of a reference over n searched rows: a pass over the rows
// for every sampled row, about half a query of every row when the sample is
// full. The references advance them.
uint64_t recall_reference_units(std::size_t n, std::size_t sampled = kRecallSampleRows);

// Puts the estimate, its interval and the target on the graph.
void record_recall(KnnGraph& graph, const RecallEstimate& estimate, double target);

// Per-row hit counts (each at most `expected`) of a sample of `sample` rows
// out of n, summarised as an estimate with its interval.
RecallEstimate summarise_recall(const std::vector<std::size_t>& hits, std::size_t expected, std::size_t n);

}  // namespace trelk
