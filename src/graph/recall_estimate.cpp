#include "graph/recall_estimate.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <queue>
#include <set>

#include "core/aligned_allocator.h"
#include "core/mix64.h"
#include "runtime/parallel_error.h"
#include "runtime/thread_count.h"
#include "simd/block_dots.h"
#include "simd/dot_kernels.h"

namespace trelk {

namespace {

// Two-sided 95 % normal quantile.
constexpr double kInterval = 1.959963984540054;

// Every comparison with the reference uses exact_value (core/metric.h): the
// reference and the graph's rows must be judged by the same numbers.
double dense_norm(const float* row, std::size_t dim) { return std::sqrt(dense_dot_scalar(row, row, dim)); }

// Runs body(t) for every sampled row t on `num_threads` threads; each row
// writes only its own slot, so the outcome does not depend on the schedule.
template <class Body>
void for_each_sampled(std::size_t count, int num_threads, const char* what, Body&& body) {
    ParallelError error;
    const auto rows = static_cast<long long>(count);
#pragma omp parallel for num_threads(resolve_thread_count(num_threads)) schedule(dynamic, 1)
    for (long long t = 0; t < rows; ++t) {
        error.run([&] { body(static_cast<std::size_t>(t)); });
    }
    error.rethrow_if_failed(what);
}

double kth_largest(std::vector<double>& values, std::size_t kth) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(kth - 1), values.end(),
                     std::greater<>());
    return values[kth - 1];
}

RecallReference empty_reference(std::size_t n, std::size_t k, uint64_t seed, Metric metric) {
    RecallReference reference;
    reference.metric = metric;
    reference.n = n;
    reference.expected = n < 2 ? 0 : std::min(k, n - 1);
    if (reference.expected != 0) reference.rows = recall_sample_rows(n, seed);
    reference.kth.assign(reference.rows.size(), 0.0);
    return reference;
}

template <class CountHits>
RecallEstimate graph_recall(const RecallReference& reference, const KnnGraph& graph, int num_threads,
                            CountHits&& count_hits) {
    if (reference.expected == 0 || graph.k == 0) return {};
    std::vector<std::size_t> hits(reference.rows.size(), 0);
    for_each_sampled(reference.rows.size(), num_threads, "recall estimate", [&](std::size_t t) {
        const std::size_t i = reference.rows[t];
        std::vector<std::size_t> listed;
        for (std::size_t s = 0; s < graph.k; ++s) {
            const int32_t j = graph.neighbours[i * graph.k + s];
            if (j >= 0 && static_cast<std::size_t>(j) != i) listed.push_back(static_cast<std::size_t>(j));
        }
        hits[t] = std::min(count_hits(t, i, listed), reference.expected);
    });
    return summarise_recall(hits, reference.expected, reference.n);
}

// The rows whose approximate score may reach the approximate k-th best less
// `margin`, gathered while the rows stream by: the k-th best so far only
// rises, so a row below it less the margin can never qualify later.
class Shortlist {
public:
    Shortlist(std::size_t kth, double margin) : kth_(kth), margin_(margin) {}

    void offer(double sim, std::size_t j) {
        if (sim < floor_) return;
        rows_.emplace_back(sim, j);
        if (best_.size() < kth_) {
            best_.push(sim);
        } else if (sim > best_.top()) {
            best_.pop();
            best_.push(sim);
        }
        if (best_.size() == kth_) floor_ = best_.top() - margin_;
        if (rows_.size() > 4 * kth_ + 64) prune();
    }

    std::vector<std::size_t> rows() {
        prune();
        std::vector<std::size_t> out;
        for (const auto& [sim, j] : rows_) out.push_back(j);
        return out;
    }

private:
    void prune() {
        std::erase_if(rows_, [&](const std::pair<double, std::size_t>& e) { return e.first < floor_; });
    }

    std::size_t kth_;
    double margin_;
    double floor_ = -std::numeric_limits<double>::infinity();
    std::priority_queue<double, std::vector<double>, std::greater<>> best_;
    std::vector<std::pair<double, std::size_t>> rows_;
};

}  // namespace

std::vector<std::size_t> recall_sample_rows(std::size_t n, uint64_t seed) {
    const std::size_t count = std::min(n, kRecallSampleRows);
    std::vector<std::size_t> rows;
    if (count == n) {
        rows.resize(n);
        std::iota(rows.begin(), rows.end(), std::size_t{0});
        return rows;
    }
    // Floyd's draw: `count` distinct rows from `count` numbers of the seed's
    // own stream, apart from the streams the builders draw from.
    std::set<std::size_t> chosen;
    uint64_t state = detail::mix64(seed ^ 0x5265'6361'6c6c'2121ULL);
    for (std::size_t j = n - count; j < n; ++j) {
        state = detail::mix64(state);
        const std::size_t t = static_cast<std::size_t>(state % (static_cast<uint64_t>(j) + 1));
        chosen.insert(chosen.count(t) ? j : t);
    }
    return {chosen.begin(), chosen.end()};
}

void record_recall(KnnGraph& graph, const RecallEstimate& estimate, double target) {
    graph.recall_estimate = estimate.estimate;
    graph.recall_interval = std::make_pair(estimate.low, estimate.high);
    graph.recall_target = target;
}

RecallEstimate summarise_recall(const std::vector<std::size_t>& hits, std::size_t expected, std::size_t n) {
    const std::size_t s = hits.size();
    if (s == 0 || expected == 0) return {};
    const double total = static_cast<double>(std::accumulate(hits.begin(), hits.end(), std::size_t{0}));
    const double slots = static_cast<double>(s * expected);
    const double mean = total / slots;
    double squares = 0.0;
    for (const std::size_t h : hits) {
        const double d = static_cast<double>(h) / static_cast<double>(expected) - mean;
        squares += d * d;
    }
    const double row_variance = s > 1 ? squares / static_cast<double>(s - 1) : 0.25;
    // A sample in which every row agrees (all found, say) says the spread is
    // small, not zero: the interval is never narrower than that of
    // independent slots, smoothed away from 0 and 1.
    const double smoothed = (total + 2.0) / (slots + 4.0);
    const double slot_variance_per_row = smoothed * (1.0 - smoothed) / static_cast<double>(expected);
    // Sampling without replacement: a sample of every row is the recall itself.
    const double finite = s >= n ? 0.0 : std::sqrt(static_cast<double>(n - s) / static_cast<double>(n - 1));
    const double half =
        kInterval * std::sqrt(std::max(row_variance, slot_variance_per_row) / static_cast<double>(s)) * finite;
    return {mean, std::max(0.0, mean - half), std::min(1.0, mean + half)};
}

RecallReference dense_recall_reference(const float* data, std::size_t n, std::size_t dim, std::size_t k,
                                       uint64_t seed, int num_threads, Metric metric) {
    RecallReference reference = empty_reference(n, k, seed, metric);
    if (reference.rows.empty()) return reference;
    std::vector<double> norms(n);
    std::vector<RowTerms> terms(n);
    // The largest |row| * scale: how far a float dot product's error can move
    // a score, over the scale of the sampled row.
    double widest = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        norms[j] = dense_norm(data + j * dim, dim);
        terms[j] = dense_row_terms(metric, data + j * dim, dim);
        widest = std::max(widest, norms[j] * terms[j].scale);
    }
    // Eight sampled rows at a time meet each row in one blocked kernel call,
    // which reads the row once for all eight: the pass over the rows costs
    // about what the memory traffic does.
    using AlignedFloats = std::vector<float, AlignedAllocator<float, 64>>;
    constexpr std::size_t lanes = detail::kBlockLanes;
    const std::size_t stride = detail::padded_dim(dim);
    const std::size_t count = reference.rows.size();
    const std::size_t blocks = (count + lanes - 1) / lanes;
    AlignedFloats sampled(blocks * lanes * stride, 0.0f);
    for (std::size_t t = 0; t < count; ++t) {
        std::copy_n(data + reference.rows[t] * dim, dim, sampled.data() + t * stride);
    }
    // The float pass only shortlists: a float dot product is within about dim
    // float roundings of |a| |b|, so a score within twice that (times the
    // scales) of the k-th best so far is shortlisted and judged in double
    // (see Shortlist).
    const double roundings = static_cast<double>(dim + 4) * std::ldexp(1.0, -22);
    const std::size_t kth = reference.expected;
    for_each_sampled(blocks, num_threads, "recall reference", [&](std::size_t block) {
        const std::size_t first = block * lanes;
        const std::size_t used = std::min(lanes, count - first);
        const float* tile[lanes];
        for (std::size_t l = 0; l < used; ++l) tile[l] = sampled.data() + (first + l) * stride;
        for (std::size_t l = used; l < lanes; ++l) tile[l] = tile[0];
        std::vector<Shortlist> shortlists;
        for (std::size_t l = 0; l < used; ++l) {
            const std::size_t i = reference.rows[first + l];
            shortlists.emplace_back(kth, roundings * norms[i] * terms[i].scale * widest);
        }
        AlignedFloats row(stride, 0.0f);
        float dots[lanes];
        for (std::size_t j = 0; j < n; ++j) {
            std::copy_n(data + j * dim, dim, row.data());
            detail::block_dots8(row.data(), tile, stride, dots);
            for (std::size_t l = 0; l < used; ++l) {
                const std::size_t i = reference.rows[first + l];
                if (j == i) continue;
                double dot = dots[l];
                // The float sum may have underflowed or saturated.
                if (norms[i] * norms[j] < kFloatDotMinNormProduct || !std::isfinite(dots[l])) {
                    dot = dense_dot_scalar(data + i * dim, data + j * dim, dim);
                }
                shortlists[l].offer(score_from_dot(dot, terms[i], terms[j]), j);
            }
        }
        for (std::size_t l = 0; l < used; ++l) {
            const std::size_t i = reference.rows[first + l];
            std::vector<double> exact;
            for (const std::size_t j : shortlists[l].rows()) {
                exact.push_back(exact_value(metric, data + i * dim, data + j * dim, dim, terms[i], terms[j]));
            }
            reference.kth[first + l] = kth_largest(exact, kth);
        }
    });
    return reference;
}

RecallEstimate dense_graph_recall(const float* data, std::size_t dim, const RecallReference& reference,
                                  const KnnGraph& graph, int num_threads) {
    return graph_recall(reference, graph, num_threads,
                        [&](std::size_t t, std::size_t i, const std::vector<std::size_t>& listed) {
                            std::size_t found = 0;
                            for (const std::size_t j : listed) {
                                found += exact_value(reference.metric, data + i * dim, data + j * dim, dim) >=
                                         reference.kth[t];
                            }
                            return found;
                        });
}

namespace {

struct CsrRows {
    Metric metric;
    const float* values;
    const index_type* columns;
    const index_type* starts;
    std::size_t dim;

    std::size_t size(std::size_t i) const { return static_cast<std::size_t>(starts[i + 1] - starts[i]); }
    RowTerms terms(std::size_t i) const { return sparse_row_terms(metric, values + starts[i], size(i), dim); }
    // Row i scattered into `dense` (all zeros on entry).
    void scatter(std::size_t i, std::vector<float>& dense) const {
        for (auto p = starts[i]; p < starts[i + 1]; ++p) dense[static_cast<std::size_t>(columns[p])] = values[p];
    }
    // From a dot product in double: its products and sums round far below
    // what separates two float rows.
    double value(const std::vector<float>& dense, std::size_t j, const RowTerms& ti, const RowTerms& tj) const {
        const double dot = sparse_dot_scalar(dense.data(), columns + starts[j], values + starts[j], size(j));
        return value_from_score(metric, score_from_dot(dot, ti, tj));
    }
};

CsrRows csr_rows(const Block_CSR<float>& matrix, Metric metric) {
    return {metric, matrix.values.data(), matrix.col_idx.data(), matrix.row_ptr.data(), matrix.n_cols};
}

}  // namespace

RecallReference csr_recall_reference(const Block_CSR<float>& matrix, std::size_t k, uint64_t seed, int num_threads,
                                     Metric metric) {
    const std::size_t n = matrix.n_rows;
    RecallReference reference = empty_reference(n, k, seed, metric);
    if (reference.rows.empty()) return reference;
    const CsrRows rows = csr_rows(matrix, metric);
    std::vector<RowTerms> terms(n);
    for (std::size_t j = 0; j < n; ++j) terms[j] = rows.terms(j);
    for_each_sampled(reference.rows.size(), num_threads, "recall reference", [&](std::size_t t) {
        const std::size_t i = reference.rows[t];
        std::vector<float> dense(rows.dim, 0.0f);
        rows.scatter(i, dense);
        std::vector<double> values;
        values.reserve(n - 1);
        for (std::size_t j = 0; j < n; ++j) {
            if (j != i) values.push_back(rows.value(dense, j, terms[i], terms[j]));
        }
        reference.kth[t] = kth_largest(values, reference.expected);
    });
    return reference;
}

RecallEstimate csr_graph_recall(const Block_CSR<float>& matrix, const RecallReference& reference,
                                const KnnGraph& graph, int num_threads) {
    const CsrRows rows = csr_rows(matrix, reference.metric);
    return graph_recall(reference, graph, num_threads,
                        [&](std::size_t t, std::size_t i, const std::vector<std::size_t>& listed) {
                            std::vector<float> dense(rows.dim, 0.0f);
                            rows.scatter(i, dense);
                            const RowTerms ti = rows.terms(i);
                            std::size_t found = 0;
                            for (const std::size_t j : listed) {
                                found += rows.value(dense, j, ti, rows.terms(j)) >= reference.kth[t];
                            }
                            return found;
                        });
}

}  // namespace trelk
