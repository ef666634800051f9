/*
 * Answers k-nearest-neighbour queries for dense and CSR rows. Both query forms check their
 * arguments, then give run_query a callback that prepares one row and passes it to the search.
 * run_query searches the graph in parallel and fills row i's own k slots, taking cosine
 * similarities from the graph's distances and rescoring the candidates of other metrics from the
 * stored vectors. The finished element count is read once per call, so every row is answered from
 * the same set of labels.
 */
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <omp.h>

#include "core/limits.h"
#include "hnsw/hnsw_index.h"
#include "hnsw/hnsw_limits.h"
#include "hnsw/row_normalise.h"
#include "runtime/parallel_error.h"

namespace trelk {

namespace {

// One query's answer under a metric other than cosine. The graph ranks by
// float distances, which lose the digits of close pairs to cancellation, so
// each candidate's value is computed again in double from the stored vector,
// and the k best by that value (ties by lower label) are written. Cosine
// keeps the graph's own values, as its results always had.
void write_exact_values(detail::TrelkHnswGraph& graph, Metric metric, const float* query, std::size_t dim,
                        const std::vector<std::pair<float, hnswlib::labeltype>>& found, std::size_t self, std::size_t k,
                        int32_t* ids, float* values) {
    // The distances need no row terms; the similarities need each row's.
    const bool with_terms = !rule(metric).half_norm_offset;
    const RowTerms query_terms = with_terms ? dense_row_terms(metric, query, dim) : RowTerms{};
    // Kept per thread to reuse their memory between queries, so labels must be cleared first;
    // vectors_of resizes the other to match.
    thread_local std::vector<hnswlib::labeltype> labels;
    thread_local std::vector<const float*> vectors;
    labels.clear();
    for (const auto& candidate : found) {
        if (candidate.second != self) labels.push_back(candidate.second);
    }
    // Fills vectors in the order of labels, so index c below names the same element in both; a
    // label the graph lacks makes it throw.
    graph.vectors_of(labels, vectors);
    std::vector<std::pair<double, hnswlib::labeltype>> scored;
    scored.reserve(labels.size());
    for (std::size_t c = 0; c < labels.size(); ++c) {
        const float* stored = vectors[c];
        const RowTerms stored_terms = with_terms ? dense_row_terms(metric, stored, dim) : RowTerms{};
        scored.emplace_back(exact_value(metric, query, stored, dim, query_terms, stored_terms), labels[c]);
    }
    std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
        return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    // With fewer than k candidates the remaining slots keep what make_empty_graph put there.
    for (std::size_t slot = 0; slot < scored.size() && slot < k; ++slot) {
        ids[slot] = static_cast<int32_t>(scored[slot].second);
        values[slot] = static_cast<float>(scored[slot].first);
    }
}

}  // namespace

// Shared body of both query forms. `normalise(i, search)` prepares query row
// i as the index's rows are stored and calls search(prepared_row).
template <class Normalise>
KnnGraph HnswIndex::run_query(std::size_t n, std::size_t k, int num_threads, std::size_t self_offset,
                              std::size_t ef_given, Normalise&& normalise) const {
    check_result_memory(n, k, params_.max_index_bytes);
    KnnGraph result = make_empty_graph(n, k);
    result.metric = params_.metric;
    if (n == 0 || k == 0) return result;
    // Elements an insertion on another thread is adding still lack their
    // place among the labels; the answer leaves them out.
    const std::size_t held = lock_->finished_elements.load(std::memory_order_acquire);
    if (held == 0) return result;

    // An ef_given of 0 means the index's stored breadth, loaded once here so that a change on
    // another thread cannot split this call between two breadths.
    const std::size_t ef = detail::query_breadth(ef_given != 0 ? ef_given : lock_->ef_search.load(), k);
    const std::size_t fetch = detail::query_fetch(k, held, self_offset != kNoSelf);
    const Metric metric = params_.metric;
    const std::size_t dim = meta_.dim;

    plan_progress(n);
    ParallelError error;
    const auto rows = static_cast<long long>(n);
#pragma omp parallel for num_threads(resolve_threads(num_threads)) schedule(nonmonotonic : dynamic, 256)
    for (long long r = 0; r < rows; ++r) {
        // An exception may not leave an OpenMP loop body, so it is held here and rethrown after
        // the loop.
        error.run([&] {
            const auto i = static_cast<std::size_t>(r);
            normalise(i, [&](const float* query) {
                auto heap = hnsw_->search(query, fetch, ef, held);
                std::vector<std::pair<float, hnswlib::labeltype>> found;
                found.reserve(heap.size());
                // The heap's top is the farthest candidate, so found runs from farthest to
                // nearest.
                while (!heap.empty()) {
                    found.push_back(heap.top());
                    heap.pop();
                }
                // With an offset of 100, row 3 is the element labelled 103. kNoSelf is passed on
                // without adding i, which would turn it into another value.
                const std::size_t self = self_offset == kNoSelf ? kNoSelf : self_offset + i;
                if (metric != Metric::cosine) {
                    // With k = 10, row 3 owns slots 30 to 39; no two rows share a slot, so the
                    // threads write without a lock.
                    write_exact_values(*hnsw_, metric, query, dim, found, self, k, &result.neighbours[i * k],
                                       &result.similarities[i * k]);
                    // Leaves only the search callback; the row's progress is still counted below.
                    return;
                }
                // Counts the slots written, not the candidates visited, so skipping the row itself
                // leaves no gap.
                std::size_t slot = 0;
                // Walking backwards gives the nearest first, and the lower label first among equal
                // distances.
                for (auto it = found.rbegin(); it != found.rend() && slot < k; ++it) {
                    if (it->second == self) continue;
                    result.neighbours[i * k + slot] = static_cast<int32_t>(it->second);
                    // The graph's cosine distance is 1 - dot, so a distance of 0.25 is written as
                    // 0.75.
                    result.similarities[i * k + slot] = 1.0f - it->first;
                    ++slot;
                }
            });
            error.advance(1);
        });
    }
    error.rethrow_if_failed("HNSW query");
    return result;
}

KnnGraph HnswIndex::query_dense(const float* data, std::size_t n, std::size_t k, int num_threads,
                                std::size_t self_offset, std::size_t ef) const {
    result_size(n, k);
    // Null is accepted when n or k is 0, as no row is read then.
    if (n != 0 && k != 0 && data == nullptr) throw std::invalid_argument("query_dense: null data");
    const std::size_t d = meta_.dim;
    if (k != 0) check_dense_row_norms(data, n, d);
    return run_query(n, k, num_threads, self_offset, ef, [&](std::size_t i, auto&& search) {
        // Resized on each call because the thread may last have served an index of another
        // dimension.
        thread_local std::vector<float> buffer;
        buffer.resize(d);
        // The row number i is passed so that a refusal can name the row.
        detail::prepare_dense_row(params_.metric, data + i * d, d, i, buffer.data());
        search(buffer.data());
    });
}

KnnGraph HnswIndex::query_csr(const Block_CSR<float>& matrix, std::size_t k, int num_threads, std::size_t self_offset,
                              std::size_t ef) const {
    const std::size_t n = matrix.n_rows;
    result_size(n, k);
    if (n != 0 && k != 0 && matrix.n_cols != meta_.dim) {
        throw std::invalid_argument("query_csr: matrix has " + std::to_string(matrix.n_cols) +
                                    " columns but the index has dim " + std::to_string(meta_.dim));
    }
    return run_query(n, k, num_threads, self_offset, ef, [&](std::size_t r, auto&& search) {
        // The row lies in a per-thread buffer that is reused afterwards, so the search may use the
        // pointer only until it returns.
        detail::use_prepared_csr_row(params_.metric, matrix, r, search);
    });
}

// Entry j points at the row labelled j as the graph stores it, in the graph's own memory and not a
// copy; cosine rows are therefore at unit length.
std::vector<const float*> HnswIndex::stored_rows(std::size_t count) const {
    // An insertion under way enters its label before it copies its vector, so labels past the
    // finished count may not have a readable row yet.
    if (count > finished_size()) throw std::logic_error("HnswIndex::stored_rows: rows past the finished insertions");
    std::vector<hnswlib::labeltype> labels(count);
    for (std::size_t j = 0; j < count; ++j) labels[j] = j;
    std::vector<const float*> rows;
    hnsw_->vectors_of(labels, rows);
    return rows;
}

}  // namespace trelk
