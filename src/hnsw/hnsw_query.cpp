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

// Shared body of both query forms. `normalise(i, thread_buffer_out)` fills the
// unit-normalised query row and returns a guard that undoes any per-row
// state when it goes out of scope.
template <class Normalise>
KnnGraph HnswIndex::run_query(std::size_t n, std::size_t k, int num_threads, std::size_t self_offset,
                              Normalise&& normalise) const {
    check_result_memory(n, k, params_.max_index_bytes);
    KnnGraph result = make_empty_graph(n, k);
    if (n == 0 || k == 0) return result;
    const std::size_t held = size();
    if (held == 0) return result;

    const std::size_t ef = detail::query_breadth(lock_->ef_search.load(), k);
    const std::size_t fetch = detail::query_fetch(k, held, self_offset != kNoSelf);

    plan_progress(n);
    ParallelError error;
    const auto rows = static_cast<long long>(n);
#pragma omp parallel for num_threads(resolve_threads(num_threads)) schedule(nonmonotonic : dynamic, 256)
    for (long long r = 0; r < rows; ++r) {
        error.run([&] {
            const auto i = static_cast<std::size_t>(r);
            normalise(i, [&](const float* query) {
                auto heap = hnsw_->search(query, fetch, ef);
                std::vector<std::pair<float, hnswlib::labeltype>> found;
                found.reserve(heap.size());
                while (!heap.empty()) {
                    found.push_back(heap.top());
                    heap.pop();
                }
                const std::size_t self = self_offset == kNoSelf ? kNoSelf : self_offset + i;
                std::size_t slot = 0;
                for (auto it = found.rbegin(); it != found.rend() && slot < k; ++it) {
                    if (it->second == self) continue;
                    result.neighbours[i * k + slot] = static_cast<int32_t>(it->second);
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
                                std::size_t self_offset) const {
    result_size(n, k);
    if (n != 0 && k != 0 && data == nullptr) throw std::invalid_argument("query_dense: null data");
    const std::size_t d = meta_.dim;
    return run_query(n, k, num_threads, self_offset, [&](std::size_t i, auto&& search) {
        thread_local std::vector<float> buffer;
        buffer.resize(d);
        detail::normalise_dense_row(data + i * d, d, i, buffer.data());
        search(buffer.data());
    });
}

KnnGraph HnswIndex::query_csr(const Block_CSR<float>& matrix, std::size_t k, int num_threads,
                              std::size_t self_offset) const {
    const std::size_t n = matrix.n_rows;
    result_size(n, k);
    if (n != 0 && k != 0 && matrix.n_cols != meta_.dim) {
        throw std::invalid_argument("query_csr: matrix has " + std::to_string(matrix.n_cols) +
                                    " columns but the index has dim " + std::to_string(meta_.dim));
    }
    return run_query(n, k, num_threads, self_offset, [&](std::size_t r, auto&& search) {
        thread_local std::vector<float> buffer;
        const detail::ScatteredUnitRow row(buffer, matrix, r);
        search(row.data());
    });
}

}  // namespace trelk
