#include "hnsw/trelk_hnsw_graph.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "runtime/thread_count.h"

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

// Distance of a zero vector to any vector, and of any vector to it, under
// both cosine spaces: 1 - 0.
constexpr float kZeroVectorDistance = 1.0f;

// All entries +0 or -0.
bool is_zero_vector(const float* v, std::size_t dim) {
    for (std::size_t j = 0; j < dim; ++j) {
        if (v[j] != 0.0f) return false;
    }
    return true;
}

}  // namespace

TrelkHnswGraph::TrelkHnswGraph(hnswlib::SpaceInterface<float>* space, std::size_t capacity, std::size_t M,
                               std::size_t ef_construction, std::size_t random_seed, bool zero_vectors_apart)
    : Base(space, capacity, M, ef_construction, random_seed, false), zero_vectors_apart_(zero_vectors_apart) {
    size_tables(true);
}

TrelkHnswGraph::TrelkHnswGraph(hnswlib::SpaceInterface<float>* space, const std::string& path, std::size_t capacity,
                               int num_threads, bool zero_vectors_apart)
    : Base(space, path, false, capacity, false), zero_vectors_apart_(zero_vectors_apart) {
    for (std::size_t i = 0; i < cur_element_count; ++i) {
        if (element_levels_[i] <= 0) continue;
        const std::size_t bytes = size_links_per_element_ * static_cast<std::size_t>(element_levels_[i]);
        void* grown = std::realloc(linkLists_[i], bytes + kLinkBlockSlack);
        if (grown == nullptr) throw std::runtime_error("Not enough memory: loadIndex failed to allocate linklist");
        std::memset(static_cast<char*>(grown) + bytes, 0, kLinkBlockSlack);
        linkLists_[i] = static_cast<char*>(grown);
    }
    index_loaded_elements(num_threads);
}

bool TrelkHnswGraph::kept_apart_as_zero(const float* v) const {
    return zero_vectors_apart_ && is_zero_vector(v, data_size_ / sizeof(float));
}

void TrelkHnswGraph::vectors_of(const std::vector<hnswlib::labeltype>& labels, std::vector<const float*>& out) {
    out.resize(labels.size());
    std::lock_guard<std::mutex> table(label_lookup_lock);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto it = label_lookup_.find(labels[i]);
        if (it == label_lookup_.end()) throw std::runtime_error("label is not in the graph");
        out[i] = reinterpret_cast<const float*>(getDataByInternalId(it->second));
    }
}

void TrelkHnswGraph::size_tables(bool with_copies) {
    zero_element_.assign(max_elements_, 0);
    std::size_t slots = 2;
    while (slots < 2 * max_elements_) slots *= 2;
    slot_mask_ = slots - 1;
    if (with_copies) canonical_slots_.assign(slots, 0);
}

// Not stored in the file: found again from the vectors. An alias is a copy
// without links; its canonical copy is the one with links (or the entry
// point). Copies that all have links (graphs saved before copies became
// aliases) stay ordinary elements.
//
// The pass touches every element, so it runs in parallel; what it finds is
// then taken in id order, as one serial pass would. The table of canonical
// copies waits for the first insertion unless the graph holds aliases.
void TrelkHnswGraph::index_loaded_elements(int num_threads) {
    const std::size_t n = cur_element_count;
    size_tables(false);
    constexpr char kUnlinked = 2;
    std::vector<char> kind(n, 0);
    const int threads = resolve_thread_count(num_threads);
    const auto count = static_cast<long long>(n);
#pragma omp parallel for num_threads(threads) schedule(static)
    for (long long i = 0; i < count; ++i) {
        const auto id = static_cast<hnswlib::tableint>(i);
        if (kept_apart_as_zero(reinterpret_cast<const float*>(getDataByInternalId(id)))) {
            kind[i] = 1;
        } else if (getListCount(get_linklist0(id)) == 0 && id != enterpoint_node_) {
            kind[i] = kUnlinked;
        }
    }
    std::vector<hnswlib::tableint> unlinked;
    for (std::size_t i = 0; i < n; ++i) {
        if (kind[i] == 0) continue;
        const auto id = static_cast<hnswlib::tableint>(i);
        if (kind[i] == kUnlinked) {
            unlinked.push_back(id);
        } else {
            zero_element_[i] = 1;
            zero_labels_.insert(getExternalLabel(id));
        }
    }
    loaded_count_ = n;
    if (unlinked.empty()) {
        copies_pending_ = true;
    } else {
        register_loaded_copies(unlinked, threads);
    }
}

void TrelkHnswGraph::register_loaded_copies(const std::vector<hnswlib::tableint>& unlinked, int num_threads) {
    const std::size_t n = loaded_count_;
    canonical_slots_.assign(slot_mask_ + 1, 0);
    std::vector<uint64_t> hashes(n);
    const auto count = static_cast<long long>(n);
#pragma omp parallel for num_threads(num_threads) schedule(static)
    for (long long i = 0; i < count; ++i) hashes[i] = vector_hash(static_cast<hnswlib::tableint>(i));
    std::size_t next_unlinked = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto id = static_cast<hnswlib::tableint>(i);
        if (next_unlinked < unlinked.size() && unlinked[next_unlinked] == id) {
            ++next_unlinked;
            continue;
        }
        if (zero_element_[i] == 0) register_copy_locked(id, getExternalLabel(id), false, hashes[i]);
    }
    for (const hnswlib::tableint id : unlinked) register_copy_locked(id, getExternalLabel(id), true, hashes[id]);
    copies_pending_ = false;
}

int TrelkHnswGraph::draw_level() {
    std::lock_guard<std::mutex> guard(level_draw_mutex_);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double u = uniform(level_generator_);
    if (u <= 0.0) return kLevelForZeroDraw;
    return static_cast<int>(-std::log(u) * (1.0 / std::log(static_cast<double>(M_))));
}

// Mirrors the library's insertion of a new element, with the level drawn
// under our own mutex instead of racing on the shared generator, and with
// zero vectors kept out of the links.
void TrelkHnswGraph::add_point(const float* vector, hnswlib::labeltype label) {
    const bool zero = kept_apart_as_zero(vector);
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
    // A zero vector still draws, so that the levels of the other rows do not
    // depend on where the zero rows are.
    const int drawn = draw_level();

    std::memset(data_level0_memory_ + cur_c * size_data_per_element_ + offsetLevel0_, 0, size_data_per_element_);
    std::memcpy(getExternalLabeLp(cur_c), &label, sizeof(hnswlib::labeltype));
    std::memcpy(getDataByInternalId(cur_c), vector, data_size_);

    if (zero) {
        add_zero_element(cur_c, label);
        return;
    }
    if (register_copy(cur_c, label, true)) return;

    std::unique_lock<std::mutex> top_lock(global);
    const int curlevel = drawn;
    const int maxlevelcopy = maxlevel_;
    hnswlib::tableint currObj = enterpoint_node_;
    // A zero entry point (only zero vectors came before, or a graph saved
    // before zero vectors were kept apart) gives way to this element.
    const bool replaces_zero_entry =
        static_cast<int>(currObj) != -1 && zero_element_[currObj] != 0 && curlevel >= maxlevelcopy;
    if (curlevel <= maxlevelcopy && !replaces_zero_entry) top_lock.unlock();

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
            currObj = connect_new_element(cur_c, top_candidates, level, currObj);
        }
    }

    // The first element always lands here (the empty graph's top level is -1),
    // as does any element that reaches above the current top.
    if (curlevel > maxlevelcopy || replaces_zero_entry) {
        enterpoint_node_ = cur_c;
        maxlevel_ = curlevel;
    }
}

// Level 0 and no links. It becomes the entry point only of a graph that has
// none, so that a graph of zero vectors alone still has the entry point the
// loader requires; the next other element takes over.
void TrelkHnswGraph::add_zero_element(hnswlib::tableint id, hnswlib::labeltype label) {
    zero_element_[id] = 1;
    {
        std::lock_guard<std::mutex> guard(zero_labels_mutex_);
        zero_labels_.insert(label);
    }
    std::lock_guard<std::mutex> top_lock(global);
    if (static_cast<int>(enterpoint_node_) == -1) {
        enterpoint_node_ = id;
        maxlevel_ = 0;
    }
}

uint64_t TrelkHnswGraph::vector_hash(hnswlib::tableint id) const {
    // Eight bytes per multiply-xorshift step: a loader hashes every element.
    // Only probe lengths depend on it; copies are confirmed byte for byte.
    constexpr uint64_t kMultiplier = 0xff51afd7ed558ccdull;
    const auto* bytes = reinterpret_cast<const unsigned char*>(getDataByInternalId(id));
    std::size_t left = data_size_;
    uint64_t h = 0x9e3779b97f4a7c15ull ^ left;
    for (; left >= sizeof(uint64_t); left -= sizeof(uint64_t), bytes += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, bytes, sizeof word);
        h = (h ^ word) * kMultiplier;
        h ^= h >> 32;
    }
    for (; left > 0; --left, ++bytes) h = (h ^ *bytes) * kMultiplier;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

// Level 0 and no links, like a zero vector; found through its canonical
// copy. The check and the registration are one step, so of two copies
// inserted at once exactly one becomes canonical.
bool TrelkHnswGraph::register_copy(hnswlib::tableint id, hnswlib::labeltype label, bool may_alias) {
    const uint64_t hash = vector_hash(id);
    std::lock_guard<std::mutex> guard(copies_mutex_);
    if (copies_pending_) register_loaded_copies({}, 1);
    return register_copy_locked(id, label, may_alias, hash);
}

bool TrelkHnswGraph::register_copy_locked(hnswlib::tableint id, hnswlib::labeltype label, bool may_alias,
                                          uint64_t hash) {
    std::size_t slot = static_cast<std::size_t>(hash) & slot_mask_;
    // At most capacity entries in twice as many slots: an empty one exists.
    for (;; slot = (slot + 1) & slot_mask_) {
        const uint32_t entry = canonical_slots_[slot];
        if (entry == 0) {
            canonical_slots_[slot] = static_cast<uint32_t>(id) + 1;
            return false;
        }
        const auto canonical = static_cast<hnswlib::tableint>(entry - 1);
        if (same_vector(canonical, id)) {
            if (may_alias) {
                aliases_[canonical].insert(label);
                has_aliases_.store(true, std::memory_order_release);
            }
            return true;
        }
    }
}

void TrelkHnswGraph::add_aliases(const std::vector<std::pair<float, hnswlib::tableint>>& found, Result& result,
                                 std::size_t fetch, hnswlib::labeltype limit) const {
    std::lock_guard<std::mutex> guard(copies_mutex_);
    for (const auto& [distance, id] : found) {
        const auto it = aliases_.find(id);
        if (it == aliases_.end()) continue;
        for (const hnswlib::labeltype label : it->second) {
            const std::pair<float, hnswlib::labeltype> candidate(distance, label);
            // Labels ascend: once one is not better than the worst kept, or
            // not below the limit, none is.
            if (label >= limit || (result.size() >= fetch && !(candidate < result.top()))) break;
            result.push(candidate);
            if (result.size() > fetch) result.pop();
        }
    }
}

bool TrelkHnswGraph::same_vector(hnswlib::tableint a, hnswlib::tableint b) const {
    return std::memcmp(getDataByInternalId(a), getDataByInternalId(b), data_size_) == 0;
}

void TrelkHnswGraph::select_neighbours(Candidates& candidates, std::size_t M) const {
    std::vector<std::pair<float, hnswlib::tableint>> nearest_first;
    nearest_first.reserve(candidates.size());
    while (!candidates.empty()) {
        if (zero_element_[candidates.top().second] == 0) nearest_first.push_back(candidates.top());
        candidates.pop();
    }
    std::reverse(nearest_first.begin(), nearest_first.end());
    if (nearest_first.size() < M) {
        for (const auto& c : nearest_first) candidates.push(c);
        return;
    }
    // The library takes equally near candidates highest id first.
    std::stable_sort(nearest_first.begin(), nearest_first.end(), [](const auto& a, const auto& b) {
        return a.first < b.first || (a.first == b.first && a.second > b.second);
    });
    std::vector<std::pair<float, hnswlib::tableint>> selected;
    for (const auto& candidate : nearest_first) {
        if (selected.size() >= M) break;
        bool good = true;
        for (const auto& chosen : selected) {
            const float d = fstdistfunc_(getDataByInternalId(chosen.second), getDataByInternalId(candidate.second),
                                         dist_func_param_);
            // Identical vectors are equally far from whatever the candidates
            // were measured against (every candidate's distance comes from
            // the same call with the same other operand), so the byte
            // comparison is needed only between equally near candidates.
            if (d < candidate.first ||
                (chosen.first == candidate.first && same_vector(chosen.second, candidate.second))) {
                good = false;
                break;
            }
        }
        if (good) selected.push_back(candidate);
    }
    for (const auto& c : selected) candidates.push(c);
}

hnswlib::tableint TrelkHnswGraph::connect_new_element(hnswlib::tableint cur_c, Candidates& candidates, int level,
                                                      hnswlib::tableint fallback) {
    const std::size_t Mcurmax = level ? maxM_ : maxM0_;
    select_neighbours(candidates, M_);
    if (candidates.size() > M_)
        throw std::runtime_error("Should be not be more than M_ candidates returned by the heuristic");
    if (candidates.empty()) return fallback;

    std::vector<hnswlib::tableint> selected;
    selected.reserve(M_);
    while (!candidates.empty()) {
        selected.push_back(candidates.top().second);
        candidates.pop();
    }
    // The heap gave them farthest first.
    const hnswlib::tableint nearest = selected.back();

    {
        // The new element's own lock is held by the insertion.
        hnswlib::linklistsizeint* ll_cur = level == 0 ? get_linklist0(cur_c) : get_linklist(cur_c, level);
        if (*ll_cur) throw std::runtime_error("The newly inserted element should have blank link list");
        setListCount(ll_cur, static_cast<unsigned short>(selected.size()));
        auto* data = reinterpret_cast<hnswlib::tableint*>(ll_cur + 1);
        for (std::size_t idx = 0; idx < selected.size(); idx++) {
            if (data[idx]) throw std::runtime_error("Possible memory corruption");
            if (level > element_levels_[selected[idx]]) {
                throw std::runtime_error("Trying to make a link on a non-existent level");
            }
            data[idx] = selected[idx];
        }
    }

    for (const hnswlib::tableint other : selected) {
        std::unique_lock<std::mutex> lock(link_list_locks_[other]);
        hnswlib::linklistsizeint* ll_other = level == 0 ? get_linklist0(other) : get_linklist(other, level);
        const std::size_t size = getListCount(ll_other);
        if (size > Mcurmax) throw std::runtime_error("Bad value of sz_link_list_other");
        if (other == cur_c) throw std::runtime_error("Trying to connect an element to itself");
        if (level > element_levels_[other]) throw std::runtime_error("Trying to make a link on a non-existent level");
        auto* data = reinterpret_cast<hnswlib::tableint*>(ll_other + 1);
        if (size < Mcurmax) {
            data[size] = cur_c;
            setListCount(ll_other, static_cast<unsigned short>(size + 1));
            continue;
        }
        // Full: keep the best of the old links and the new one, by the same
        // selection.
        Candidates kept;
        kept.emplace(fstdistfunc_(getDataByInternalId(cur_c), getDataByInternalId(other), dist_func_param_), cur_c);
        for (std::size_t j = 0; j < size; j++) {
            kept.emplace(fstdistfunc_(getDataByInternalId(data[j]), getDataByInternalId(other), dist_func_param_),
                         data[j]);
        }
        select_neighbours(kept, Mcurmax);
        std::size_t count = 0;
        while (!kept.empty()) {
            data[count++] = kept.top().second;
            kept.pop();
        }
        setListCount(ll_other, static_cast<unsigned short>(count));
    }
    return nearest;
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

namespace {

// Admits the elements labelled below a limit to a search's answer.
class LabelsBelow : public hnswlib::BaseFilterFunctor {
public:
    explicit LabelsBelow(hnswlib::labeltype limit) : limit_(limit) {}
    bool operator()(hnswlib::labeltype label) override { return label < limit_; }

private:
    hnswlib::labeltype limit_;
};

}  // namespace

TrelkHnswGraph::Result TrelkHnswGraph::search(const float* query, std::size_t fetch, std::size_t ef,
                                              hnswlib::labeltype label_limit) {
    Result result;
    if (fetch == 0) return result;
    if (kept_apart_as_zero(query)) return lowest_labels(fetch, label_limit);
    hnswlib::tableint currObj;
    int top_level;
    {
        // An insertion that raises the top level holds this lock until the
        // new entry point is complete, so the pair read here always matches.
        std::lock_guard<std::mutex> top_lock(global);
        currObj = enterpoint_node_;
        top_level = maxlevel_;
    }
    if (static_cast<int>(currObj) == -1 || top_level < 0) return result;

    currObj = descend(query, currObj, top_level, 0);

    const std::size_t breadth = std::max(ef, fetch);
    // The `fetch` nearest of a search's candidates.
    const auto nearest = [&](Candidates top_candidates) {
        while (top_candidates.size() > fetch) top_candidates.pop();
        std::vector<std::pair<float, hnswlib::tableint>> kept;
        kept.reserve(top_candidates.size());
        for (; !top_candidates.empty(); top_candidates.pop()) kept.push_back(top_candidates.top());
        return kept;
    };
    std::vector<std::pair<float, hnswlib::tableint>> found = nearest(searchBaseLayerST<true>(currObj, query, breadth));
    const auto beyond_limit = [&](const auto& element) { return getExternalLabel(element.second) >= label_limit; };
    if (std::any_of(found.begin(), found.end(), beyond_limit)) {
        // Elements of an insertion still under way were reached: search again
        // admitting only the others, which the bare search cannot filter.
        LabelsBelow admitted(label_limit);
        found = nearest(searchBaseLayerST<false>(currObj, query, breadth, &admitted));
    }
    for (const auto& [distance, id] : found) result.emplace(distance, getExternalLabel(id));
    if (has_aliases_.load(std::memory_order_acquire)) add_aliases(found, result, fetch, label_limit);
    // Zero vectors are reached by no link: they are nearer than everything
    // found only when what was found is at distance 1 or beyond.
    if (zero_vectors_apart_ && (result.size() < fetch || result.top().first >= kZeroVectorDistance)) {
        add_zero_elements(result, fetch, label_limit);
    }
    return result;
}

TrelkHnswGraph::Result TrelkHnswGraph::lowest_labels(std::size_t fetch, hnswlib::labeltype limit) {
    Result result;
    std::lock_guard<std::mutex> table(label_lookup_lock);
    if (label_lookup_.size() <= fetch) {
        for (const auto& entry : label_lookup_) {
            if (entry.first < limit) result.emplace(kZeroVectorDistance, entry.first);
        }
        return result;
    }
    // Labels are insertion positions, so this stops after about `fetch` steps.
    for (hnswlib::labeltype label = 0; result.size() < fetch && label < limit; ++label) {
        if (label_lookup_.count(label) != 0) result.emplace(kZeroVectorDistance, label);
    }
    return result;
}

void TrelkHnswGraph::add_zero_elements(Result& result, std::size_t fetch, hnswlib::labeltype limit) const {
    // A graph saved before zero vectors were kept apart may still link them.
    Result copy = result;
    std::vector<hnswlib::labeltype> found;
    found.reserve(copy.size());
    for (; !copy.empty(); copy.pop()) found.push_back(copy.top().second);
    std::lock_guard<std::mutex> guard(zero_labels_mutex_);
    for (const hnswlib::labeltype label : zero_labels_) {
        const std::pair<float, hnswlib::labeltype> candidate(kZeroVectorDistance, label);
        // Labels ascend: once one is not better than the worst kept, or not
        // below the limit, none is.
        if (label >= limit || (result.size() >= fetch && !(candidate < result.top()))) break;
        if (std::find(found.begin(), found.end(), label) != found.end()) continue;
        result.push(candidate);
        if (result.size() > fetch) result.pop();
    }
}

}  // namespace trelk::detail
