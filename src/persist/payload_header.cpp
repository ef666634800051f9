/*
 * Decodes the fixed header at the start of a payload file and vets it, together with the sizes of
 * the upper-level link lists, before hnswlib's loader sees the file. check_payload_before_load
 * runs the steps in order: read the header, compare it with the sidecar, then scan the link
 * section using the header's counts and sizes. The header it returns is what check_loaded_graph
 * later compares with the graph in memory. is_whole_payload runs the same steps but turns any
 * exception into false. Neighbour ids and labels are not examined at this stage.
 */
#include "persist/payload_header.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

#include "persist/persist_failure.h"

namespace trelk {

namespace {

// field_at copies raw bytes, so a big-endian machine would read a stored 16 as 2^60. Such a build
// is refused here.
static_assert(std::endian::native == std::endian::little, "payload fields are decoded as little-endian");

// The copy through memcpy lets the offset be unaligned, as it can be in the reader's buffer. The
// caller must make sure that sizeof(T) bytes are there.
template <typename T>
T field_at(const unsigned char* bytes, std::size_t offset) {
    T v;
    std::memcpy(&v, bytes + offset, sizeof(T));
    return v;
}

using detail::num;
using detail::payload_error;

// Seventeen significant digits identify a double exactly, so two multipliers that differ only in
// their last bits still print differently in a message.
std::string real(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// hnswlib stores one u32 count before each list, then the neighbour ids.
uint64_t link_list_bytes(uint64_t links) { return links * 4 + 4; }

// Reads the link-list section front to back through one buffer. Skips over
// the (small) upper-level lists inside the buffer when it can and seeks past
// them otherwise, so the scan costs about one read of the counts.
class LinkSectionReader {
public:
    // The stream and the path are kept by reference and must outlive the reader.
    LinkSectionReader(std::ifstream& in, uint64_t start, uint64_t file_size, const std::string& path)
        : in_(in), buffer_(kBufferBytes), at_(start), end_(file_size), path_(path) {
        in_.seekg(static_cast<std::streamoff>(start));
        if (!in_) throw payload_error(path_, "could not be read in full");
    }

    // The subtraction is unsigned and would wrap if at_ passed end_, so callers compare with
    // left() before each next_u32 or skip.
    uint64_t left() const { return end_ - at_; }
    uint64_t position() const { return at_; }

    uint32_t next_u32() {
        if (filled_ - used_ < 4) refill(4);
        uint32_t v = field_at<uint32_t>(reinterpret_cast<const unsigned char*>(buffer_.data()), used_);
        used_ += 4;
        at_ += 4;
        return v;
    }

    // The stream is already ahead of the caller by the buffered bytes, so only the rest is sought:
    // skipping 5000 bytes with 1000 buffered seeks 4000 forward and empties the buffer. Seeking
    // past the end of a file need not fail, which is why n must not exceed left().
    void skip(uint64_t n) {
        at_ += n;
        const std::size_t buffered = filled_ - used_;
        if (n <= buffered) {
            used_ += static_cast<std::size_t>(n);
            return;
        }
        in_.seekg(static_cast<std::streamoff>(n - buffered), std::ios::cur);
        used_ = filled_ = 0;
        if (!in_) throw payload_error(path_, "could not be read in full");
    }

private:
    static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

    // Moves the unread tail to the front before reading on, so a value split across two reads is
    // joined: with 3 bytes kept, the fourth comes from the new read.
    void refill(std::size_t need) {
        const std::size_t kept = filled_ - used_;
        std::memmove(buffer_.data(), buffer_.data() + used_, kept);
        used_ = 0;
        filled_ = kept;
        // The stream stands at at_ + kept, so this is what remains of the file, capped by the free
        // room. Asking for more would set the stream's fail bit at the end of the file, and a
        // later seek in skip would then be reported as a read error.
        const uint64_t wanted = std::min<uint64_t>(buffer_.size() - kept, end_ - at_ - kept);
        in_.read(buffer_.data() + kept, static_cast<std::streamsize>(wanted));
        filled_ += static_cast<std::size_t>(in_.gcount());
        // The caller checked that the file is long enough, so a short read
        // means it shrank or failed underneath us.
        if (filled_ < need) throw payload_error(path_, "could not be read in full");
    }

    std::ifstream& in_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::size_t filled_ = 0;
    // File offset of the next byte the caller will get, not the stream's own position, which is
    // further on by filled_ - used_.
    uint64_t at_;
    uint64_t end_;
    const std::string& path_;
};

}  // namespace

namespace detail {

// For M=16 and 50 floats this means vectors at 132, labels at 332 and records of 340 bytes. Here
// the result only chooses the wording of a refusal; check_payload_header tests the fields one by
// one.
bool has_hnswlib_record_layout(const PayloadHeader& h) {
    // The layout hnswlib derives from M and dim alone (check 20 holds a
    // paired header to it field by field): any file it wrote has it.
    return h.offset_level0 == 0 && h.m >= 2 && h.max_m == h.m && h.max_m0 == 2 * h.m &&
           h.offset_data == link_list_bytes(h.max_m0) && h.label_offset > h.offset_data &&
           (h.label_offset - h.offset_data) % 4 == 0 && h.size_data_per_element == h.label_offset + 8;
}

void check_header_pairing(const PayloadHeader& h, const IndexMeta& meta, const std::string& path) {
    const uint64_t dim_bytes = uint64_t{meta.dim} * 4;
    const uint64_t stored_bytes = h.label_offset - h.offset_data;  // wraps when below; refused either way
    // A header that pairs with the sidecar but has an odd layout passes through here, so that
    // check_payload_header can name the wrong field. Only when both tests fail is the file called
    // something other than a payload.
    const bool paired = h.label_offset >= h.offset_data && stored_bytes == dim_bytes &&
                        meta.n_elements == h.cur_element_count && meta.capacity == h.max_elements && meta.M == h.m;
    // A file whose header is no graph's at all (another kind of file under the
    // payload's name) is not described by comparing its fields with the sidecar's.
    if (!paired && !has_hnswlib_record_layout(h)) {
        throw payload_error(path,
                            "is not an index payload: its header is not the one hnswlib writes for any graph "
                            "(another kind of file saved under the index's name?)");
    }
    if (h.label_offset < h.offset_data || stored_bytes != dim_bytes) {
        throw std::runtime_error("index metadata declares dim " + num(meta.dim) + " (" + num(dim_bytes) +
                                 " bytes per vector) but the payload stores " + num(stored_bytes) +
                                 " bytes per vector; the two files do not belong together");
    }
    if (meta.n_elements != h.cur_element_count || meta.capacity != h.max_elements) {
        throw std::runtime_error("index metadata and payload disagree on size (metadata: " + num(meta.n_elements) +
                                 "/" + num(meta.capacity) + ", payload: " + num(h.cur_element_count) + "/" +
                                 num(h.max_elements) + "); the two files do not belong together");
    }
    if (meta.M != h.m) {
        throw std::runtime_error("index metadata declares M=" + num(meta.M) + " but the payload was built with M=" +
                                 num(h.m) + "; the two files do not belong together");
    }
}

bool is_whole_payload(const std::string& path, const IndexMeta& meta) {
    try {
        const PayloadHeader h = read_payload_header(path);
        check_payload_header(h, meta, path);
        (void)prescan_payload_links(path, h);
        return true;
    } catch (const std::exception&) {
        // False covers every standard exception, including a file that cannot be opened or a
        // failed allocation, so it means the payload could not be confirmed, not that it is
        // damaged.
        return false;
    }
}

}  // namespace detail

// Needs 96 readable bytes and judges no value. The offsets are spelled out because the fields are
// packed in the file: the two 4-byte ones at 48 and 52 share the space of one 8-byte field.
PayloadHeader parse_payload_header(const unsigned char* b) {
    PayloadHeader h;
    h.offset_level0 = field_at<uint64_t>(b, 0);
    h.max_elements = field_at<uint64_t>(b, 8);
    h.cur_element_count = field_at<uint64_t>(b, 16);
    h.size_data_per_element = field_at<uint64_t>(b, 24);
    h.label_offset = field_at<uint64_t>(b, 32);
    h.offset_data = field_at<uint64_t>(b, 40);
    h.maxlevel = field_at<int32_t>(b, 48);
    h.enterpoint_node = field_at<uint32_t>(b, 52);
    h.max_m = field_at<uint64_t>(b, 56);
    h.max_m0 = field_at<uint64_t>(b, 64);
    h.m = field_at<uint64_t>(b, 72);
    h.mult = field_at<double>(b, 80);
    h.ef_construction = field_at<uint64_t>(b, 88);
    return h;
}

PayloadHeader read_payload_header(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("cannot open index payload '" + path + "'");
    unsigned char bytes[kPayloadHeaderBytes];
    in.read(reinterpret_cast<char*>(bytes), kPayloadHeaderBytes);
    if (static_cast<std::size_t>(in.gcount()) != kPayloadHeaderBytes) {
        throw std::runtime_error("index payload '" + path + "' is too short to contain a header");
    }
    return parse_payload_header(bytes);
}

void check_payload_header(const PayloadHeader& h, const IndexMeta& meta, const std::string& path) {
    // Goes first because the checks below build on it: M then stands for both files, and the gap
    // between offset_data and label_offset is known to be one vector.
    detail::check_header_pairing(h, meta, path);

    const uint64_t M = meta.M;
    if (h.offset_level0 != 0) {
        throw payload_error(
            path, "puts the level-0 links at offset " + num(h.offset_level0) + " of an element record instead of 0");
    }
    if (h.max_m != M) {
        throw payload_error(path, "declares an upper-level link limit (maxM_) of " + num(h.max_m) + " for M=" + num(M) +
                                      "; expected " + num(M));
    }
    if (h.max_m0 != 2 * M) {
        throw payload_error(path, "declares a level-0 link limit (maxM0_) of " + num(h.max_m0) + " for M=" + num(M) +
                                      "; expected " + num(2 * M));
    }
    const uint64_t links0 = link_list_bytes(h.max_m0);
    if (h.offset_data != links0) {
        throw payload_error(path, "puts vectors at offset " + num(h.offset_data) + " of an element record, but its " +
                                      num(h.max_m0) + " level-0 links end at " + num(links0));
    }
    // label_offset_ - offsetData_ == dim * 4 was checked with the pairing.
    const uint64_t record = h.label_offset + 8;
    // The 8 bytes after label_offset are the label itself, so a label at 332 ends the record at
    // 340.
    if (h.size_data_per_element != record) {
        throw payload_error(path, "declares element records of " + num(h.size_data_per_element) +
                                      " bytes, but its links, vector and label take " + num(record));
    }

    const uint64_t n = h.cur_element_count;
    if (n == 0) {
        if (h.enterpoint_node != kNoEntryPoint || h.maxlevel != -1) {
            throw payload_error(path, "holds no elements but declares entry point " + num(h.enterpoint_node) +
                                          " on level " + std::to_string(h.maxlevel) +
                                          " (an empty graph has none, on level -1)");
        }
    } else {
        if (h.enterpoint_node >= n) {
            throw payload_error(
                path, "declares entry point " + num(h.enterpoint_node) + ", beyond its " + num(n) + " elements");
        }
        if (h.maxlevel < 0 || h.maxlevel > kMaxGraphLevel) {
            throw payload_error(path, "declares a top level of " + std::to_string(h.maxlevel) + ", outside 0 to " +
                                          std::to_string(kMaxGraphLevel));
        }
    }

    // The multiplier drives the level draw of every later insertion; hnswlib
    // always stores 1/ln(M). The tolerance only absorbs libm differences
    // between the writing and the reading machine.
    const double expected_mult = 1.0 / std::log(static_cast<double>(M));
    // A NaN makes every comparison false and would pass the tolerance test, hence the separate
    // test for a finite value. For M=16 the expected value is about 0.3607.
    if (!std::isfinite(h.mult) || std::fabs(h.mult - expected_mult) > 1e-9 * expected_mult) {
        throw payload_error(path, "declares a level multiplier of " + real(h.mult) + " where a graph of M=" + num(M) +
                                      " uses " + real(expected_mult));
    }
    // hnswlib raises the construction breadth to at least M; a breadth below
    // that (0 in particular) makes its next insertion index an empty vector.
    if (h.ef_construction < M || h.ef_construction > std::numeric_limits<uint32_t>::max()) {
        throw payload_error(path, "declares a construction breadth of " + num(h.ef_construction) + ", outside " +
                                      num(M) + " to 4294967295");
    }
}

// After the header and n fixed-size records, the file holds for each element a 4-byte size and
// then that many bytes of upper-level lists. Only the sizes are read; the lists are skipped.
PayloadLinkSummary prescan_payload_links(const std::string& path, const PayloadHeader& h) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("cannot open index payload '" + path + "'");
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < 0) throw payload_error(path, "could not be read in full");
    const auto file_size = static_cast<uint64_t>(end);

    const uint64_t n = h.cur_element_count;
    const uint64_t record = h.size_data_per_element;
    // Divides instead of multiplying so that the test itself cannot overflow. With 2^62 records of
    // 340 bytes the product would wrap to 0, and the length check below would pass for almost any
    // file.
    if (record != 0 && n > (std::numeric_limits<uint64_t>::max() - kPayloadHeaderBytes) / record) {
        throw payload_error(
            path, "declares " + num(n) + " element records of " + num(record) + " bytes, beyond any file size");
    }
    const uint64_t level0_end = kPayloadHeaderBytes + n * record;
    if (file_size < level0_end) {
        throw payload_error(path, "is " + num(file_size) + " bytes, too short for its " + num(n) +
                                      " element records of " + num(record) + " bytes");
    }
    const uint64_t list_bytes = link_list_bytes(h.max_m);
    // A limit of 2^62 - 1 wraps to a list of 0 bytes, which would divide by zero in the loop. A
    // list above the 32-bit maximum could not be expressed in the size word.
    if (list_bytes == 0 || list_bytes > std::numeric_limits<uint32_t>::max()) {
        throw payload_error(path,
                            "declares an upper-level link limit (maxM_) of " + num(h.max_m) + ", which no list fits");
    }

    PayloadLinkSummary summary;
    int entry_level = -1;
    LinkSectionReader reader(in, level0_end, file_size, path);
    for (uint64_t i = 0; i < n; ++i) {
        if (reader.left() < 4) throw payload_error(path, "ends inside the link-list size of element " + num(i));
        const uint32_t bytes = reader.next_u32();
        // With M=16 a list takes 68 bytes, so a size of 136 means level 2, 0 means level 0, and
        // 100 is refused.
        if (bytes % list_bytes != 0) {
            throw payload_error(path, "gives element " + num(i) + " " + num(bytes) +
                                          " bytes of upper-level links, not a whole number of " + num(list_bytes) +
                                          "-byte lists");
        }
        const uint64_t level = bytes / list_bytes;
        if (level > static_cast<uint64_t>(kMaxGraphLevel)) {
            throw payload_error(path, "puts element " + num(i) + " on level " + num(level) + ", above the " +
                                          std::to_string(kMaxGraphLevel) + " levels any graph reaches");
        }
        // Compared as signed numbers, because a negative maxlevel turned unsigned would look like
        // a huge limit.
        if (static_cast<int64_t>(level) > h.maxlevel) {
            throw payload_error(path, "puts element " + num(i) + " on level " + num(level) +
                                          ", above the graph's top level " + std::to_string(h.maxlevel));
        }
        // Must precede the skip, which would otherwise move past the end of the file and make
        // left() wrap.
        if (bytes > reader.left()) throw payload_error(path, "ends inside the upper-level links of element " + num(i));
        reader.skip(bytes);
        if (level > 0) ++summary.elements_above_level0;
        summary.top_level = std::max(summary.top_level, static_cast<int>(level));
        if (i == h.enterpoint_node) entry_level = static_cast<int>(level);
    }
    if (reader.left() != 0) {
        throw payload_error(path, "has " + num(reader.left()) + " bytes after the link lists of its last element");
    }
    // No element lies above maxlevel, so an entry point exactly on it proves that the declared top
    // level is really reached. An empty graph has no entry point to compare.
    if (n > 0 && entry_level != h.maxlevel) {
        throw payload_error(path, "has its entry point " + num(h.enterpoint_node) + " on level " +
                                      std::to_string(entry_level) + " but declares a top level of " +
                                      std::to_string(h.maxlevel));
    }
    return summary;
}

// The scan relies on the record size and link limit, so it runs after they are checked. Its
// summary is not needed here, only its refusals.
PayloadHeader check_payload_before_load(const std::string& path, const IndexMeta& meta) {
    const PayloadHeader h = read_payload_header(path);
    check_payload_header(h, meta, path);
    prescan_payload_links(path, h);
    return h;
}

}  // namespace trelk
