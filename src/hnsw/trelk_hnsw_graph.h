#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <hnswlib/hnswlib.h>

namespace trelk::detail {

// The library's graph plus the two things concurrent use needs and the
// library lacks: insertion whose random level draw is serialised, so several
// threads may insert at once, and a k-nearest search whose breadth travels
// with the call and which reads the entry point and top level consistently.
//
// It also keeps degenerate rows from wrecking the graph. In the spaces of
// 1 - dot product a zero vector is at distance 1 from everything, and many exact copies are at distance 0 from
// each other; left to the library's neighbour selection, both end up linked
// only among themselves, and a search from anywhere else meets a plateau of
// equally distant elements it cannot get past. So:
// - zero vectors take no part in the links (no links of their own, none from
//   other elements, never the entry point while another element can be), and
//   are added to a search's answer at distance 1 where they belong;
// - a vector identical to one already in the graph (its canonical copy)
//   becomes an alias: no links either, and it is added to an answer next to
//   its canonical copy, at the same distance;
// - neighbour selection drops a candidate identical to one already selected,
//   as it drops a dominated one (copies can still meet in graphs saved before
//   copies became aliases).
// A saved graph looks the same to the loader (elements without links are
// valid); what is kept aside here is found again from the vectors on load.
// In a distance space a zero vector is an ordinary point and is linked as
// one (`zero_vectors_apart` false).
class TrelkHnswGraph : public hnswlib::HierarchicalNSW<float> {
public:
    using Base = hnswlib::HierarchicalNSW<float>;
    using Result = std::priority_queue<std::pair<float, hnswlib::labeltype>>;
    using Candidates = std::priority_queue<std::pair<float, hnswlib::tableint>,
                                           std::vector<std::pair<float, hnswlib::tableint>>, Base::CompareByFirst>;

    TrelkHnswGraph(hnswlib::SpaceInterface<float>* space, std::size_t capacity, std::size_t M,
                   std::size_t ef_construction, std::size_t random_seed, bool zero_vectors_apart = true);

    // Loads hnswlib's payload file; the caller has vetted its header.
    // `num_threads` (resolved as every region's count) only sets how many
    // threads look for zero vectors and copies among the loaded elements.
    TrelkHnswGraph(hnswlib::SpaceInterface<float>* space, const std::string& path, std::size_t capacity,
                   int num_threads = 0, bool zero_vectors_apart = true);

    // Inserts a new element; `label` must not be in the graph yet.
    void add_point(const float* vector, hnswlib::labeltype label);

    // Up to `fetch` nearest elements as a max-heap on (distance, label),
    // searching with breadth max(ef, fetch). Safe alongside other searches
    // and insertions. A zero query is at distance 1 from every element and
    // gets the lowest labels. Only elements labelled below `label_limit` are
    // answered; the others are still walked through.
    Result search(const float* query, std::size_t fetch, std::size_t ef,
                  hnswlib::labeltype label_limit = kNoLabelLimit);

    static constexpr hnswlib::labeltype kNoLabelLimit = static_cast<hnswlib::labeltype>(-1);

    // The stored vectors of the elements `labels` (all in the graph), looked
    // up under one hold of the label table's lock.
    void vectors_of(const std::vector<hnswlib::labeltype>& labels, std::vector<const float*>& out);

    // The level a new element gets: trunc(-ln(u) / ln(M)), u uniform in [0, 1).
    int draw_level();

private:
    // A vector the graph keeps out of its links as a zero vector.
    bool kept_apart_as_zero(const float* v) const;

    // Greedy walk over levels top..bottom+1: moves to any closer neighbour
    // until none is closer, then goes one level down.
    hnswlib::tableint descend(const float* query, hnswlib::tableint start, int top, int bottom);

    void add_zero_element(hnswlib::tableint id, hnswlib::labeltype label);
    // Registers a non-zero element as a canonical copy, unless an identical
    // one is registered: then it becomes that one's alias when `may_alias`,
    // and stays an ordinary element otherwise. True when it is not canonical.
    bool register_copy(hnswlib::tableint id, hnswlib::labeltype label, bool may_alias);
    // register_copy with copies_mutex_ held and the vector's hash given.
    bool register_copy_locked(hnswlib::tableint id, hnswlib::labeltype label, bool may_alias, uint64_t hash);
    uint64_t vector_hash(hnswlib::tableint id) const;
    // Adds the aliases of the elements in `found` labelled below `limit` to
    // `result`, at their canonical copy's distance, keeping the `fetch` nearest.
    void add_aliases(const std::vector<std::pair<float, hnswlib::tableint>>& found, Result& result, std::size_t fetch,
                     hnswlib::labeltype limit) const;
    // Sizes the tables above for the graph's capacity; the table of
    // canonical copies only when `with_copies`.
    void size_tables(bool with_copies);
    // Rebuilds the zero elements and the aliases of a loaded graph.
    void index_loaded_elements(int num_threads);
    // Fills the table of canonical copies from the loaded elements: every
    // non-zero one in id order, then `unlinked` (ascending) as possible
    // aliases. Under copies_mutex_ (or before the graph is shared).
    void register_loaded_copies(const std::vector<hnswlib::tableint>& unlinked, int num_threads);
    bool same_vector(hnswlib::tableint a, hnswlib::tableint b) const;
    // The library's neighbour selection, minus zero elements and candidates
    // identical to one already selected.
    void select_neighbours(Candidates& candidates, std::size_t M) const;
    // The library's linking of a new element to the selected candidates and
    // back, with select_neighbours. Returns the nearest selected element, or
    // `fallback` when no candidate is usable.
    hnswlib::tableint connect_new_element(hnswlib::tableint cur_c, Candidates& candidates, int level,
                                          hnswlib::tableint fallback);
    // The `fetch` lowest labels (below `limit`), all at distance 1.
    Result lowest_labels(std::size_t fetch, hnswlib::labeltype limit);
    // Merges zero elements (distance 1, labelled below `limit`) into a search
    // result of up to `fetch`.
    void add_zero_elements(Result& result, std::size_t fetch, hnswlib::labeltype limit) const;

    bool zero_vectors_apart_ = true;
    std::mutex level_draw_mutex_;
    // Per internal id: 1 for a zero vector. Written before the element can
    // be reached; read-only afterwards.
    std::vector<char> zero_element_;
    std::set<hnswlib::labeltype> zero_labels_;
    mutable std::mutex zero_labels_mutex_;
    // Canonical copies by the hash of their vector: an open-addressing table
    // with linear probing, internal id + 1 per slot (0: empty), at least
    // twice the capacity so probes stay short (4 bytes per slot). And the
    // labels of each canonical copy's aliases. Both under copies_mutex_.
    std::vector<uint32_t> canonical_slots_;
    std::size_t slot_mask_ = 0;
    // A loaded graph without aliases needs the table only once something is
    // inserted, so its loader leaves it empty and the first registration
    // fills it from the first `loaded_count_` elements (under copies_mutex_).
    bool copies_pending_ = false;
    std::size_t loaded_count_ = 0;
    std::unordered_map<hnswlib::tableint, std::set<hnswlib::labeltype>> aliases_;
    mutable std::mutex copies_mutex_;
    std::atomic<bool> has_aliases_{false};
};

}  // namespace trelk::detail
