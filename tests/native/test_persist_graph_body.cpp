/*
 * Damages small hnswlib graphs and checks that check_loaded_graph refuses them with an exact
 * message. The fixture saves one real graph as a payload and sidecar pair. Some tests patch the
 * payload bytes and send them through the whole load, while others load the intact pair and alter
 * members of the graph in memory. Both routes compare the exception text with the fixture's
 * refused(), and an empty verdict stands for acceptance. Several expected numbers, such as offsets
 * and levels, follow from the arguments given to build_graph in SetUp.
 */
#include <gtest/gtest.h>

#include "test_persist_helpers.h"

namespace trelk::persist_test {
namespace {

// 200 elements, dim 8, M 4: level-0 records of 76 bytes (count u16, flags,
// spare byte, 8 ids, 8 floats, u64 label); upper lists of 20 bytes.
constexpr std::size_t kRecord = 76, kVectorAt = 36, kLabelAt = 68, kList = 20;

class PersistGraphBody : public ::testing::Test {
protected:
    void SetUp() override {
        // With n = 200 and M = 4, build_graph raises elements 0, 50, 100 and 150 to levels 1, 3, 2
        // and 1, so the top level is 3 and the entry point is element 50. The other elements stay
        // on level 0. Capacity 250 leaves the graph partly filled, so element count and capacity
        // can be told apart.
        built_ = build_graph(200, 8, 4, 250, 9);
        path_ = dir_.file("index.bin");
        meta_ = write_pair(built_, path_);
        payload_ = read_file(path_);
    }

    // Records follow the 96-byte header without gaps: element 3 starts at 96 + 3 * 76 = 324.
    static std::size_t record_at(std::size_t i) { return kPayloadHeaderBytes + i * kRecord; }

    // Offset of element e's list on `level` (>= 1) in the payload.
    std::size_t upper_list_at(const Bytes& b, std::size_t e, int level) const {
        // The 4 skips the block's u32 size. Level 1 comes first and level 2 starts 20 bytes later;
        // level 0 has no list here, as its links are in the element record.
        return link_block_offset(b, e) + 4 + (level - 1) * kList;
    }

    // Installs the payload with a matching sidecar and runs the whole load.
    std::string load_verdict(const Bytes& payload) {
        write_file(path_, payload);
        // Works on a copy, so meta_ keeps describing the intact payload.
        IndexMeta m = meta_;
        m.payload_bytes = payload.size();
        // Size and CRC are recomputed because the load below verifies them; with stale values the
        // sidecar check would refuse the payload before the body check saw it.
        m.payload_crc32 = bitwise_crc32(payload.data(), payload.size());
        write_index_meta(sidecar_path(path_), sidecar_path(path_), m, {});
        try {
            LoadedPair p = load_checked(path_, true);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }

    std::string refused(const std::string& what) const { return "index payload '" + path_ + "' " + what; }

    // Reads the graph built in memory, so patches to the payload don't change the answer.
    int level_of(std::size_t i) const { return built_.graph->element_levels_[i]; }

    ScratchDir dir_;
    SmallGraph built_;
    std::string path_;
    IndexMeta meta_;
    Bytes payload_;
};

TEST_F(PersistGraphBody, IntactGraphLoadsAndAnswersAsBefore) {
    LoadedPair p = load_checked(path_, true);
    std::mt19937 rng(42);
    for (int q = 0; q < 20; ++q) {
        const std::vector<float> query = unit_vector(rng, 8);
        // Distances are compared exactly along with labels, so vectors and links must come back
        // from disk unchanged.
        EXPECT_EQ(p.graph->searchKnnCloserFirst(query.data(), 10),
                  built_.graph->searchKnnCloserFirst(query.data(), 10));
    }
}

TEST_F(PersistGraphBody, EmptyGraphLoadsAndAcceptsInsertions) {
    // The capacity of 10 reaches the loaded graph through the sidecar and gives room for the
    // insertions below.
    SmallGraph empty = build_graph(0, 8, 4, 10);
    const std::string path = dir_.file("empty.bin");
    write_pair(empty, path);
    // With no elements the payload is the bare 96-byte header.
    EXPECT_EQ(read_file(path).size(), 96u);
    EXPECT_EQ(read_file(sidecar_path(path)).size(), 92u);
    LoadedPair p = load_checked(path, true);
    std::mt19937 rng(1);
    // Four elements at most share a level, so no list of M=4 fills (see build_graph).
    for (hnswlib::labeltype i = 0; i < 4; ++i) p.graph->addPoint(unit_vector(rng, 8).data(), i);
    EXPECT_NO_THROW(check_loaded_graph(*p.graph, path));
    EXPECT_EQ(p.graph->searchKnn(unit_vector(rng, 8).data(), 3).size(), 3u);
}

TEST_F(PersistGraphBody, InconsistentBodiesAreRefusedAfterLoading) {
    std::size_t up = 0;  // an element with at least one link on level 1
    while (level_of(up) < 1 || peek<uint16_t>(payload_, upper_list_at(payload_, up, 1)) == 0) ++up;
    // This id is in range but has no list on level 1, so a level-1 link to it can be refused for
    // its target's level alone.
    std::size_t flat = 0;  // an element that stays on level 0
    while (level_of(flat) != 0) ++flat;
    const std::string u = std::to_string(up);

    // Bad values sit next to the limit where possible: ids end at 199, so 200 is the first one
    // refused, and 9 and 5 links are one above the limits of 8 and 4. Offset 4 of a record or list
    // is its first neighbour id, after the count. Labels equal insertion positions, so giving
    // element 9 the label 4 collides with element 4.
    const struct {
        std::function<void(Bytes&)> mutate;
        std::string what;
    } cases[] = {
        {[](Bytes& b) { patch<uint32_t>(b, record_at(3) + 4, 9999); },
         "element 3 links to 9999 on level 0, beyond its 200 elements"},
        {[](Bytes& b) { patch<uint32_t>(b, record_at(3) + 4, 200); },
         "element 3 links to 200 on level 0, beyond its 200 elements"},
        {[](Bytes& b) { patch<uint16_t>(b, record_at(3), 9); },
         "element 3 holds 9 links on level 0, above the limit of 8"},
        {[](Bytes& b) { patch<uint16_t>(b, record_at(3), 0xFFFF); },
         "element 3 holds 65535 links on level 0, above the limit of 8"},
        {[&](Bytes& b) { patch<uint32_t>(b, upper_list_at(b, up, 1) + 4, static_cast<uint32_t>(flat)); },
         "element " + u + " links to " + std::to_string(flat) + " on level 1, but element " + std::to_string(flat) +
             " only reaches level 0"},
        {[&](Bytes& b) { patch<uint32_t>(b, upper_list_at(b, up, 1) + 4, 200); },
         "element " + u + " links to 200 on level 1, beyond its 200 elements"},
        {[&](Bytes& b) { patch<uint16_t>(b, upper_list_at(b, up, 1), 5); },
         "element " + u + " holds 5 links on level 1, above the limit of 4"},
        {[](Bytes& b) { patch<uint64_t>(b, record_at(5) + kLabelAt, 200); },
         "gives element 5 the label 200, outside 0 to 199"},
        {[](Bytes& b) { patch<uint64_t>(b, record_at(5) + kLabelAt, ~uint64_t{0}); },
         "gives element 5 the label 18446744073709551615, outside 0 to 199"},
        {[](Bytes& b) { patch<uint64_t>(b, record_at(9) + kLabelAt, 4); }, "gives elements 4 and 9 the same label 4"},
        {[](Bytes& b) { b[record_at(7) + 2] |= 0x01; },
         "marks element 7 as deleted; indexes of this system never delete"},
    };
    for (const auto& c : cases) {
        // A fresh copy per case keeps one fault from hiding the next.
        Bytes b = payload_;
        c.mutate(b);
        EXPECT_EQ(load_verdict(b), refused(c.what));
    }
    // Vectors are data, not structure: any bytes there load.
    Bytes b = payload_;
    // Element 11's vector starts at 96 + 11 * 76 + 36 = 968. The new value breaks its unit length,
    // which the load doesn't check.
    patch<float>(b, record_at(11) + kVectorAt, 123.0f);
    EXPECT_EQ(load_verdict(b), "");
}

// Faults the pre-load checks already stop, made directly in a loaded graph so
// that the body check is shown to catch them on its own too.
TEST_F(PersistGraphBody, CatchesEntryLevelAndGeometryFaultsInMemory) {
    LoadedPair p = load_checked(path_, false);
    Graph& g = *p.graph;
    const int top = g.maxlevel_;
    std::size_t flat = 0;
    while (g.element_levels_[flat] != 0) ++flat;
    std::size_t up = 0;
    while (g.element_levels_[up] < 1) ++up;
    const std::string ep = std::to_string(g.enterpoint_node_);

    // Applies one fault, records the message and restores the graph before returning. The restore
    // matters beyond the next case: hnswlib's destructor uses the element levels and link pointers
    // to decide what to free.
    const auto verdict = [&](const std::function<void()>& change, const std::function<void()>& undo) {
        change();
        std::string got;
        try {
            check_loaded_graph(g, path_);
        } catch (const std::runtime_error& e) {
            got = e.what();
        }
        undo();
        return got;
    };
    const uint32_t saved_ep = g.enterpoint_node_;
    EXPECT_EQ(verdict([&] { g.enterpoint_node_ = 200; }, [&] { g.enterpoint_node_ = saved_ep; }),
              refused("declares entry point 200, beyond its 200 elements"));
    EXPECT_EQ(verdict([&] { g.maxlevel_ = top + 1; }, [&] { g.maxlevel_ = top; }),
              refused("has its entry point " + ep + " on level " + std::to_string(top) +
                      " but declares a top level of " + std::to_string(top + 1)));
    // The entry point isn't on level 65 either, so the message shows that the range is tested
    // before the entry point's level.
    EXPECT_EQ(verdict([&] { g.maxlevel_ = 65; }, [&] { g.maxlevel_ = top; }),
              refused("declares a top level of 65, outside 0 to 64"));
    EXPECT_EQ(verdict([&] { g.element_levels_[flat] = top + 1; }, [&] { g.element_levels_[flat] = 0; }),
              refused("puts element " + std::to_string(flat) + " on level " + std::to_string(top + 1) +
                      ", outside 0 to the top level " + std::to_string(top)));
    EXPECT_EQ(verdict([&] { g.element_levels_[flat] = -1; }, [&] { g.element_levels_[flat] = 0; }),
              refused("puts element " + std::to_string(flat) + " on level -1, outside 0 to the top level " +
                      std::to_string(top)));
    // The pointer is kept because the graph owns this block, and overwriting it would lose the
    // allocation.
    char* const saved_links = g.linkLists_[up];
    EXPECT_EQ(verdict([&] { g.linkLists_[up] = nullptr; }, [&] { g.linkLists_[up] = saved_links; }),
              refused("puts element " + std::to_string(up) + " on level " + std::to_string(g.element_levels_[up]) +
                      " without upper-level links"));
    EXPECT_EQ(verdict([&] { g.max_elements_ = 100; }, [&] { g.max_elements_ = 250; }),
              refused("holds 200 elements in room for 100"));
    // Four extra bytes make the record 80, while 36 + 32 + 8 needs 76.
    EXPECT_EQ(verdict([&] { g.size_data_per_element_ += 4; }, [&] { g.size_data_per_element_ -= 4; }),
              refused("lays out its element records inconsistently (links at 0, vector at 36, label at 68, record of "
                      "80 bytes, for 32-byte vectors and M=4)"));
    EXPECT_EQ(verdict([&] { g.maxM0_ = 9; }, [&] { g.maxM0_ = 8; }),
              refused("declares link limits of 4 and 9 for M=4"));
    // Passing again shows that the undo steps restored the graph.
    EXPECT_NO_THROW(check_loaded_graph(g, path_));
}

TEST_F(PersistGraphBody, EmptyGraphMustHaveNoEntryPoint) {
    SmallGraph empty = build_graph(0, 8, 4, 10);
    Graph& g = *empty.graph;
    EXPECT_NO_THROW(check_loaded_graph(g, "e"));
    g.enterpoint_node_ = 0;
    EXPECT_EQ(message_of<std::runtime_error>([&] { check_loaded_graph(g, "e"); }),
              "index payload 'e' holds no elements but declares entry point 0 on level -1 (an empty graph has none, "
              "on level -1)");
}

TEST_F(PersistGraphBody, GraphMustCarryTheHeaderCheckedBeforeTheLoad) {
    // Read before the load, as load_checked does, to stand for the header that was approved.
    const PayloadHeader checked = read_payload_header(path_);
    LoadedPair p = load_checked(path_, false);
    EXPECT_NO_THROW(check_loaded_graph(*p.graph, path_, checked));
    PayloadHeader other = checked;
    other.cur_element_count = 199;
    EXPECT_EQ(message_of<std::runtime_error>([&] { check_loaded_graph(*p.graph, path_, other); }),
              refused("changed while it was being loaded; load it again"));
    // Starting again from checked leaves mult as the one differing field.
    other = checked;
    // A change this small is still refused, so the multiplier is compared without a tolerance of
    // that size.
    other.mult += 1e-12;
    EXPECT_EQ(message_of<std::runtime_error>([&] { check_loaded_graph(*p.graph, path_, other); }),
              refused("changed while it was being loaded; load it again"));
}

}  // namespace
}  // namespace trelk::persist_test
