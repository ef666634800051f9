/*
 * Patches saved payloads and checks that the header and link-section checks refuse them before
 * hnswlib's loader would run. The fixture keeps a filled and an empty pair, and each table case
 * copies one payload, changes it and passes it to pre_load_verdict. That helper installs the bytes
 * with a matching sidecar, reads the sidecar in both verification modes and returns the message
 * from check_payload_before_load. Other tests call the header reader, the pairing check and the
 * link pre-scan directly. Expected values come from the in-memory graph or from the layout
 * arithmetic for dim 8 and M 4.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_persist_helpers.h"

namespace trelk::persist_test {
namespace {

// Payload header offsets, from the file layout.
constexpr std::size_t kOffsetLevel0 = 0, kMaxElements = 8, kCurCount = 16, kSizeData = 24, kLabelOffset = 32,
                      kOffsetData = 40, kMaxLevel = 48, kEntryPoint = 52, kMaxM = 56, kMaxM0 = 64, kHeaderM = 72,
                      kMult = 80, kEfConstruction = 88;

// A pair with upper levels (200 elements, dim 8, M 4: records of 76 bytes,
// upper lists of 20) and an empty pair, each rewritten with a patched
// payload and a sidecar that matches its size and CRC, so that the sidecar
// checks pass in both verification modes and only the mended checks speak.
class PersistPayloadChecks : public ::testing::Test {
protected:
    void SetUp() override {
        // Elements 0, 50, 100 and 150 rise to levels 1, 3, 2 and 1, whatever the seed; the seed
        // changes the vectors and so the links.
        full_ = build_graph(200, 8, 4, 250, 3);
        empty_ = build_graph(0, 8, 4, 10, 3);
        path_ = dir_.file("index.bin");
        empty_path_ = dir_.file("empty.bin");
        full_meta_ = write_pair(full_, path_);
        empty_meta_ = write_pair(empty_, empty_path_);
        payload_ = read_file(path_);
        empty_payload_ = read_file(empty_path_);
    }

    // Takes meta by value, so the new size and CRC stay out of the fixture's copy. Both must match
    // the patched bytes, or read_index_meta would report the sidecar mismatch instead of the
    // defect under test.
    void install(const std::string& path, IndexMeta meta, const Bytes& payload) {
        write_file(path, payload);
        meta.payload_bytes = payload.size();
        meta.payload_crc32 = bitwise_crc32(payload.data(), payload.size());
        write_index_meta(sidecar_path(path), sidecar_path(path), meta, {});
    }

    // Installs `payload`, checks the sidecar accepts it either way, and
    // returns what the pre-load checks say ("" when they accept).
    std::string pre_load_verdict(const std::string& path, const IndexMeta& meta, const Bytes& payload) {
        install(path, meta, payload);
        IndexMeta read;
        // Both modes must accept the pair, which shows that a refusal further down isn't due to
        // the sidecar. The record from the last pass, with verification on, is the one used below.
        for (bool verify : {false, true}) {
            EXPECT_NO_THROW(read = read_index_meta(path, std::size_t{1} << 33, verify));
        }
        try {
            check_payload_before_load(path, read);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }

    // Reports levels as built, even after a case has patched the payload.
    int level_of(std::size_t i) const { return full_.graph->element_levels_[i]; }

    ScratchDir dir_;
    SmallGraph full_, empty_;
    std::string path_, empty_path_;
    IndexMeta full_meta_, empty_meta_;
    Bytes payload_, empty_payload_;
};

TEST_F(PersistPayloadChecks, HeaderDecodesToTheGraphMembers) {
    const Graph& g = *full_.graph;
    const PayloadHeader h = read_payload_header(path_);
    EXPECT_EQ(h.offset_level0, g.offsetLevel0_);
    EXPECT_EQ(h.max_elements, g.max_elements_);
    // The count is atomic in hnswlib, hence the explicit load.
    EXPECT_EQ(h.cur_element_count, g.cur_element_count.load());
    EXPECT_EQ(h.size_data_per_element, g.size_data_per_element_);
    EXPECT_EQ(h.label_offset, g.label_offset_);
    EXPECT_EQ(h.offset_data, g.offsetData_);
    EXPECT_EQ(h.maxlevel, g.maxlevel_);
    EXPECT_EQ(h.enterpoint_node, g.enterpoint_node_);
    EXPECT_EQ(h.max_m, g.maxM_);
    EXPECT_EQ(h.max_m0, g.maxM0_);
    EXPECT_EQ(h.m, g.M_);
    EXPECT_EQ(h.mult, g.mult_);
    EXPECT_EQ(h.ef_construction, g.ef_construction_);
    // The geometry the mended checks rely on, as hnswlib builds it.
    EXPECT_EQ(h.size_data_per_element, 76u);
    // A 4-byte count and flags field plus 8 ids of 4 bytes end at 36; the 32-byte vector and
    // 8-byte label then bring the record to 76.
    EXPECT_EQ(h.offset_data, 36u);
}

TEST_F(PersistPayloadChecks, IntactPayloadsPassAndThePrescanSeesTheLevels) {
    // Without elements above level 1 the pre-scan would meet no block holding more than one list.
    // The fixture's graph reaches level 3.
    ASSERT_GE(full_.graph->maxlevel_, 2) << "the graph should reach level 2 for this test to mean much";
    EXPECT_EQ(pre_load_verdict(path_, full_meta_, payload_), "");
    const PayloadLinkSummary s = prescan_payload_links(path_, read_payload_header(path_));
    uint64_t above = 0;
    // The comparison adds 1 for each raised element, giving 4 here.
    for (std::size_t i = 0; i < 200; ++i) above += level_of(i) > 0;
    EXPECT_EQ(s.elements_above_level0, above);
    EXPECT_EQ(s.top_level, full_.graph->maxlevel_);

    EXPECT_EQ(pre_load_verdict(empty_path_, empty_meta_, empty_payload_), "");
    // An empty graph has no blocks to scan, and -1 matches the top level hnswlib gives a graph
    // without elements.
    EXPECT_EQ(prescan_payload_links(empty_path_, read_payload_header(empty_path_)).top_level, -1);
}

// Each case changes one header property and expects the message for it. The limit of 2^62 matters
// because 4 bytes per id make 2^64, which wraps to 0 in 64 bits, so a size computed from it would
// look small. NaN is included because ordered comparisons with it are false, so a plain range test
// could let it through. The expected multiplier is 1 / ln 4, and the construction breadth may not
// fall below M.
TEST_F(PersistPayloadChecks, HeaderFieldsThatHnswlibWouldTrustAreRefused) {
    const uint32_t n = 200;
    const struct {
        // Chooses the empty pair, where the rule for entry point and top level is reversed: both
        // must say that there is none.
        bool empty;
        std::function<void(Bytes&)> mutate;
        std::string what;
    } cases[] = {
        {false, [](Bytes& b) { patch<uint64_t>(b, kOffsetLevel0, 4); },
         "puts the level-0 links at offset 4 of an element record instead of 0"},
        {false, [](Bytes& b) { patch<uint64_t>(b, kMaxM, 5); },
         "declares an upper-level link limit (maxM_) of 5 for M=4; expected 4"},
        {false, [](Bytes& b) { patch<uint64_t>(b, kMaxM, uint64_t{1} << 62); },
         "declares an upper-level link limit (maxM_) of 4611686018427387904 for M=4; expected 4"},
        {false, [](Bytes& b) { patch<uint64_t>(b, kMaxM0, 10); },
         "declares a level-0 link limit (maxM0_) of 10 for M=4; expected 8"},
        {false,
         [](Bytes& b) {
             // The label moves by the same 8 bytes, 44 + 32 = 76, so the vector still fits exactly
             // before it and the gap after the links is what gets reported.
             patch<uint64_t>(b, kOffsetData, 44);
             patch<uint64_t>(b, kLabelOffset, 76);
         },
         "puts vectors at offset 44 of an element record, but its 8 level-0 links end at 36"},
        {false,
         [](Bytes& b) {
             // At 28 the vector would overlap the last two link ids, which occupy bytes 28 to 35.
             // The label follows at 28 + 32 = 60.
             patch<uint64_t>(b, kOffsetData, 28);
             patch<uint64_t>(b, kLabelOffset, 60);
         },
         "puts vectors at offset 28 of an element record, but its 8 level-0 links end at 36"},
        {false, [](Bytes& b) { patch<uint64_t>(b, kSizeData, 80); },
         "declares element records of 80 bytes, but its links, vector and label take 76"},
        {false, [](Bytes& b) { patch<uint64_t>(b, kSizeData, 72); },
         "declares element records of 72 bytes, but its links, vector and label take 76"},
        {false, [](Bytes& b) { patch<uint64_t>(b, kSizeData, uint64_t{1} << 63); },
         "declares element records of 9223372036854775808 bytes, but its links, vector and label take 76"},
        {false, [=](Bytes& b) { patch<uint32_t>(b, kEntryPoint, n); },
         "declares entry point 200, beyond its 200 elements"},
        {false, [](Bytes& b) { patch<uint32_t>(b, kEntryPoint, kNoEntryPoint); },
         "declares entry point 4294967295, beyond its 200 elements"},
        {false, [](Bytes& b) { patch<int32_t>(b, kMaxLevel, -1); }, "declares a top level of -1, outside 0 to 64"},
        {false, [](Bytes& b) { patch<int32_t>(b, kMaxLevel, 65); }, "declares a top level of 65, outside 0 to 64"},
        {false, [](Bytes& b) { patch<double>(b, kMult, std::numeric_limits<double>::quiet_NaN()); },
         "declares a level multiplier of nan where a graph of M=4 uses 0.72134752044448169"},
        {false, [](Bytes& b) { patch<double>(b, kMult, 1e300); },
         "declares a level multiplier of 1.0000000000000001e+300 where a graph of M=4 uses 0.72134752044448169"},
        {false, [](Bytes& b) { patch<double>(b, kMult, 0.0); },
         "declares a level multiplier of 0 where a graph of M=4 uses 0.72134752044448169"},
        {false, [](Bytes& b) { patch<uint64_t>(b, kEfConstruction, 0); },
         "declares a construction breadth of 0, outside 4 to 4294967295"},
        {false, [](Bytes& b) { patch<uint64_t>(b, kEfConstruction, uint64_t{1} << 32); },
         "declares a construction breadth of 4294967296, outside 4 to 4294967295"},
        {true, [](Bytes& b) { patch<uint32_t>(b, kEntryPoint, 0); },
         "holds no elements but declares entry point 0 on level -1 (an empty graph has none, on level -1)"},
        {true, [](Bytes& b) { patch<int32_t>(b, kMaxLevel, 0); },
         "holds no elements but declares entry point 4294967295 on level 0 (an empty graph has none, on level -1)"},
    };
    for (const auto& c : cases) {
        // The payload, path and metadata must come from the same pair, so all three choices test
        // c.empty.
        Bytes b = c.empty ? empty_payload_ : payload_;
        c.mutate(b);
        const std::string& path = c.empty ? empty_path_ : path_;
        EXPECT_EQ(pre_load_verdict(path, c.empty ? empty_meta_ : full_meta_, b),
                  "index payload '" + path + "' " + c.what);
    }
}

TEST_F(PersistPayloadChecks, PairingIsCheckedAgainOnTheHeaderReadForTheLoad) {
    // check_payload_header on its own repeats A15 to A17, so a payload
    // swapped after read_index_meta is still caught.
    PayloadHeader h = read_payload_header(path_);
    // The metadata still says 200 elements. The header is changed in memory and no file is
    // rewritten, so the refusal comes from comparing the two structures.
    h.cur_element_count = 199;
    EXPECT_EQ(message_of<std::runtime_error>([&] { check_payload_header(h, full_meta_, path_); }),
              "index metadata and payload disagree on size (metadata: 200/250, payload: 199/250); the two files do "
              "not belong together");
}

// Covers the blocks after the element records, each a u32 byte count followed by that many bytes
// of 20-byte lists. Sizes are patched without adding bytes, so a false size has to be refused on
// its value. The largest one is 4294967295 / 20 * 20 = 4294967280, a multiple of 20 that passes
// the whole-list test and gives level 214748364. Four zero bytes at the end look like the block of
// one more level-0 element and must still count as excess.
TEST_F(PersistPayloadChecks, LinkSectionDefectsAreRefusedBeforeHnswlibReadsThem) {
    const Graph& g = *full_.graph;
    const int top = g.maxlevel_;
    const uint32_t list = 20;
    // The search stops at element 1, whose block is a bare size of 0. Not being last, it has more
    // data behind it.
    std::size_t flat = 0;  // an element on level 0 that is not the last
    while (level_of(flat) != 0) ++flat;
    // Finds element 50, the lowest id on level 3. When the header declares level 2, the scan in id
    // order passes element 0 on level 1 and stops here.
    std::size_t first_on_top = 0;
    while (level_of(first_on_top) < top) ++first_on_top;
    // Element 199 stays on level 0, so its block is the file's last 4 bytes; dropping one byte
    // cuts into that size field. The table picks its message from the level, so it also fits a
    // graph whose last element is raised.
    const std::size_t last = 199;
    // The records end at 96 + 200 * 76 = 15296, where element 0's size field starts. Cutting there
    // leaves none of that field, and cutting 2 bytes later leaves half of it.
    const std::size_t level0_end = kPayloadHeaderBytes + 200 * 76;
    const std::string f = std::to_string(flat);

    const struct {
        std::function<void(Bytes&)> mutate;
        std::string what;
    } cases[] = {
        {[&](Bytes& b) { patch<uint32_t>(b, link_block_offset(b, flat), 7); },
         "gives element " + f + " 7 bytes of upper-level links, not a whole number of 20-byte lists"},
        {[&](Bytes& b) { patch<uint32_t>(b, link_block_offset(b, flat), 65 * list); },
         "puts element " + f + " on level 65, above the 64 levels any graph reaches"},
        {[&](Bytes& b) { patch<uint32_t>(b, link_block_offset(b, flat), 0xFFFFFFFFu / list * list); },
         "puts element " + f + " on level 214748364, above the 64 levels any graph reaches"},
        {[&](Bytes& b) { patch<uint32_t>(b, link_block_offset(b, flat), (top + 1) * list); },
         "puts element " + f + " on level " + std::to_string(top + 1) + ", above the graph's top level " +
             std::to_string(top)},
        {[&](Bytes& b) { b.pop_back(); }, level_of(last) > 0 ? "ends inside the upper-level links of element 199"
                                                             : "ends inside the link-list size of element 199"},
        {[&](Bytes& b) { b.resize(level0_end + 2); }, "ends inside the link-list size of element 0"},
        {[&](Bytes& b) { b.resize(level0_end); }, "ends inside the link-list size of element 0"},
        {[&](Bytes& b) { b.resize(kPayloadHeaderBytes + 100 * 76); },
         "is 7696 bytes, too short for its 200 element records of 76 bytes"},
        {[&](Bytes& b) { b.push_back(0); }, "has 1 bytes after the link lists of its last element"},
        {[&](Bytes& b) { b.insert(b.end(), 4, 0); }, "has 4 bytes after the link lists of its last element"},
        {[&](Bytes& b) { patch<int32_t>(b, kMaxLevel, top + 1); },
         "has its entry point " + std::to_string(g.enterpoint_node_) + " on level " + std::to_string(top) +
             " but declares a top level of " + std::to_string(top + 1)},
        {[&](Bytes& b) { patch<int32_t>(b, kMaxLevel, top - 1); },
         "puts element " + std::to_string(first_on_top) + " on level " + std::to_string(top) +
             ", above the graph's top level " + std::to_string(top - 1)},
    };
    for (const auto& c : cases) {
        // The mutators locate blocks by walking the sizes in b, so each needs an intact copy to
        // start from.
        Bytes b = payload_;
        c.mutate(b);
        // The sidecar is rewritten for the shortened or lengthened payload too, so its size check
        // passes and the link scan has to find the defect.
        EXPECT_EQ(pre_load_verdict(path_, full_meta_, b), "index payload '" + path_ + "' " + c.what);
    }
}

TEST_F(PersistPayloadChecks, HeaderReadFailures) {
    const std::string missing = dir_.file("absent.bin");
    EXPECT_EQ(message_of<std::runtime_error>([&] { read_payload_header(missing); }),
              "cannot open index payload '" + missing + "'");
    Bytes b = payload_;
    // One byte short of the 96-byte header. The reader is called directly, so the sidecar, which
    // still describes the full payload, plays no part in the expected message.
    b.resize(95);
    write_file(path_, b);
    EXPECT_EQ(message_of<std::runtime_error>([&] { read_payload_header(path_); }),
              "index payload '" + path_ + "' is too short to contain a header");
}

}  // namespace
}  // namespace trelk::persist_test
