/*
 * Walks a graph already in memory and throws at the first field that contradicts the others. The
 * record layout is settled first, then the entry point, then the elements in id order, because the
 * later stages index arrays whose bounds the earlier ones establish. For one element, the level is
 * checked before the link lists and the label comes last. The overload that takes a header
 * compares it with the graph first, then runs the same walk.
 */
#include "persist/graph_body_check.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "persist/persist_failure.h"

namespace trelk {

namespace {

using Graph = hnswlib::HierarchicalNSW<float>;

using detail::num;
using detail::payload_error;

// A list starts with its 4-byte count, so the ids begin at list + 1: j = 2 reads bytes 12 to 15 of
// the block. There is no bound check here; check_links limits the count before it calls this.
uint32_t id_at(const hnswlib::linklistsizeint* list, std::size_t j) {
    uint32_t id;
    std::memcpy(&id, reinterpret_cast<const char*>(list + 1) + j * sizeof(uint32_t), sizeof id);
    return id;
}

// The offsets the body walk below relies on to stay inside each record.
void check_geometry(const Graph& g, const std::string& path) {
    const uint64_t n = g.cur_element_count.load();
    if (g.max_elements_ < n) {
        throw payload_error(path, "holds " + num(n) + " elements in room for " + num(g.max_elements_));
    }
    if (g.maxM_ != g.M_ || g.maxM0_ != 2 * g.M_) {
        throw payload_error(
            path, "declares link limits of " + num(g.maxM_) + " and " + num(g.maxM0_) + " for M=" + num(g.M_));
    }
    // With M=16 and 200-byte vectors, the level-0 block takes 32 * 4 + 4 = 132 bytes, the vector
    // starts at 132, the label at 332, and the record ends at 340; an upper-level list takes 68
    // bytes. Each offset is tied to the one before it.
    if (g.offsetLevel0_ != 0 || g.size_links_level0_ != g.maxM0_ * 4 + 4 || g.offsetData_ != g.size_links_level0_ ||
        g.label_offset_ != g.offsetData_ + g.data_size_ || g.size_data_per_element_ != g.label_offset_ + 8 ||
        g.size_links_per_element_ != g.maxM_ * 4 + 4) {
        throw payload_error(path, "lays out its element records inconsistently (links at " + num(g.offsetLevel0_) +
                                      ", vector at " + num(g.offsetData_) + ", label at " + num(g.label_offset_) +
                                      ", record of " + num(g.size_data_per_element_) + " bytes, for " +
                                      num(g.data_size_) + "-byte vectors and M=" + num(g.M_) + ")");
    }
    // check_entry and check_links index element_levels_ with ids they have only held below n, so
    // the array must cover n elements.
    if (g.element_levels_.size() < n) {
        throw payload_error(path,
                            "has levels for " + num(g.element_levels_.size()) + " of its " + num(n) + " elements");
    }
}

void check_entry(const Graph& g, const std::string& path) {
    const uint64_t n = g.cur_element_count.load();
    if (n == 0) {
        if (g.enterpoint_node_ != kNoEntryPoint || g.maxlevel_ != -1) {
            throw payload_error(path, "holds no elements but declares entry point " + num(g.enterpoint_node_) +
                                          " on level " + std::to_string(g.maxlevel_) +
                                          " (an empty graph has none, on level -1)");
        }
        return;
    }
    if (g.enterpoint_node_ >= n) {
        throw payload_error(path,
                            "declares entry point " + num(g.enterpoint_node_) + ", beyond its " + num(n) + " elements");
    }
    if (g.maxlevel_ < 0 || g.maxlevel_ > kMaxGraphLevel) {
        throw payload_error(path, "declares a top level of " + std::to_string(g.maxlevel_) + ", outside 0 to " +
                                      std::to_string(kMaxGraphLevel));
    }
    const int entry_level = g.element_levels_[g.enterpoint_node_];
    if (entry_level != g.maxlevel_) {
        throw payload_error(path, "has its entry point " + num(g.enterpoint_node_) + " on level " +
                                      std::to_string(entry_level) + " but declares a top level of " +
                                      std::to_string(g.maxlevel_));
    }
}

void check_links(const Graph& g, const std::string& path, uint64_t i, int level, const hnswlib::linklistsizeint* list) {
    const uint64_t n = g.cur_element_count.load();
    const uint64_t limit = level == 0 ? g.maxM0_ : g.maxM_;
    const uint64_t count = g.getListCount(const_cast<hnswlib::linklistsizeint*>(list));
    // The count decides how far the loop reads. On level 0 with M=16, a 33rd id would lie at byte
    // 132, which already belongs to the vector.
    if (count > limit) {
        throw payload_error(path, "element " + num(i) + " holds " + num(count) + " links on level " +
                                      std::to_string(level) + ", above the limit of " + num(limit));
    }
    for (std::size_t j = 0; j < count; ++j) {
        const uint32_t id = id_at(list, j);
        if (id >= n) {
            throw payload_error(path, "element " + num(i) + " links to " + num(id) + " on level " +
                                          std::to_string(level) + ", beyond its " + num(n) + " elements");
        }
        // The id was just held below n, so the lookup is in range. A link on level 2 to an element
        // of level 1 would send a search to a list that element does not have.
        if (level > 0 && g.element_levels_[id] < level) {
            throw payload_error(path, "element " + num(i) + " links to " + num(id) + " on level " +
                                          std::to_string(level) + ", but element " + num(id) + " only reaches level " +
                                          std::to_string(g.element_levels_[id]));
        }
    }
}

}  // namespace

void check_loaded_graph(const Graph& g, const std::string& path) {
    check_geometry(g, path);
    check_entry(g, path);

    const uint64_t n = g.cur_element_count.load();
    // Labels are insertion positions: a permutation of 0..n-1 (parallel
    // insertion may hand out internal ids in another order).
    std::vector<bool> label_seen(n, false);
    for (uint64_t i = 0; i < n; ++i) {
        const auto id = static_cast<hnswlib::tableint>(i);
        const int level = g.element_levels_[i];
        if (level < 0 || level > g.maxlevel_) {
            throw payload_error(path, "puts element " + num(i) + " on level " + std::to_string(level) +
                                          ", outside 0 to the top level " + std::to_string(g.maxlevel_));
        }
        // The lists of levels 1 and up live in a separate block per element, which get_linklist
        // reads through this pointer. An element on level 0 needs no such block.
        if (level > 0 && g.linkLists_[i] == nullptr) {
            throw payload_error(
                path, "puts element " + num(i) + " on level " + std::to_string(level) + " without upper-level links");
        }
        const hnswlib::linklistsizeint* list0 = g.get_linklist0(id);
        if (g.isMarkedDeleted(id)) {
            throw payload_error(path, "marks element " + num(i) + " as deleted; indexes of this system never delete");
        }
        check_links(g, path, i, 0, list0);
        for (int l = 1; l <= level; ++l) check_links(g, path, i, l, g.get_linklist(id, l));

        const hnswlib::labeltype label = g.getExternalLabel(id);
        if (label >= n) {
            throw payload_error(
                path, "gives element " + num(i) + " the label " + num(label) + ", outside 0 to " + num(n - 1));
        }
        // n labels, each below n and none repeated, leave no gap, so no separate pass for missing
        // labels is needed.
        if (label_seen[label]) {
            // Only the error path pays for this search. It stops before i, because an earlier
            // element with the same label set label_seen.
            uint64_t first = 0;
            while (g.getExternalLabel(static_cast<hnswlib::tableint>(first)) != label) ++first;
            throw payload_error(path,
                                "gives elements " + num(first) + " and " + num(i) + " the same label " + num(label));
        }
        label_seen[label] = true;
    }
}

void check_loaded_graph(const Graph& g, const std::string& path, const PayloadHeader& checked) {
    // The multiplier is compared bit for bit, not within a tolerance. The capacity can be compared
    // too: load_index sizes the graph with meta.capacity, which the header check has already
    // required to equal max_elements.
    const bool same =
        g.cur_element_count.load() == checked.cur_element_count && g.max_elements_ == checked.max_elements &&
        g.size_data_per_element_ == checked.size_data_per_element && g.label_offset_ == checked.label_offset &&
        g.offsetData_ == checked.offset_data && g.offsetLevel0_ == checked.offset_level0 &&
        g.maxlevel_ == checked.maxlevel && g.enterpoint_node_ == checked.enterpoint_node && g.maxM_ == checked.max_m &&
        g.maxM0_ == checked.max_m0 && g.M_ == checked.m && std::memcmp(&g.mult_, &checked.mult, sizeof(double)) == 0 &&
        g.ef_construction_ == checked.ef_construction;
    // Tested before the walk, so a replaced file is reported as replaced and not as a fault in its
    // body.
    if (!same) throw payload_error(path, "changed while it was being loaded; load it again");
    check_loaded_graph(g, path);
}

}  // namespace trelk
