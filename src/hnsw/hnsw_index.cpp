/*
 * Sets up an index, either empty from parameters or around a loaded graph, and guards the state
 * that changes afterwards. The public constructor checks sizes before narrowing them into the
 * metadata and before the graph is allocated. The setters change names and the stored breadth
 * under the one mutex in lock_, while the breadth and the finished count are also kept as atomics
 * for readers that do not take it. The free functions turn k and the stored breadth into search
 * sizes.
 */
#include "hnsw/hnsw_index.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

#include "hnsw/hnsw_limits.h"
#include "hnsw/index_space.h"
#include "runtime/thread_count.h"

namespace trelk {

namespace detail {

std::size_t query_breadth(std::size_t stored_ef, std::size_t k) noexcept {
    constexpr std::size_t kMax = static_cast<std::size_t>(-1);
    // k + 1 would wrap to 0 below, so this k is returned as it is.
    if (k == kMax) return k;
    const std::size_t doubled = k > kMax / 2 ? kMax : 2 * k;
    const std::size_t base = stored_ef != 0 ? stored_ef : std::max<std::size_t>(doubled, 64);
    // With nothing stored, k = 10 gives 64 and k = 50 gives 100; a stored 20 with k = 50 is raised
    // to 51.
    return std::max(k + 1, base);
}

std::size_t query_fetch(std::size_t k, std::size_t held, bool excludes_self) noexcept {
    const std::size_t m = std::min(k, held);
    // For k = 10 with the query's own element excluded, 11 or more held elements give 11, but
    // exactly 10 give 10, as there is no further one to fetch.
    return excludes_self && m < held ? m + 1 : m;
}

}  // namespace detail

// Leaves space_ and hnsw_ null for from_loaded() to fill; size() reads 0 until then.
HnswIndex::HnswIndex(const HnswParams& params, const IndexMeta& meta)
    : params_(params), meta_(meta), lock_(std::make_unique<IndexLock>()) {}

std::unique_ptr<HnswIndex> HnswIndex::from_loaded(const HnswParams& params, const IndexMeta& meta,
                                                  std::unique_ptr<hnswlib::SpaceInterface<float>> space,
                                                  std::unique_ptr<detail::TrelkHnswGraph> graph,
                                                  std::vector<std::string> labels) {
    std::unique_ptr<HnswIndex> index(new HnswIndex(params, meta));
    index->space_ = std::move(space);
    index->hnsw_ = std::move(graph);
    index->set_ef(params.ef_search != 0 ? params.ef_search : meta.ef_search);
    index->labels_ = std::move(labels);
    // Loaded elements count as finished at once, so finished_size() covers them before any
    // insertion runs.
    index->lock_->finished_elements.store(index->size(), std::memory_order_release);
    return index;
}

HnswIndex::HnswIndex(std::size_t dim, std::size_t capacity, const HnswParams& params)
    : params_(params), lock_(std::make_unique<IndexLock>()) {
    if (dim == 0) throw std::invalid_argument("HnswIndex: dim must be non-zero");
    if (dim > kMaxHnswDim)
        throw std::invalid_argument("HnswIndex: dim " + std::to_string(dim) + " exceeds the 1048576 limit");
    if (capacity == 0) throw std::invalid_argument("HnswIndex: capacity must be non-zero");
    check_capacity_limit(capacity);
    if (params.M < kMinHnswM || params.M > kMaxHnswM) {
        throw std::invalid_argument("HnswIndex: M=" + std::to_string(params.M) + " is outside [2, 10000]");
    }
    if (params.ef_construction > kMaxUint32) {
        throw std::invalid_argument("HnswIndex: ef_construction " + std::to_string(params.ef_construction) +
                                    " exceeds the uint32 range the index header stores");
    }
    check_hnsw_memory(capacity, dim, params.M, params.max_index_bytes);

    meta_.dim = static_cast<uint32_t>(dim);
    meta_.capacity = capacity;
    meta_.M = static_cast<uint32_t>(params.M);
    meta_.ef_construction = static_cast<uint32_t>(params.ef_construction);
    meta_.float_layout_tag = 0;
    meta_.metric = static_cast<uint32_t>(params.metric);
    meta_.normalized = stored_rows_normalized(params.metric);

    space_ = make_index_space(params.metric, dim, params.use_trelk_space);
    // The graph is given a raw pointer to the space, so space_ must be made first and outlive it;
    // being declared before hnsw_, it is destroyed after it.
    hnsw_ = std::make_unique<detail::TrelkHnswGraph>(space_.get(), capacity, params.M, params.ef_construction,
                                                     params.random_seed, zero_vector_at_unit_distance(params.metric));
    set_ef(params.ef_search);
}

HnswIndex::~HnswIndex() = default;

// Can run ahead of finished_size() while an insertion is under way.
std::size_t HnswIndex::size() const noexcept { return hnsw_ ? hnsw_->cur_element_count.load() : 0; }

std::unique_lock<std::mutex> HnswIndex::lock_for_update() const { return std::unique_lock<std::mutex>(lock_->mutex); }

void HnswIndex::set_labels(std::vector<std::string> names) {
    const std::unique_lock<std::mutex> held = lock_for_update();
    set_labels_locked(std::move(names), held);
}

void HnswIndex::set_labels_locked(std::vector<std::string> names, const std::unique_lock<std::mutex>& held) {
    // A lock on another index's mutex, or one already released, is refused, since it would not
    // keep other writers out.
    if (held.mutex() != &lock_->mutex || !held.owns_lock()) {
        throw std::logic_error("HnswIndex::set_labels: the index lock is not held");
    }
    // An empty list is accepted whatever the size and clears the names.
    if (!names.empty() && names.size() != size()) {
        throw std::invalid_argument("HnswIndex::set_labels: got " + std::to_string(names.size()) + " names for " +
                                    std::to_string(size()) + " elements");
    }
    labels_ = std::move(names);
}

void HnswIndex::set_ef(std::size_t ef) {
    if (ef > kMaxUint32) {
        throw std::invalid_argument("HnswIndex: ef_search " + std::to_string(ef) +
                                    " exceeds the uint32 range the index header stores");
    }
    // The mutex is not recursive, so a thread holding lock_for_update() must not call this.
    std::lock_guard<std::mutex> guard(lock_->mutex);
    meta_.ef_search = static_cast<uint32_t>(ef);
    lock_->ef_search.store(static_cast<uint32_t>(ef));
}

int HnswIndex::resolve_threads(int num_threads) const noexcept {
    return resolve_thread_count(num_threads, params_.num_threads);
}

}  // namespace trelk
