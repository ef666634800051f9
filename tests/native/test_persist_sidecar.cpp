/*
 * Pins down the byte layout of the .meta sidecar and the checks made when it is read. The first
 * tests compare the writer's output with bytes built by hand and try the integer readers on short
 * input. The fixture then saves a real pair, keeps both files in memory and, for one defect after
 * another, damages a copy, installs it and compares the refusal with the exact message. Combining
 * two defects shows which check comes first. The last tests cover the label records, which are
 * read in a separate call that takes the metadata as its guide.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "test_persist_helpers.h"

namespace trelk::persist_test {
namespace {

// Sidecar field offsets, from the file layout.
constexpr std::size_t kVersion = 8, kDim = 12, kNElements = 16, kCapacity = 24, kM = 32, kEfConstruction = 36,
                      kEfSearch = 40, kMetric = 44, kNormalized = 48, kPayloadBytes = 52, kPayloadCrc = 60,
                      kFloatTag = 64, kNLabels = 68, kReserved = 76;

// Shifts out the low byte first, so the expected bytes do not depend on the byte order of the
// host: 0x01020304 becomes 04 03 02 01.
void append_u32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void append_u64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

TEST(PersistSidecar, WriterProducesThePackedLittleEndianLayout) {
    ScratchDir dir;
    IndexMeta m;
    m.format_version = 1;
    // From here to the layout tag no byte value is used twice, so swapped fields, a wrong width or
    // a reversed byte order would change the output.
    m.dim = 0x01020304u;
    m.n_elements = 0x1112131415161718ull;
    m.capacity = 0x2122232425262728ull;
    m.M = 0x31323334u;
    m.ef_construction = 0x41424344u;
    m.ef_search = 0x51525354u;
    m.metric = 0x61626364u;
    m.normalized = 0x71727374u;
    m.payload_bytes = 0x8182838485868788ull;
    m.payload_crc32 = 0x91929394u;
    m.float_layout_tag = 0xA1A2A3A4u;
    // The third label contains a zero byte, so its length of 3 has to be spelled out. The fourth
    // has 3 characters but a length of 5, since lengths count bytes.
    const std::vector<std::string> labels = {"", "cell-1", std::string("a\0b", 3), "\xC3\xA9t\xC3\xA9"};
    m.n_labels = labels.size();

    Bytes expected = {'V', 'U', 'Z', 'O', 'D', 'E', 'Z', 'U'};
    append_u32(expected, 1);
    append_u32(expected, 0x01020304u);
    append_u64(expected, 0x1112131415161718ull);
    append_u64(expected, 0x2122232425262728ull);
    append_u32(expected, 0x31323334u);
    append_u32(expected, 0x41424344u);
    append_u32(expected, 0x51525354u);
    append_u32(expected, 0x61626364u);
    append_u32(expected, 0x71727374u);
    append_u64(expected, 0x8182838485868788ull);
    append_u32(expected, 0x91929394u);
    append_u32(expected, 0xA1A2A3A4u);
    append_u64(expected, 4);
    expected.insert(expected.end(), 16, 0);
    // The sum is 8 bytes of magic, nine 4-byte fields, four 8-byte fields and 16 reserved zeros: 8
    // + 36 + 32 + 16 = 92. The first label starts right after them.
    ASSERT_EQ(expected.size(), kSidecarHeaderBytes);
    for (const std::string& label : labels) {
        // A label is its byte length in eight bytes and then its bytes, with no terminator or
        // padding; an empty one is just eight zeros.
        append_u64(expected, label.size());
        expected.insert(expected.end(), label.begin(), label.end());
    }

    const std::string file = dir.file("x.meta");
    write_index_meta(file, "shown.meta", m, labels);
    EXPECT_EQ(read_file(file), expected);
}

TEST(PersistSidecar, WriterRefusesCountThatDisagreesWithLabels) {
    ScratchDir dir;
    IndexMeta m;
    // The header would promise two records where one follows, and a reader would run past the end,
    // so the writer refuses the mismatch.
    m.n_labels = 2;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { write_index_meta(dir.file("m"), "m", m, {"only one"}); }),
              "write_index_meta: n_labels is 2 but 1 labels were given");
}

TEST(PersistSidecar, WriterReportsOpenFailureUnderTheShownName) {
    ScratchDir dir;
    IndexMeta m;
    // The path that fails to open and the name in the message differ on purpose: a save writes to
    // a temporary file, but its caller knows the sidecar by its final name.
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { write_index_meta(dir.file("missing-dir/x.meta"), "idx.bin.meta", m, {}); }),
              "cannot write 'idx.bin.meta'");
}

TEST(PersistSidecar, ReadIntegersAreExactLengthLittleEndian) {
    // The 13 bytes serve a 4-byte and an 8-byte read and leave one, so the next read has too few
    // and must throw instead of returning a partial number.
    std::istringstream in(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D", 13));
    EXPECT_EQ(read_u32(in), 0x04030201u);
    EXPECT_EQ(read_u64(in), 0x0C0B0A0908070605ull);
    EXPECT_EQ(message_of<std::runtime_error>([&] { read_u32(in); }), "index metadata is truncated");
    std::istringstream shorter(std::string("\x01\x02\x03\x04\x05\x06\x07", 7));
    EXPECT_EQ(message_of<std::runtime_error>([&] { read_u64(shorter); }), "index metadata is truncated");
}

// A real pair (hnswlib payload of 40 elements, capacity 50, dim 8, M 4, with
// labels) and a payload of another dimension, patched one field at a time.
class PersistSidecarChecks : public ::testing::Test {
protected:
    // The second graph has the same count, capacity and M but dimension 6, so when its payload is
    // put beside the first sidecar, the bytes per vector are what gives it away.
    void SetUp() override {
        main_ = build_graph(40, 8, 4, 50, 1);
        other_ = build_graph(40, 6, 4, 50, 2);
        path_ = dir_.file("index.bin");
        std::vector<std::string> labels;
        for (int i = 0; i < 40; ++i) labels.push_back("cell-" + std::to_string(i));
        written_ = write_pair(main_, path_, labels);
        sidecar_ = read_file(sidecar_path(path_));
        payload_ = read_file(path_);
        other_.graph->saveIndex(dir_.file("other.bin"));
        other_payload_ = read_file(dir_.file("other.bin"));
    }

    // The two halves of the refusal of a whole payload that is not the one its sidecar records.
    static constexpr const char* kWholeButUnlike = ": it is a whole index payload of the shape '{meta}' records, but ";
    static constexpr const char* kEitherOr =
        "; either the two files do not belong together (another index of that shape) or one of them is corrupt";

    // Copies of the two files that a case may change freely; a cleared flag means that the file is
    // not put on disk at all.
    struct Files {
        Bytes sidecar, payload;
        bool has_sidecar = true, has_payload = true;
    };
    // One way to damage the pair and the refusal it must cause. The default limit of 2^33 bytes is
    // 8192 MiB, far above what these small graphs need, so the memory check stays quiet unless a
    // case lowers it.
    struct Case {
        std::function<void(Files&)> mutate;
        bool verify = false;
        std::size_t max_index_bytes = std::size_t{1} << 33;
        bool invalid_argument = false;  // else std::runtime_error
        std::string message;            // {path} and {meta} stand for the pair's names
    };

    // Messages are written with placeholders because the path is known only at run time. The
    // search starts again from the beginning after each replacement, so a value must not contain
    // its own placeholder.
    std::string fill(std::string text) const {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{meta}", sidecar_path(path_)},
                                         std::pair<std::string, std::string>{"{path}", path_}}) {
            for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
        }
        return text;
    }

    // Both files are removed first; otherwise a case that wants one missing would find the copy
    // left by the case before it.
    void install(const Files& f) {
        std::filesystem::remove(path_);
        std::filesystem::remove(sidecar_path(path_));
        if (f.has_payload) write_file(path_, f.payload);
        if (f.has_sidecar) write_file(sidecar_path(path_), f.sidecar);
    }

    // Applies the mutations of `names` together; the expected outcome is the
    // first case's.
    void expect_refusal(const std::vector<std::string>& names) {
        Files f{sidecar_, payload_};
        bool verify = false;
        std::size_t max_bytes = std::size_t{1} << 33;
        // Settings are merged on the strict side: verification is on if one case needs it, and the
        // lowest memory limit wins. The later defect could therefore be reported too, and getting
        // the first message shows real precedence.
        for (const std::string& name : names) {
            const Case& c = cases().at(name);
            c.mutate(f);
            verify = verify || c.verify;
            max_bytes = std::min(max_bytes, c.max_index_bytes);
        }
        install(f);
        // The exception type comes from the first case as well: too large a capacity or memory
        // need is std::invalid_argument, damaged or mismatched files are std::runtime_error.
        const Case& first = cases().at(names.front());
        std::string got;
        if (first.invalid_argument) {
            got = message_of<std::invalid_argument>([&] { read_index_meta(path_, max_bytes, verify); });
        } else {
            got = message_of<std::runtime_error>([&] { read_index_meta(path_, max_bytes, verify); });
        }
        EXPECT_EQ(got, fill(first.message)) << "case " << ::testing::PrintToString(names);
    }

    std::string size_text(int delta) const { return std::to_string(static_cast<long long>(payload_.size()) + delta); }

    // Built at the first call and not earlier, since the table needs the payload's size and
    // checksum, which exist once SetUp() has run.
    const std::map<std::string, Case>& cases() {
        if (!cases_.empty()) return cases_;
        // Returns a mutation that runs later, so offset and value are captured by copy; the
        // arguments are gone by then. The integer type decides how many bytes patch() writes.
        const auto set32 = [](std::size_t off, uint32_t v) { return [=](Files& f) { patch(f.sidecar, off, v); }; };
        const auto set64 = [](std::size_t off, uint64_t v) { return [=](Files& f) { patch(f.sidecar, off, v); }; };
        // The cuts fall at chosen places: 5 bytes end inside the magic, 10 inside the version, 12
        // just before the dimension, and 91 one byte before the end of the header.
        const auto cut_sidecar = [](std::size_t n) { return [=](Files& f) { f.sidecar.resize(n); }; };
        const std::string sz = size_text(0);
        // Values follow the fields of Case: mutation, verify, memory limit, exception type,
        // message. The A15 case on label order uses payload bytes 32 and 40, where hnswlib keeps
        // the label and vector offsets: the label moves to 36 - 4 = 32, before the vector. In the
        // broken-header case byte 51 is the top byte of the maximum level, so the header stops
        // being plausible and the message says corrupt. A flipped byte in the middle leaves a
        // header of the right shape, hence the longer message.
        cases_ = {
            {"A1 no sidecar",
             {[](Files& f) { f.has_sidecar = false; }, false, std::size_t{1} << 33, false,
              "cannot open '{meta}'. An index saved by this library is a pair of files; the .meta sidecar carries "
              "the dimension and metric that make the payload safe to load."}},
            {"A2 magic",
             {[](Files& f) { f.sidecar[3] = 'X'; }, false, std::size_t{1} << 33, false,
              "'{meta}' is not a trelk_matrix index"}},
            {"A2 five bytes",
             {cut_sidecar(5), false, std::size_t{1} << 33, false, "'{meta}' is not a trelk_matrix index"}},
            {"A2 empty", {cut_sidecar(0), false, std::size_t{1} << 33, false, "'{meta}' is not a trelk_matrix index"}},
            {"A3 version",
             {set32(kVersion, 2), false, std::size_t{1} << 33, false,
              "index format version 2 is not supported by this build (expected 1)"}},
            {"A3 cut in version", {cut_sidecar(10), false, std::size_t{1} << 33, false, "index metadata is truncated"}},
            {"A4 cut after version",
             {cut_sidecar(12), false, std::size_t{1} << 33, false, "index metadata is truncated"}},
            {"A4 cut in reserved",
             {cut_sidecar(91), false, std::size_t{1} << 33, false, "index metadata is truncated"}},
            {"A5 metric",
             {set32(kMetric, 5), false, std::size_t{1} << 33, false,
              "index uses distance metric 5, which this build does not implement"}},
            {"A5 metric max",
             {set32(kMetric, 0xFFFFFFFFu), false, std::size_t{1} << 33, false,
              "index uses distance metric 4294967295, which this build does not implement"}},
            {"A6 normalized",
             {set32(kNormalized, 0), false, std::size_t{1} << 33, false,
              "index was not built with unit-normalised vectors; this build only queries "
              "normalised indexes and would return wrong similarities"}},
            {"A6 cosine normalized 2",
             {set32(kNormalized, 2), false, std::size_t{1} << 33, false,
              "index was not built with unit-normalised vectors; this build only queries "
              "normalised indexes and would return wrong similarities"}},
            {"A6 euclidean normalized",
             {set32(kMetric, 1), false, std::size_t{1} << 33, false,
              "index of metric 'euclidean' declares normalized=1, but that metric stores "
              "its vectors as given (0)"}},
            {"A6 inner product normalized",
             {set32(kMetric, 4), false, std::size_t{1} << 33, false,
              "index of metric 'inner_product' declares normalized=1, but that metric "
              "stores its vectors as given (0)"}},
            {"A6 correlation normalized",
             {[=](Files& f) { set32(kMetric, 3)(f), set32(kNormalized, 0)(f); }, false, std::size_t{1} << 33, false,
              "index of metric 'correlation' declares normalized=0, but that metric stores its vectors "
              "unit-normalised (1)"}},
            {"A7 float tag",
             {set32(kFloatTag, 3), false, std::size_t{1} << 33, false,
              "index was written with a different float layout (file tag 3, this host 0); rebuild it "
              "on this architecture"}},
            {"A8 dim 0",
             {set32(kDim, 0), false, std::size_t{1} << 33, false, "index declares an implausible dimension of 0"}},
            {"A8 dim 1048577",
             {set32(kDim, 1048577), false, std::size_t{1} << 33, false,
              "index declares an implausible dimension of 1048577"}},
            {"A9 M 1", {set32(kM, 1), false, std::size_t{1} << 33, false, "index declares M=1, outside [2, 10000]"}},
            {"A9 M 10001",
             {set32(kM, 10001), false, std::size_t{1} << 33, false, "index declares M=10001, outside [2, 10000]"}},
            {"A10 capacity",
             {set64(kCapacity, 2147483648ull), false, std::size_t{1} << 33, true,
              "HnswIndex: capacity 2147483648 exceeds 2147483647; neighbour ids are int32 in a "
              "KnnGraph, so a larger index could return a wrapped id. Shard the atlas instead."}},
            {"A11 capacity 0",
             {[=](Files& f) { set64(kCapacity, 0)(f), set64(kNElements, 0)(f); }, false, std::size_t{1} << 33, false,
              "index declares 0 elements in a capacity of 0"}},
            {"A11 below count",
             {set64(kCapacity, 39), false, std::size_t{1} << 33, false,
              "index declares 40 elements in a capacity of 39"}},
            {"A12 memory",
             {[](Files&) {}, false, 1000, true,
              "HNSW index would need ~0 MB for 50 points x 8 dims, over the 0 MB limit. Reduce "
              "dimensionality (PCA/HVG) or raise max_index_bytes."}},
            {"A13 no payload",
             {[](Files& f) { f.has_payload = false; }, false, std::size_t{1} << 33, false,
              "cannot open index payload '{path}'"}},
            {"A14 short payload",
             {[](Files& f) { f.payload.resize(95); }, false, std::size_t{1} << 33, false,
              "index payload '{path}' is too short to contain a header"}},
            {"A15 other payload",
             {[this](Files& f) { f.payload = other_payload_; }, false, std::size_t{1} << 33, false,
              "index metadata declares dim 8 (32 bytes per vector) but the payload stores 24 "
              "bytes per vector; the two files do not belong together"}},
            {"A15 dim",
             {set32(kDim, 9), false, std::size_t{1} << 33, false,
              "index metadata declares dim 9 (36 bytes per vector) but the payload stores 32 bytes per "
              "vector; the two files do not belong together"}},
            {"A15 label before data",
             {[](Files& f) { patch<uint64_t>(f.payload, 32, peek<uint64_t>(f.payload, 40) - 4); }, false,
              std::size_t{1} << 33, false,
              "index payload '{path}' is not an index payload: its header is not the one hnswlib writes for any "
              "graph (another kind of file saved under the index's name?)"}},
            {"A16 count",
             {set64(kNElements, 39), false, std::size_t{1} << 33, false,
              "index metadata and payload disagree on size (metadata: 39/50, payload: 40/50); the two "
              "files do not belong together"}},
            {"A16 capacity",
             {set64(kCapacity, 60), false, std::size_t{1} << 33, false,
              "index metadata and payload disagree on size (metadata: 40/60, payload: 40/50); the "
              "two files do not belong together"}},
            {"A17 M",
             {set32(kM, 5), false, std::size_t{1} << 33, false,
              "index metadata declares M=5 but the payload was built with M=4; the two files do not "
              "belong together"}},
            {"A18 size",
             {set64(kPayloadBytes, payload_.size() + 1), true, std::size_t{1} << 33, false,
              "index payload '{path}' is " + sz + " bytes but the metadata says " + size_text(1) + kWholeButUnlike +
                  "not the size it records" + kEitherOr}},
            {"A18 cut payload",
             {[](Files& f) { f.payload.pop_back(); }, true, std::size_t{1} << 33, false,
              "index payload '{path}' is " + size_text(-1) + " bytes but the metadata says " + sz +
                  " (truncated or overwritten)"}},
            {"A19 crc",
             {set32(kPayloadCrc, written_.payload_crc32 ^ 1u), true, std::size_t{1} << 33, false,
              "index payload '{path}' fails its checksum" + std::string(kWholeButUnlike) + "not the bytes it records" +
                  kEitherOr}},
            {"A19 body byte",
             {[](Files& f) { f.payload[f.payload.size() / 2] ^= 0x10; }, true, std::size_t{1} << 33, false,
              "index payload '{path}' fails its checksum" + std::string(kWholeButUnlike) + "not the bytes it records" +
                  kEitherOr}},
            {"A19 broken header",
             {[](Files& f) { f.payload[51] ^= 0x40; }, true, std::size_t{1} << 33, false,
              "index payload '{path}' fails its checksum (corrupt)"}},
        };
        // The map is not changed after this, so references to its cases stay valid while further
        // cases are looked up.
        return cases_;
    }

    ScratchDir dir_;
    SmallGraph main_, other_;
    std::string path_;
    IndexMeta written_;
    Bytes sidecar_, payload_, other_payload_;
    std::map<std::string, Case> cases_;
};

TEST_F(PersistSidecarChecks, IntactPairRoundTripsEveryField) {
    for (bool verify : {false, true}) {
        const IndexMeta m = read_index_meta(path_, std::size_t{1} << 33, verify);
        EXPECT_EQ(m.format_version, 1u);
        EXPECT_EQ(m.dim, 8u);
        EXPECT_EQ(m.n_elements, 40u);
        EXPECT_EQ(m.capacity, 50u);
        EXPECT_EQ(m.M, 4u);
        EXPECT_EQ(m.ef_construction, written_.ef_construction);
        EXPECT_EQ(m.ef_search, written_.ef_search);
        EXPECT_EQ(m.metric, 0u);
        EXPECT_EQ(m.normalized, 1u);
        EXPECT_EQ(m.payload_bytes, payload_.size());
        EXPECT_EQ(m.payload_crc32, bitwise_crc32(payload_.data(), payload_.size()));
        EXPECT_EQ(m.float_layout_tag, 0u);
        EXPECT_EQ(m.n_labels, 40u);
        const auto labels = read_index_labels(sidecar_path(path_), m);
        ASSERT_EQ(labels.size(), 40u);
        EXPECT_EQ(labels[0], "cell-0");
        EXPECT_EQ(labels[39], "cell-39");
    }
}

TEST_F(PersistSidecarChecks, EveryMetricCodePassesWithItsOwnNormalizedFlag) {
    // code, normalized: 1 where the metric stores unit-length rows.
    const std::vector<std::pair<uint32_t, uint32_t>> flags = {{0, 1}, {1, 0}, {2, 0}, {3, 1}, {4, 0}};
    // The same payload serves all five codes: hnswlib's header does not record a metric, so
    // nothing in it contradicts the sidecar.
    for (const auto& [code, normalized] : flags) {
        Bytes sidecar = sidecar_;
        patch(sidecar, kMetric, code);
        patch(sidecar, kNormalized, normalized);
        install(Files{sidecar, payload_});
        const IndexMeta m = read_index_meta(path_, std::size_t{1} << 33, false);
        EXPECT_EQ(m.metric, code);
        EXPECT_EQ(m.normalized, normalized);
    }
}

TEST_F(PersistSidecarChecks, EachDefectIsRefusedWithItsMessage) {
    // One defect at a time, so a failure points to a single check. The map's order does not
    // matter, because expect_refusal() starts from the intact bytes.
    for (const auto& entry : cases()) expect_refusal({entry.first});
}

TEST_F(PersistSidecarChecks, ChecksRunInOrder) {
    // Each line pairs a defect with one that a later check would report.
    const std::vector<std::vector<std::string>> combos = {
        {"A1 no sidecar", "A13 no payload"},
        {"A2 magic", "A3 version"},
        {"A3 version", "A5 metric"},
        {"A3 version", "A4 cut in reserved"},
        {"A4 cut in reserved", "A14 short payload"},
        {"A5 metric", "A6 normalized"},
        {"A6 euclidean normalized", "A7 float tag"},
        {"A6 normalized", "A7 float tag"},
        {"A7 float tag", "A8 dim 0"},
        {"A8 dim 0", "A9 M 1"},
        {"A9 M 1", "A10 capacity"},
        {"A10 capacity", "A12 memory"},
        {"A11 capacity 0", "A12 memory"},
        {"A11 below count", "A13 no payload"},
        {"A12 memory", "A13 no payload"},
        {"A14 short payload", "A18 size"},
        {"A15 dim", "A16 count"},
        {"A16 count", "A17 M"},
        {"A17 M", "A18 size"},
        {"A18 size", "A19 crc"},
    };
    // The first case's message must win. With A15 dim and A16 count, both dimension and element
    // count are wrong, and the refusal has to be about bytes per vector. A4 with A14 shows that
    // the whole sidecar header is read before the payload's length is judged.
    for (const auto& combo : combos) expect_refusal(combo);
}

TEST_F(PersistSidecarChecks, WithoutVerificationSizeAndChecksumAreNotLookedAt) {
    Files f{sidecar_, payload_};
    // Wrong size, wrong checksum and a flipped byte in the body, all at once. The payload's header
    // is still compared with the sidecar, as the other cases show, and passes because it is
    // untouched.
    patch<uint64_t>(f.sidecar, kPayloadBytes, 12345);
    patch<uint32_t>(f.sidecar, kPayloadCrc, 0xDEADBEEFu);
    f.payload[f.payload.size() / 2] ^= 0x10;
    install(f);
    EXPECT_NO_THROW(read_index_meta(path_, std::size_t{1} << 33, false));
}

TEST_F(PersistSidecarChecks, ReservedBytesAndTrailingBytesAreIgnored) {
    Files f{sidecar_, payload_};
    for (std::size_t i = 0; i < 16; ++i) f.sidecar[kReserved + i] = 0xA5;
    // Lands after the last label, where reading has already stopped at n_labels records.
    // Verification is on and still passes, as the recorded size and checksum are those of the
    // payload.
    f.sidecar.insert(f.sidecar.end(), {1, 2, 3, 4, 5});
    install(f);
    const IndexMeta m = read_index_meta(path_, std::size_t{1} << 33, true);
    EXPECT_EQ(read_index_labels(sidecar_path(path_), m).back(), "cell-39");
}

// The defect table holds the nearest refused values: dimension 1048577, M of 1 and 10001, capacity
// 2147483648. These are the last accepted ones, so together they fix the limits exactly.
TEST_F(PersistSidecarChecks, BoundaryValuesPassTheirOwnCheck) {
    // Each value passes its check, so the refusal comes from a later one.
    const struct {
        std::size_t offset;
        uint64_t value;
        bool wide;
        bool invalid_argument;
        // The message shows how far a value got. Dimension 1048576 makes 4 MiB per vector, so 50
        // slots need about 200 MiB and pass the memory check; capacity 2147483647 at about 120
        // bytes a point does not.
        std::string message;
    } boundaries[] = {
        {kDim, 1048576, false, false,
         "index metadata declares dim 1048576 (4194304 bytes per vector) but the payload stores 32 bytes per "
         "vector; the two files do not belong together"},
        {kM, 2, false, false,
         "index metadata declares M=2 but the payload was built with M=4; the two files do not belong together"},
        {kM, 10000, false, false,
         "index metadata declares M=10000 but the payload was built with M=4; the two files do not belong together"},
        {kCapacity, 2147483647, true, true,
         "HNSW index would need ~245759 MB for 2147483647 points x 8 dims, over the 8192 MB limit. Reduce "
         "dimensionality (PCA/HVG) or raise max_index_bytes."},
    };
    for (const auto& b : boundaries) {
        Files f{sidecar_, payload_};
        // The width must match the field: eight bytes written to a 4-byte field would also
        // overwrite the field after it, and four would change only half of the capacity.
        if (b.wide) {
            patch<uint64_t>(f.sidecar, b.offset, b.value);
        } else {
            patch<uint32_t>(f.sidecar, b.offset, static_cast<uint32_t>(b.value));
        }
        install(f);
        std::string got =
            b.invalid_argument
                ? message_of<std::invalid_argument>([&] { read_index_meta(path_, std::size_t{1} << 33, false); })
                : message_of<std::runtime_error>([&] { read_index_meta(path_, std::size_t{1} << 33, false); });
        EXPECT_EQ(got, b.message);
    }
}

TEST(PersistSidecarLabels, NoLabelsMeansNothingIsOpened) {
    IndexMeta m;
    // Five elements without labels are valid, as labels are optional as a whole. The path does not
    // exist, so an attempt to open it would throw.
    m.n_elements = 5;
    m.n_labels = 0;
    EXPECT_TRUE(read_index_labels("/nonexistent/dir/x.meta", m).empty());
}

TEST(PersistSidecarLabels, CountMustMatchElements) {
    IndexMeta m;
    // The counts are compared before the file is opened: with this path, opening first would give
    // the error of the next test.
    m.n_elements = 5;
    m.n_labels = 3;
    EXPECT_EQ(message_of<std::runtime_error>([&] { read_index_labels("/nonexistent/dir/x.meta", m); }),
              "index carries 3 labels for 5 elements");
}

TEST(PersistSidecarLabels, MissingSidecarCannotBeReopened) {
    IndexMeta m;
    m.n_elements = m.n_labels = 2;
    EXPECT_EQ(message_of<std::runtime_error>([&] { read_index_labels("/nonexistent/dir/x.meta", m); }),
              "cannot reopen '/nonexistent/dir/x.meta'");
}

TEST(PersistSidecarLabels, LabelBlockDefects) {
    ScratchDir dir;
    const std::string meta_path = dir.file("p.meta");
    IndexMeta m;
    m.n_elements = m.n_labels = 3;
    // The empty label puts two lengths next to each other, and the zero byte in the third shows
    // that the length, not a terminator, ends a label.
    const std::vector<std::string> labels = {"alpha", "", std::string("g\0mma", 5)};
    write_index_meta(meta_path, meta_path, m, labels);
    const Bytes good = read_file(meta_path);
    // Records: [92] len 5 "alpha" [105] len 0 [113] len 5 "g\0mma" [126] end.
    ASSERT_EQ(good.size(), 126u);

    // Reads the undamaged block first, so the refusals below come from the changes and not from
    // the starting bytes.
    write_file(meta_path, good);
    EXPECT_EQ(read_index_labels(meta_path, m), labels);

    // A cut in or before a length gives the plain truncation message: 109 falls inside the second
    // length, 113 before the third, 92 before the first. A cut in the text names the labels: 100
    // leaves a length of 5 with nothing after it, 125 lacks the last byte. An all-ones length
    // could not be allocated, so the bound has to be checked first. The 40 extra bytes lie beyond
    // the last record.
    const struct {
        std::function<void(Bytes&)> mutate;
        std::string message;  // empty: accepted with the original labels
    } cases[] = {
        {[](Bytes& b) { b.resize(109); }, "index metadata is truncated"},
        {[](Bytes& b) { b.resize(113); }, "index metadata is truncated"},
        {[](Bytes& b) { b.resize(100); }, "index metadata is truncated in its labels"},
        {[](Bytes& b) { b.resize(125); }, "index metadata is truncated in its labels"},
        {[](Bytes& b) { patch<uint64_t>(b, 92, 1048577); }, "index label 0 declares an implausible length"},
        {[](Bytes& b) { patch<uint64_t>(b, 113, ~uint64_t{0}); }, "index label 2 declares an implausible length"},
        {[](Bytes& b) { b.resize(92); }, "index metadata is truncated"},
        {[](Bytes& b) { b.insert(b.end(), 40, 0xFF); }, ""},
    };
    for (const auto& c : cases) {
        Bytes b = good;
        c.mutate(b);
        write_file(meta_path, b);
        if (c.message.empty()) {
            EXPECT_EQ(read_index_labels(meta_path, m), labels);
        } else {
            EXPECT_EQ(message_of<std::runtime_error>([&] { read_index_labels(meta_path, m); }), c.message);
        }
    }
}

TEST(PersistSidecarLabels, LengthBoundIsOneMebibyte) {
    ScratchDir dir;
    const std::string meta_path = dir.file("p.meta");
    IndexMeta m;
    m.n_elements = m.n_labels = 1;
    // 1048576 is 2^20, the longest label the loader accepts. Trying this length and the next one
    // catches a bound that is off by one in either direction.
    const std::string at_bound(1048576, 'x');
    write_index_meta(meta_path, meta_path, m, {at_bound});
    EXPECT_EQ(read_index_labels(meta_path, m).front(), at_bound);
    // The writer sets no limit; the loader refuses one byte more.
    EXPECT_NO_THROW(write_index_meta(meta_path, meta_path, m, {at_bound + "y"}));
    EXPECT_EQ(message_of<std::runtime_error>([&] { read_index_labels(meta_path, m); }),
              "index label 0 declares an implausible length");
}

}  // namespace
}  // namespace trelk::persist_test
