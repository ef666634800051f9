#pragma once

#include <cstddef>
#include <mutex>
#include <queue>
#include <string>
#include <utility>

#include <hnswlib/hnswlib.h>

namespace trelk::detail {

// The library's graph plus the two things concurrent use needs and the
// library lacks: insertion whose random level draw is serialised, so several
// threads may insert at once, and a k-nearest search whose breadth travels
// with the call and which reads the entry point and top level consistently.
class TrelkHnswGraph : public hnswlib::HierarchicalNSW<float> {
public:
    using Base = hnswlib::HierarchicalNSW<float>;
    using Result = std::priority_queue<std::pair<float, hnswlib::labeltype>>;

    TrelkHnswGraph(hnswlib::SpaceInterface<float>* space, std::size_t capacity, std::size_t M,
                   std::size_t ef_construction, std::size_t random_seed);

    // Loads hnswlib's payload file; the caller has vetted its header.
    TrelkHnswGraph(hnswlib::SpaceInterface<float>* space, const std::string& path, std::size_t capacity);

    // Inserts a new element; `label` must not be in the graph yet.
    void add_point(const float* vector, hnswlib::labeltype label);

    // Up to `fetch` nearest elements as a max-heap on (distance, label),
    // searching with breadth max(ef, fetch). Safe alongside other searches
    // and insertions.
    Result search(const float* query, std::size_t fetch, std::size_t ef);

    // The level a new element gets: trunc(-ln(u) / ln(M)), u uniform in [0, 1).
    int draw_level();

private:
    // Greedy walk over levels top..bottom+1: moves to any closer neighbour
    // until none is closer, then goes one level down.
    hnswlib::tableint descend(const float* query, hnswlib::tableint start, int top, int bottom);

    std::mutex level_draw_mutex_;
};

}  // namespace trelk::detail
