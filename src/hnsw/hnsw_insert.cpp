#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <omp.h>

#include "core/limits.h"
#include "hnsw/hnsw_index.h"
#include "hnsw/row_normalise.h"
#include "runtime/parallel_error.h"

namespace trelk {

void HnswIndex::check_room(std::size_t n) const {
    const std::size_t held = size();
    const std::size_t cap = meta_.capacity;
    if (n > cap || cap - n < held) {
        throw std::invalid_argument("HnswIndex: adding " + std::to_string(n) + " points to an index holding " +
                                    std::to_string(held) + " would exceed its capacity of " + std::to_string(cap));
    }
}

void HnswIndex::check_extendable() const {
    if (partially_inserted_) {
        throw std::runtime_error(
            "HnswIndex: an earlier insertion failed after part of its batch had entered the graph, so the element "
            "count no longer gives the next free label; this index can still be queried but not extended or saved. "
            "Rebuild it.");
    }
}

// Runs `insert(row, label)` for rows 0..n-1 in parallel with the index lock
// held; labels continue from the current element count.
//
// A cancelled call stops between rows, and the rows that entered the graph
// are then made a prefix of the batch: the rows below the highest inserted
// one that were skipped are inserted after all (at most the unfinished part
// of one chunk per thread). The index then holds rows 0..m-1 of the batch
// under labels base..base+m-1, exactly as if only those rows had been passed,
// so it stays consistent, extendable and savable.
template <class Insert>
void HnswIndex::run_insertion(std::size_t n, int num_threads, Insert&& insert) {
    const std::size_t base = size();
    plan_progress(n);
    ParallelError error;
    const int threads = resolve_threads(num_threads);
    // Which rows entered the graph; only needed when the call can be cancelled.
    std::vector<unsigned char> inserted(error.cancellable() ? n : 0, 0);
    const auto rows = static_cast<long long>(n);
#pragma omp parallel for num_threads(threads) schedule(nonmonotonic : dynamic, 256)
    for (long long i = 0; i < rows; ++i) {
        error.run([&] {
            const auto row = static_cast<std::size_t>(i);
            insert(row, base + row);
            if (!inserted.empty()) inserted[row] = 1;
            error.advance(1);
        });
    }
    if (error.failed.load()) {
        if (size() != base) partially_inserted_ = true;
        error.rethrow_if_failed("HNSW index construction");
    }
    if (error.cancelled()) {
        std::size_t end = n;
        while (end > 0 && inserted[end - 1] == 0) --end;
        ParallelError closing(ParallelError::Uncancellable{});  // must not stop: it restores the label invariant
        const auto gap_end = static_cast<long long>(end);
#pragma omp parallel for num_threads(threads) schedule(nonmonotonic : dynamic, 256)
        for (long long i = 0; i < gap_end; ++i) {
            const auto row = static_cast<std::size_t>(i);
            if (inserted[row] == 0) closing.run([&] { insert(row, base + row); });
        }
        if (closing.is_set()) {
            partially_inserted_ = true;
            closing.rethrow_if_failed("HNSW index construction");
        }
        meta_.n_elements = size();
        lock_->finished_elements.store(size(), std::memory_order_release);
        throw CallCancelled("HNSW index construction");
    }
    meta_.n_elements = size();
    lock_->finished_elements.store(size(), std::memory_order_release);
}

void HnswIndex::add_dense(const float* data, std::size_t n, int num_threads) {
    if (n == 0) return;
    if (data == nullptr) throw std::invalid_argument("add_dense: null data");
    std::lock_guard<std::mutex> guard(lock_->mutex);
    check_extendable();
    check_room(n);
    const std::size_t d = meta_.dim;
    // A batch with a bad value is refused whole, before any row is inserted,
    // so that labels stay insertion positions.
    const std::size_t bad_row = detail::first_non_finite_row(data, n, d);
    if (bad_row != n) {
        throw std::runtime_error("HNSW index construction failed: row " + std::to_string(bad_row) +
                                 " contains a non-finite value");
    }
    check_dense_row_norms(data, n, d);
    run_insertion(n, num_threads, [&](std::size_t i, std::size_t label) {
        thread_local std::vector<float> buffer;
        buffer.resize(d);
        detail::prepare_dense_row(params_.metric, data + i * d, d, i, buffer.data());
        hnsw_->add_point(buffer.data(), label);
    });
}

void HnswIndex::add_csr(const Block_CSR<float>& matrix, int num_threads) {
    if (matrix.n_rows == 0) return;
    if (matrix.n_cols != meta_.dim) {
        throw std::invalid_argument("add_csr: matrix has " + std::to_string(matrix.n_cols) +
                                    " columns but the index has dim " + std::to_string(meta_.dim));
    }
    std::lock_guard<std::mutex> guard(lock_->mutex);
    check_extendable();
    check_room(matrix.n_rows);
    run_insertion(matrix.n_rows, num_threads, [&](std::size_t r, std::size_t label) {
        detail::use_prepared_csr_row(params_.metric, matrix, r,
                                     [&](const float* row) { hnsw_->add_point(row, label); });
    });
}

}  // namespace trelk
