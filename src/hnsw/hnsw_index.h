#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/block_csr.h"
#include "core/knn_graph.h"
#include "hnsw/index_records.h"
#include "hnsw/trelk_hnsw_graph.h"

namespace trelk {

namespace detail {

// Candidate breadth of a k-nearest query: the stored breadth, or max(2k, 64)
// when none is stored, and never below k + 1.
std::size_t query_breadth(std::size_t stored_ef, std::size_t k) noexcept;

// How many results to fetch from the graph for k answers out of `held`
// elements; one extra leaves room for dropping the query's own element.
std::size_t query_fetch(std::size_t k, std::size_t held, bool excludes_self) noexcept;

}  // namespace detail

// Persistable approximate index over dense float32 vectors under one metric
// (HnswParams::metric, cosine by default). Vectors are stored as the metric
// prepares them (unit-normalised for cosine, centred and unit-normalised for
// correlation, as given otherwise), and query rows are prepared the same way;
// element labels are insertion positions.
class HnswIndex {
public:
    static constexpr std::size_t kNoSelf = static_cast<std::size_t>(-1);

    HnswIndex(std::size_t dim, std::size_t capacity, const HnswParams& params);
    HnswIndex(HnswIndex&&) noexcept = default;
    HnswIndex& operator=(HnswIndex&&) noexcept = default;
    ~HnswIndex();

    void add_dense(const float* data, std::size_t n, int num_threads);
    void add_csr(const Block_CSR<float>& matrix, int num_threads);

    // `self_offset` != kNoSelf: query row i is the element labelled
    // self_offset + i and is left out of its own answer. `ef` != 0 is this
    // call's breadth in place of the stored one (which it leaves alone, so
    // queries on other threads keep theirs).
    KnnGraph query_dense(const float* data, std::size_t n, std::size_t k, int num_threads, std::size_t self_offset,
                         std::size_t ef = 0) const;
    KnnGraph query_csr(const Block_CSR<float>& matrix, std::size_t k, int num_threads, std::size_t self_offset,
                       std::size_t ef = 0) const;

    // The stored vectors (prepared as the metric stores them) of the
    // elements labelled 0 to count - 1, count at most finished_size(). They
    // stay in place for the life of the index.
    std::vector<const float*> stored_rows(std::size_t count) const;

    void set_labels(std::vector<std::string> names);
    // For callers that must wait for the index lock in a particular way (the
    // Python binding waits without the interpreter lock, then stores the
    // names with it, so that they are ordered with reads of labels()).
    std::unique_lock<std::mutex> lock_for_update() const;
    void set_labels_locked(std::vector<std::string> names, const std::unique_lock<std::mutex>& held);
    const std::vector<std::string>& labels() const noexcept { return labels_; }
    void set_ef(std::size_t ef);
    // The stored query breadth (0: automatic), read without the index lock.
    std::size_t ef_search() const noexcept { return lock_->ef_search.load(); }
    std::size_t size() const noexcept;
    // Rows of the insertions that have finished: what a query started now
    // answers from, and what len() reports while another thread inserts.
    std::size_t finished_size() const noexcept { return lock_->finished_elements.load(std::memory_order_acquire); }
    std::size_t dim() const noexcept { return meta_.dim; }
    std::size_t capacity() const noexcept { return meta_.capacity; }
    const IndexMeta& meta() const noexcept { return meta_; }
    const HnswParams& params() const noexcept { return params_; }
    Metric metric() const noexcept { return params_.metric; }

    // What the file pair is written from (persist/index_io.h); read it under
    // lock_for_update(), after check_extendable(). Not const because
    // hnswlib's saveIndex is not, although it only reads the graph.
    detail::TrelkHnswGraph& graph() const noexcept { return *hnsw_; }
    // Refuses insertion and saving after a batch was only partly applied.
    void check_extendable() const;

    // An index over a graph read back from its file pair: `graph` was made
    // over `space`, which it borrows; the breadth is params.ef_search when
    // set, else the stored one.
    static std::unique_ptr<HnswIndex> from_loaded(const HnswParams& params, const IndexMeta& meta,
                                                  std::unique_ptr<hnswlib::SpaceInterface<float>> space,
                                                  std::unique_ptr<detail::TrelkHnswGraph> graph,
                                                  std::vector<std::string> labels);

private:
    HnswIndex(const HnswParams& params, const IndexMeta& meta);

    void check_room(std::size_t n) const;
    int resolve_threads(int num_threads) const noexcept;
    template <class Normalise>
    KnnGraph run_query(std::size_t n, std::size_t k, int num_threads, std::size_t self_offset, std::size_t ef,
                       Normalise&& normalise) const;
    template <class Insert>
    void run_insertion(std::size_t n, int num_threads, Insert&& insert);

    HnswParams params_;
    IndexMeta meta_;
    std::unique_ptr<hnswlib::SpaceInterface<float>> space_;
    std::unique_ptr<detail::TrelkHnswGraph> hnsw_;
    std::vector<std::string> labels_;
    std::unique_ptr<IndexLock> lock_;
    // Set when a batch failed after some of its rows entered the graph: the
    // element count no longer equals the next free label, so the index
    // refuses further insertion and saving rather than reuse labels.
    bool partially_inserted_ = false;
};

}  // namespace trelk
