#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/limits.h"
#include "core/metric.h"

namespace trelk {

// Construction parameters of an index, kept unchanged for its life. The
// default member values are the defaults of every entry point (the Python
// bindings read them from here), so they are written nowhere else.
struct HnswParams {
    std::size_t M = 16;
    std::size_t ef_construction = 200;
    std::size_t ef_search = 0;  // 0: automatic breadth max(2k, 64)
    std::size_t random_seed = 100;
    int num_threads = 0;  // <= 0: OpenMP maximum
    std::size_t max_index_bytes = kDefaultMaxIndexBytes;
    bool use_trelk_space = true;
    Metric metric = Metric::cosine;
};

// The parameters a caller chooses, the level-draw seed left at its default.
inline HnswParams hnsw_params(std::size_t M, std::size_t ef_construction, std::size_t ef_search, int num_threads,
                              std::size_t max_index_bytes, bool use_trelk_space) {
    HnswParams params;
    params.M = M;
    params.ef_construction = ef_construction;
    params.ef_search = ef_search;
    params.num_threads = num_threads;
    params.max_index_bytes = max_index_bytes;
    params.use_trelk_space = use_trelk_space;
    return params;
}

// What the .meta sidecar persists, field for field in file order.
struct IndexMeta {
    uint32_t format_version = 1;
    uint32_t dim = 0;
    uint64_t n_elements = 0;
    uint64_t capacity = 0;
    uint32_t M = static_cast<uint32_t>(HnswParams{}.M);
    uint32_t ef_construction = static_cast<uint32_t>(HnswParams{}.ef_construction);
    uint32_t ef_search = 0;
    uint32_t metric = 0;  // 0: inner product over unit vectors (cosine)
    uint32_t normalized = 1;
    uint64_t payload_bytes = 0;
    uint32_t payload_crc32 = 0;
    uint32_t float_layout_tag = 0;  // 0: little-endian IEEE-754 binary32
    uint64_t n_labels = 0;
};

// The index's one mutex and what queries read without it: the breadth copy,
// and how many elements the finished insertions hold. A query answers with
// the elements labelled below that count only, so it never names an element
// of an insertion still under way (labels past the index's size). Lives in
// its own allocation so that the index itself stays movable.
struct IndexLock {
    std::mutex mutex;
    std::atomic<uint32_t> ef_search{0};
    std::atomic<std::size_t> finished_elements{0};
};

}  // namespace trelk
