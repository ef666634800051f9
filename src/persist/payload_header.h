#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "hnsw/index_records.h"

namespace trelk {

// hnswlib 0.8.0 writes a fixed 96-byte header of its graph's members at the
// start of the payload; these are those fields, in file order.
struct PayloadHeader {
    uint64_t offset_level0 = 0;          // offsetLevel0_
    uint64_t max_elements = 0;           // max_elements_
    uint64_t cur_element_count = 0;      // cur_element_count
    uint64_t size_data_per_element = 0;  // size_data_per_element_
    uint64_t label_offset = 0;           // label_offset_
    uint64_t offset_data = 0;            // offsetData_
    int32_t maxlevel = 0;                // maxlevel_
    uint32_t enterpoint_node = 0;        // enterpoint_node_
    uint64_t max_m = 0;                  // maxM_
    uint64_t max_m0 = 0;                 // maxM0_
    uint64_t m = 0;                      // M_
    double mult = 0.0;                   // mult_
    uint64_t ef_construction = 0;        // ef_construction_
};

inline constexpr std::size_t kPayloadHeaderBytes = 96;

// The empty graph hnswlib saves has no entry point (-1 as u32) and level -1.
inline constexpr uint32_t kNoEntryPoint = 0xFFFFFFFFu;

// Highest level any element of a graph may claim. hnswlib draws a level as
// floor(-ln(u) * mult) with mult = 1/ln(M) <= 1/ln(2) for M >= 2, and its
// uniform draw u is built from two 31-bit minstd outputs, so u >= ~2^-62 and
// no level it produces exceeds 62. A payload that claims more was not written
// by the library, and refusing it also bounds every per-level loop.
inline constexpr int kMaxGraphLevel = 64;

// Decodes the first kPayloadHeaderBytes of a payload (little-endian).
PayloadHeader parse_payload_header(const unsigned char* bytes);

// Opens `path` and reads its header. Throws std::runtime_error
// "cannot open index payload '{path}'" or
// "index payload '{path}' is too short to contain a header".
PayloadHeader read_payload_header(const std::string& path);

namespace detail {

// Whether the header's record layout is one hnswlib writes for some M and dim,
// whatever the sidecar says.
bool has_hnswlib_record_layout(const PayloadHeader& h);

// Checks A15 to A17 of a load, in that order: the vector width, the element
// counts and M of the header against the sidecar. std::runtime_error with the
// load's messages; a header that fails them and has no hnswlib record layout
// is refused as not an index payload at all.
void check_header_pairing(const PayloadHeader& h, const IndexMeta& meta, const std::string& path);

// Whether the payload at `path` is, on its own, a whole graph file that pairs
// with `meta`'s shape: a header that passes check_payload_header and link
// blocks that end exactly with the file. Used to tell a payload that belongs to
// another save from a damaged one once the sidecar's size or CRC-32 refused it.
bool is_whole_payload(const std::string& path, const IndexMeta& meta);

}  // namespace detail

// Record geometry and graph-entry plausibility, checked before hnswlib
// allocates or reads anything from these fields (hnswlib trusts them, and a
// crafted header makes its loader write past its buffers). Also re-checks
// what the sidecar pairing established (sizes, M, vector width), so it holds
// on a header read again later. Throws std::runtime_error
// "index payload '{path}' ..." naming the field at fault.
void check_payload_header(const PayloadHeader& h, const IndexMeta& meta, const std::string& path);

struct PayloadLinkSummary {
    uint64_t elements_above_level0 = 0;
    int top_level = -1;  // highest level of any element; -1 when there is none
};

// Walks the per-element link-list blocks after the level-0 block without
// reading the level-0 block itself: every block must be a whole number of
// link lists, claim a plausible level no higher than the header's top level,
// fit in the file, the entry point must sit on the top level, and the file
// must end exactly after the last block. Expects a header that passed
// check_payload_header. Throws std::runtime_error "index payload '{path}' ...".
PayloadLinkSummary prescan_payload_links(const std::string& path, const PayloadHeader& h);

// Everything a load must do between read_index_meta and hnswlib's loader:
// reads the header again, checks it against `meta` and pre-scans the links.
// Returns the header, for check_loaded_graph to compare the loaded graph with.
PayloadHeader check_payload_before_load(const std::string& path, const IndexMeta& meta);

}  // namespace trelk
