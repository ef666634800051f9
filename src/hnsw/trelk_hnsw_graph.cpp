#include "hnsw/trelk_hnsw_graph.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace trelk::detail {
namespace {

// -ln(u) for the smallest positive double draw is about 745, so no draw the
// generator can give except u == 0 exceeds this; that one case would
// otherwise be an infinite level.
constexpr int kLevelForZeroDraw = 64;

// The library's neighbour scan prefetches the entry after the last one of a
// full list, which for the top list of an element lies just past its link
// block; blocks carry one spare entry so that read stays inside them.
constexpr std::size_t kLinkBlockSlack = sizeof(hnswlib::tableint);

}  // namespace

TrelkHnswGraph::TrelkHnswGraph(hnswlib::SpaceInterface<float>* space, std::size_t capacity, std::size_t M,
                               std::size_t ef_construction, std::size_t random_seed)
    : Base(space, capacity, M, ef_construction, random_seed, false) {}

TrelkHnswGraph::TrelkHnswGraph(hnswlib::SpaceInterface<float>* space, const std::string& path,
                               std::size_t capacity)
    : Base(space, path, false, capacity, false) {
    for (std::size_t i = 0; i < cur_element_count; ++i) {
        if (element_levels_[i] <= 0) continue;
        const std::size_t bytes = size_links_per_element_ * static_cast<std::size_t>(element_levels_[i]);
        void* grown = std::realloc(linkLists_[i], bytes + kLinkBlockSlack);
        if (grown == nullptr) throw std::runtime_error("Not enough memory: loadIndex failed to allocate linklist");
        std::memset(static_cast<char*>(grown) + bytes, 0, kLinkBlockSlack);
        linkLists_[i] = static_cast<char*>(grown);
    }
}

int TrelkHnswGraph::draw_level() {
    std::lock_guard<std::mutex> guard(level_draw_mutex_);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double u = uniform(level_generator_);
    if (u <= 0.0) return kLevelForZeroDraw;
    return static_cast<int>(-std::log(u) * (1.0 / std::log(static_cast<double>(M_))));
}

// Mirrors the library's insertion of a new element, with the level drawn
// under our own mutex instead of racing on the shared generator.
void TrelkHnswGraph::add_point(const float* vector, hnswlib::labeltype label) {
    hnswlib::tableint cur_c = 0;
    {
        std::lock_guard<std::mutex> table(label_lookup_lock);
        if (label_lookup_.count(label) != 0) throw std::runtime_error("label is already in the graph");
        if (cur_element_count >= max_elements_) {
            throw std::runtime_error("The number of elements exceeds the specified limit");
        }
        cur_c = static_cast<hnswlib::tableint>(cur_element_count);
        // Until its links exist the destructor must not free a stale pointer.
        linkLists_[cur_c] = nullptr;
        element_levels_[cur_c] = 0;
        label_lookup_[label] = cur_c;
        cur_element_count++;
    }

    std::unique_lock<std::mutex> element_lock(link_list_locks_[cur_c]);
    const int curlevel = draw_level();

    std::unique_lock<std::mutex> top_lock(global);
    const int maxlevelcopy = maxlevel_;
    if (curlevel <= maxlevelcopy) top_lock.unlock();
    hnswlib::tableint currObj = enterpoint_node_;

    std::memset(data_level0_memory_ + cur_c * size_data_per_element_ + offsetLevel0_, 0, size_data_per_element_);
    std::memcpy(getExternalLabeLp(cur_c), &label, sizeof(hnswlib::labeltype));
    std::memcpy(getDataByInternalId(cur_c), vector, data_size_);

    if (curlevel > 0) {
        const std::size_t bytes = size_links_per_element_ * static_cast<std::size_t>(curlevel) + kLinkBlockSlack;
        auto* links = static_cast<char*>(std::calloc(1, bytes));
        if (links == nullptr) throw std::runtime_error("Not enough memory: addPoint failed to allocate linklist");
        linkLists_[cur_c] = links;
    }
    element_levels_[cur_c] = curlevel;

    if (static_cast<int>(currObj) != -1) {
        if (curlevel < maxlevelcopy) currObj = descend(vector, currObj, maxlevelcopy, curlevel);
        for (int level = std::min(curlevel, maxlevelcopy); level >= 0; level--) {
            auto top_candidates = searchBaseLayer(currObj, vector, level);
            currObj = mutuallyConnectNewElement(vector, cur_c, top_candidates, level, false);
        }
    }

    // The first element always lands here (the empty graph's top level is -1),
    // as does any element that reaches above the current top.
    if (curlevel > maxlevelcopy) {
        enterpoint_node_ = cur_c;
        maxlevel_ = curlevel;
    }
}

hnswlib::tableint TrelkHnswGraph::descend(const float* query, hnswlib::tableint start, int top, int bottom) {
    hnswlib::tableint current = start;
    float current_dist = fstdistfunc_(query, getDataByInternalId(current), dist_func_param_);
    for (int level = top; level > bottom; level--) {
        bool changed = true;
        while (changed) {
            changed = false;
            std::unique_lock<std::mutex> lock(link_list_locks_[current]);
            hnswlib::linklistsizeint* data = get_linklist(current, level);
            const int size = getListCount(data);
            const auto* neighbours = reinterpret_cast<const hnswlib::tableint*>(data + 1);
            for (int i = 0; i < size; i++) {
                const hnswlib::tableint cand = neighbours[i];
                if (cand >= max_elements_) throw std::runtime_error("cand error");
                const float d = fstdistfunc_(query, getDataByInternalId(cand), dist_func_param_);
                if (d < current_dist) {
                    current_dist = d;
                    current = cand;
                    changed = true;
                }
            }
        }
    }
    return current;
}

TrelkHnswGraph::Result TrelkHnswGraph::search(const float* query, std::size_t fetch, std::size_t ef) {
    Result result;
    hnswlib::tableint currObj;
    int top_level;
    {
        // An insertion that raises the top level holds this lock until the
        // new entry point is complete, so the pair read here always matches.
        std::lock_guard<std::mutex> top_lock(global);
        currObj = enterpoint_node_;
        top_level = maxlevel_;
    }
    if (static_cast<int>(currObj) == -1 || top_level < 0 || fetch == 0) return result;

    currObj = descend(query, currObj, top_level, 0);

    auto top_candidates = searchBaseLayerST<true>(currObj, query, std::max(ef, fetch));
    while (top_candidates.size() > fetch) top_candidates.pop();
    while (!top_candidates.empty()) {
        const auto& best = top_candidates.top();
        result.emplace(best.first, getExternalLabel(best.second));
        top_candidates.pop();
    }
    return result;
}

}  // namespace trelk::detail
