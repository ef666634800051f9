#include "graph/recall_estimate.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <queue>
#include <set>
#include <unordered_map>
#include <utility>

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
// reference and the graph's rows must be judged by the same numbers. A listed
// row counts when its value reaches the k-th exact value within the rounding
// of a double computation, so rows that tie exactly under the metric (scaled
// copies under cosine, say) count whichever way rounding split them.
bool reaches(Metric metric, std::size_t dim, double value, double kth) {
    return value >= kth - exact_value_slack(metric, dim, kth);
}

// Runs body(t) for every sampled row t on `num_threads` threads; each row
// writes only its own slot, so the outcome does not depend on the schedule.
// `units` of progress are spent evenly over the rows.
template <class Body>
void for_each_sampled(std::size_t count, int num_threads, const char* what, Body&& body, uint64_t units = 0) {
    ParallelError error;
    const auto rows = static_cast<long long>(count);
#pragma omp parallel for num_threads(resolve_thread_count(num_threads)) schedule(dynamic, 1)
    for (long long t = 0; t < rows; ++t) {
        error.run([&] {
            const auto row = static_cast<uint64_t>(t);
            body(static_cast<std::size_t>(t));
            error.advance(units * (row + 1) / count - units * row / count);
        });
    }
    error.rethrow_if_failed(what);
}

double kth_largest(std::vector<double>& values, std::size_t kth) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(kth - 1), values.end(),
                     std::greater<>());
    return values[kth - 1];
}

// A reference of `queries` rows whose neighbours are sought among `searched`
// rows; with `excludes_self` they are the same rows and none is its own.
RecallReference empty_reference(std::size_t queries, std::size_t searched, bool excludes_self, std::size_t k,
                                std::vector<std::size_t> rows, Metric metric) {
    RecallReference reference;
    reference.metric = metric;
    reference.n = queries;
    reference.excludes_self = excludes_self;
    const std::size_t others = excludes_self && searched != 0 ? searched - 1 : searched;
    reference.expected = std::min(k, others);
    if (reference.expected != 0) reference.rows = std::move(rows);
    reference.kth.assign(reference.rows.size(), 0.0);
    return reference;
}

// `listed(i)` gives the rows listed for query row i (ids, -1 for an empty
// slot); `count_hits(t, i, rows)` counts those that reach the reference.
template <class Listed, class CountHits>
RecallEstimate lists_recall(const RecallReference& reference, Listed&& listed_of, int num_threads,
                            CountHits&& count_hits) {
    if (reference.expected == 0) return {};
    std::vector<std::size_t> hits(reference.rows.size(), 0);
    for_each_sampled(reference.rows.size(), num_threads, "recall estimate", [&](std::size_t t) {
        const std::size_t i = reference.rows[t];
        std::vector<std::size_t> listed;
        for (const int32_t j : listed_of(i)) {
            if (j >= 0 && !(reference.excludes_self && static_cast<std::size_t>(j) == i)) {
                listed.push_back(static_cast<std::size_t>(j));
            }
        }
        hits[t] = std::min(count_hits(t, i, listed), reference.expected);
    });
    return summarise_recall(hits, reference.expected, reference.n);
}

template <class CountHits>
RecallEstimate graph_recall(const RecallReference& reference, const KnnGraph& graph, int num_threads,
                            CountHits&& count_hits) {
    if (graph.k == 0) return {};
    const auto listed_of = [&graph](std::size_t i) {
        const int32_t* row = graph.neighbours.data() + i * graph.k;
        return std::vector<int32_t>(row, row + graph.k);
    };
    return lists_recall(reference, listed_of, num_threads, std::forward<CountHits>(count_hits));
}

// The rows whose approximate score may reach the approximate k-th best less
// `margin`, gathered while the rows stream by: the k-th best so far only
// rises, so a row below it less the margin can never qualify later.
class Shortlist {
public:
    Shortlist(std::size_t kth, double margin) : kth_(kth), margin_(margin), prune_at_(4 * kth + 64) {}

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
        if (rows_.size() > prune_at_) {
            prune();
            // Rows that tie within the margin all stay: the next prune waits
            // until the list has doubled, so pruning costs O(1) per offer
            // however many rows the floor admits.
            prune_at_ = std::max(prune_at_, 2 * rows_.size());
        }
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
    std::size_t prune_at_;
    double floor_ = -std::numeric_limits<double>::infinity();
    std::priority_queue<double, std::vector<double>, std::greater<>> best_;
    std::vector<std::pair<double, std::size_t>> rows_;
};

// The rows as the float screen compares them, written on demand. Under
// euclidean and sqeuclidean they are centred on the column means, which moves
// no distance and makes the float dot products' rounding scale with the
// rows' spread rather than with their distance from the origin: rows far
// from the origin would otherwise leave a margin that admits every row.
// Under cosine and correlation they are prepared as the metric prepares them
// (centred for correlation, then unit length), so a pair's score is their dot
// product; under inner product they are the rows as given. The score of a
// pair is dot(screened a, screened b) - offset(a) - offset(b).
class ScreenRows {
public:
    ScreenRows(Metric metric, const DenseRowSource& rows, int num_threads)
        : metric_(metric), rows_(rows), dim_(rows.dim()), shift_(rows.dim(), 0.0f), norms_(rows.size()),
          offsets_(rows.size(), 0.0), terms_(rule(metric).unit ? rows.size() : 0) {
        const MetricRule r = rule(metric);
        const std::size_t n = rows.size();
        if (r.half_norm_offset && n != 0) {
            std::vector<double> sums(dim_, 0.0);
            for (std::size_t j = 0; j < n; ++j) {
                const float* row = rows.row(j);
                for (std::size_t c = 0; c < dim_; ++c) sums[c] += row[c];
            }
            for (std::size_t c = 0; c < dim_; ++c) shift_[c] = static_cast<float>(sums[c] / static_cast<double>(n));
        }
        for_each_sampled(chunk_count(n, kRowsPerChunk), num_threads, "recall reference", [&](std::size_t chunk) {
            std::vector<float> row(dim_);
            const std::size_t end = std::min(n, (chunk + 1) * kRowsPerChunk);
            for (std::size_t j = chunk * kRowsPerChunk; j < end; ++j) {
                if (r.unit) terms_[j] = dense_row_terms(metric, rows.row(j), dim_);
                write(j, row.data());
                const double squared = dense_dot_scalar(row.data(), row.data(), dim_);
                norms_[j] = std::sqrt(squared);
                if (r.half_norm_offset) offsets_[j] = 0.5 * squared;
            }
        });
        widest_ = norms_.empty() ? 0.0 : *std::max_element(norms_.begin(), norms_.end());
    }

    // Row j screened into out[0, dim); the entries past dim are left alone.
    void write(std::size_t j, float* out) const {
        write_row(rows_.row(j), rule(metric_).unit ? &terms_[j] : nullptr, out);
    }

    // Any row of the same width screened as the rows are (a query's, say);
    // returns its (norm, offset).
    std::pair<double, double> write_other(const float* row, float* out) const {
        const RowTerms terms = rule(metric_).unit ? dense_row_terms(metric_, row, dim_) : RowTerms{};
        write_row(row, &terms, out);
        const double squared = dense_dot_scalar(out, out, dim_);
        return {std::sqrt(squared), rule(metric_).half_norm_offset ? 0.5 * squared : 0.0};
    }

    double norm(std::size_t j) const { return norms_[j]; }
    double offset(std::size_t j) const { return offsets_[j]; }
    double widest() const { return widest_; }

private:
    static constexpr std::size_t kRowsPerChunk = 4096;
    static std::size_t chunk_count(std::size_t n, std::size_t per) { return (n + per - 1) / per; }

    void write_row(const float* row, const RowTerms* terms, float* out) const {
        if (rule(metric_).unit) {
            for (std::size_t c = 0; c < dim_; ++c) {
                out[c] = static_cast<float>((static_cast<double>(row[c]) - terms->mean) * terms->scale);
            }
        } else {
            // A float difference of two nearby floats is exact; the shift's
            // own rounding moves every row alike.
            for (std::size_t c = 0; c < dim_; ++c) out[c] = row[c] - shift_[c];
        }
    }

    Metric metric_;
    const DenseRowSource& rows_;
    std::size_t dim_;
    std::vector<float> shift_;
    std::vector<double> norms_, offsets_;
    std::vector<RowTerms> terms_;
    double widest_ = 0.0;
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

std::vector<std::size_t> recall_more_rows(std::size_t n, uint64_t seed, const std::vector<std::size_t>& have,
                                          std::size_t count) {
    const std::set<std::size_t> taken(have.begin(), have.end());
    count = std::min(count, n - std::min(n, taken.size()));
    // A lazily shuffled permutation of the rows (positions swapped on first
    // touch are remembered in `moved`), read from its start, skipping rows
    // already sampled: a uniform draw of the rest, from a stream of the seed
    // apart from the first sample's.
    std::unordered_map<std::size_t, std::size_t> moved;
    const auto at = [&moved](std::size_t p) {
        const auto found = moved.find(p);
        return found == moved.end() ? p : found->second;
    };
    std::set<std::size_t> chosen;
    uint64_t state = detail::mix64(seed ^ 0x4d6f'7265'526f'7773ULL);
    for (std::size_t p = 0; p < n && chosen.size() < count; ++p) {
        state = detail::mix64(state);
        const std::size_t swap = p + static_cast<std::size_t>(state % static_cast<uint64_t>(n - p));
        const std::size_t row = at(swap);
        moved[swap] = at(p);
        if (!taken.count(row)) chosen.insert(row);
    }
    return {chosen.begin(), chosen.end()};
}

RecallReference merge_references(RecallReference a, const RecallReference& b) {
    std::vector<std::pair<std::size_t, double>> rows;
    for (std::size_t t = 0; t < a.rows.size(); ++t) rows.emplace_back(a.rows[t], a.kth[t]);
    for (std::size_t t = 0; t < b.rows.size(); ++t) rows.emplace_back(b.rows[t], b.kth[t]);
    std::sort(rows.begin(), rows.end());
    a.rows.clear();
    a.kth.clear();
    for (const auto& [row, kth] : rows) {
        a.rows.push_back(row);
        a.kth.push_back(kth);
    }
    return a;
}

bool straddles_target(const RecallEstimate& estimate, double target) {
    return estimate.low < target && estimate.high >= target && estimate.estimate < 1.0;
}

bool meets_target(const RecallEstimate& estimate, double target) {
    return estimate.low >= target || estimate.estimate >= 1.0;
}

uint64_t recall_reference_units(std::size_t n, std::size_t sampled) {
    return static_cast<uint64_t>(n / 2) * sampled / kRecallSampleRows;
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

RecallReference dense_recall_reference(const float* data, std::size_t n, std::size_t dim, std::size_t k, uint64_t seed,
                                       int num_threads, Metric metric) {
    return dense_recall_reference_of(data, n, dim, k, recall_sample_rows(n, seed), num_threads, metric);
}

double sampled_recall(const float* data, std::size_t n, std::size_t dim, const KnnGraph& graph, std::size_t sample,
                      int num_threads) {
    const std::size_t count = std::min(sample, n);
    std::vector<std::size_t> rows(count);
    for (std::size_t t = 0; t < count; ++t) rows[t] = t * n / count;
    // A check after the build, outside its progress plan.
    const RecallReference reference =
        dense_recall_reference_of(data, n, dim, graph.k, std::move(rows), num_threads, graph.metric, false);
    return dense_graph_recall(data, dim, reference, graph, num_threads).estimate;
}

RecallReference dense_recall_reference_of(const float* data, std::size_t n, std::size_t dim, std::size_t k,
                                          std::vector<std::size_t> rows, int num_threads, Metric metric,
                                          bool counts_progress) {
    const DenseRowSource source(data, n, dim);
    return dense_recall_reference_between(source, source, k, std::move(rows), true, num_threads, metric,
                                          counts_progress);
}

RecallReference dense_recall_reference_between(const DenseRowSource& queries, const DenseRowSource& searched,
                                               std::size_t k, std::vector<std::size_t> rows, bool excludes_self,
                                               int num_threads, Metric metric, bool counts_progress) {
    const std::size_t n = searched.size();
    RecallReference reference = empty_reference(queries.size(), n, excludes_self, k, std::move(rows), metric);
    if (reference.rows.empty()) return reference;
    const std::size_t count = reference.rows.size();
    const uint64_t units = counts_progress ? recall_reference_units(n, excludes_self ? kRecallSampleRows : count) : 0;
    const std::vector<std::size_t> skip = excludes_self ? reference.rows : std::vector<std::size_t>(count, n);
    const std::vector<std::vector<double>> nearest =
        dense_nearest_values(queries, searched, reference.expected, reference.rows, skip, num_threads, metric, units);
    for (std::size_t t = 0; t < count; ++t) reference.kth[t] = nearest[t][reference.expected - 1];
    return reference;
}

std::vector<std::vector<double>> dense_nearest_values(const DenseRowSource& queries, const DenseRowSource& searched,
                                                      std::size_t k, const std::vector<std::size_t>& rows,
                                                      const std::vector<std::size_t>& skip, int num_threads,
                                                      Metric metric, uint64_t units) {
    const std::size_t n = searched.size();
    const std::size_t dim = searched.dim();
    const std::size_t count = rows.size();
    std::vector<std::vector<double>> nearest(count);
    if (count == 0 || k == 0 || n == 0) return nearest;
    const ScreenRows screen(metric, searched, num_threads);
    // Eight given rows at a time meet each searched row in one blocked kernel
    // call, which reads the row once for all eight: the pass over the rows
    // costs about what the memory traffic does.
    using AlignedFloats = std::vector<float, AlignedAllocator<float, 64>>;
    constexpr std::size_t lanes = detail::kBlockLanes;
    const std::size_t stride = detail::padded_dim(dim);
    const std::size_t blocks = (count + lanes - 1) / lanes;
    AlignedFloats sampled(blocks * lanes * stride, 0.0f);
    // (norm, offset) of each given row as screened.
    std::vector<std::pair<double, double>> terms(count);
    for (std::size_t t = 0; t < count; ++t) {
        terms[t] = screen.write_other(queries.row(rows[t]), sampled.data() + t * stride);
    }
    // The float pass only shortlists: a float dot product of screened rows is
    // within about dim float roundings of |a| |b| of the exact one, so a score
    // within twice that of the k-th best so far is shortlisted and judged in
    // double (see Shortlist).
    const double roundings = static_cast<double>(dim + 4) * std::ldexp(1.0, -22);
    for_each_sampled(
        blocks, num_threads, "recall reference",
        [&](std::size_t block) {
            const std::size_t first = block * lanes;
            const std::size_t used = std::min(lanes, count - first);
            const float* tile[lanes];
            for (std::size_t l = 0; l < used; ++l) tile[l] = sampled.data() + (first + l) * stride;
            for (std::size_t l = used; l < lanes; ++l) tile[l] = tile[0];
            std::vector<Shortlist> shortlists;
            for (std::size_t l = 0; l < used; ++l) {
                shortlists.emplace_back(k, roundings * terms[first + l].first * screen.widest());
            }
            AlignedFloats row(stride, 0.0f);
            float dots[lanes];
            for (std::size_t j = 0; j < n; ++j) {
                screen.write(j, row.data());
                detail::block_dots8(row.data(), tile, stride, dots);
                for (std::size_t l = 0; l < used; ++l) {
                    if (j == skip[first + l]) continue;
                    const auto [norm, offset] = terms[first + l];
                    double dot = dots[l];
                    // The float sum may have underflowed or saturated.
                    if (norm * screen.norm(j) < kFloatDotMinNormProduct || !std::isfinite(dots[l])) {
                        dot = dense_dot_scalar(tile[l], row.data(), dim);
                    }
                    shortlists[l].offer(dot - offset - screen.offset(j), j);
                }
            }
            for (std::size_t l = 0; l < used; ++l) {
                const float* query = queries.row(rows[first + l]);
                std::vector<double>& exact = nearest[first + l];
                for (const std::size_t j : shortlists[l].rows()) {
                    exact.push_back(exact_value(metric, query, searched.row(j), dim));
                }
                const std::size_t kept = std::min(k, exact.size());
                std::partial_sort(exact.begin(), exact.begin() + static_cast<std::ptrdiff_t>(kept), exact.end(),
                                  std::greater<>());
                exact.resize(kept);
            }
        },
        units);
    return nearest;
}

RecallEstimate dense_graph_recall(const float* data, std::size_t dim, const RecallReference& reference,
                                  const KnnGraph& graph, int num_threads) {
    const DenseRowSource source(data, reference.n, dim);
    return dense_graph_recall_between(source, source, reference, graph, num_threads);
}

namespace {

// Counts the listed rows of query row i that reach the reference's k-th value.
struct DenseHits {
    const DenseRowSource& queries;
    const DenseRowSource& searched;
    const RecallReference& reference;

    std::size_t operator()(std::size_t t, std::size_t i, const std::vector<std::size_t>& listed) const {
        const std::size_t dim = searched.dim();
        const float* query = queries.row(i);
        std::size_t found = 0;
        for (const std::size_t j : listed) {
            // A row inserted after the reference was made is not judged: it
            // counts as a miss.
            if (j >= searched.size()) continue;
            found += reaches(reference.metric, dim, exact_value(reference.metric, query, searched.row(j), dim),
                             reference.kth[t]);
        }
        return found;
    }
};

}  // namespace

RecallEstimate dense_graph_recall_between(const DenseRowSource& queries, const DenseRowSource& searched,
                                          const RecallReference& reference, const KnnGraph& graph, int num_threads) {
    return graph_recall(reference, graph, num_threads, DenseHits{queries, searched, reference});
}

RecallEstimate dense_lists_recall(const float* data, std::size_t dim, const RecallReference& reference,
                                  const std::function<std::vector<int32_t>(std::size_t)>& listed, int num_threads) {
    const DenseRowSource source(data, reference.n, dim);
    return lists_recall(reference, listed, num_threads, DenseHits{source, source, reference});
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
    // The value of rows i (scattered into `dense`) and j. Similarities come
    // from a dot product in double, whose products and sums round far below
    // what separates two float rows; distances from the rows' differences, as
    // the norm-and-dot form would cancel away the digits of rows far from
    // the origin.
    double value(const std::vector<float>& dense, std::size_t i, std::size_t j, const RowTerms& ti,
                 const RowTerms& tj) const {
        if (rule(metric).half_norm_offset) {
            return sparse_exact_value(metric, columns + starts[i], values + starts[i], size(i), ti, columns + starts[j],
                                      values + starts[j], size(j), tj, dim);
        }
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
    return csr_recall_reference_of(matrix, k, recall_sample_rows(matrix.n_rows, seed), num_threads, metric);
}

RecallReference csr_recall_reference_of(const Block_CSR<float>& matrix, std::size_t k, std::vector<std::size_t> sample,
                                        int num_threads, Metric metric, bool counts_progress) {
    const std::size_t n = matrix.n_rows;
    RecallReference reference = empty_reference(n, n, true, k, std::move(sample), metric);
    if (reference.rows.empty()) return reference;
    const CsrRows rows = csr_rows(matrix, metric);
    std::vector<RowTerms> terms(n);
    for (std::size_t j = 0; j < n; ++j) terms[j] = rows.terms(j);
    for_each_sampled(
        reference.rows.size(), num_threads, "recall reference",
        [&](std::size_t t) {
            const std::size_t i = reference.rows[t];
            std::vector<float> dense(rows.dim, 0.0f);
            rows.scatter(i, dense);
            std::vector<double> values;
            values.reserve(n - 1);
            for (std::size_t j = 0; j < n; ++j) {
                if (j != i) values.push_back(rows.value(dense, i, j, terms[i], terms[j]));
            }
            reference.kth[t] = kth_largest(values, reference.expected);
        },
        counts_progress ? recall_reference_units(n) : 0);
    return reference;
}

RecallEstimate csr_graph_recall(const Block_CSR<float>& matrix, const RecallReference& reference, const KnnGraph& graph,
                                int num_threads) {
    const CsrRows rows = csr_rows(matrix, reference.metric);
    return graph_recall(
        reference, graph, num_threads, [&](std::size_t t, std::size_t i, const std::vector<std::size_t>& listed) {
            std::vector<float> dense(rows.dim, 0.0f);
            rows.scatter(i, dense);
            const RowTerms ti = rows.terms(i);
            std::size_t found = 0;
            for (const std::size_t j : listed) {
                found += reaches(rows.metric, rows.dim, rows.value(dense, i, j, ti, rows.terms(j)), reference.kth[t]);
            }
            return found;
        });
}

}  // namespace trelk
