#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "hnsw/index_records.h"

namespace trelk {

inline constexpr char kSidecarMagic[8] = {'V', 'U', 'Z', 'O', 'D', 'E', 'Z', 'U'};
inline constexpr uint32_t kSidecarFormatVersion = 1;
inline constexpr std::size_t kSidecarHeaderBytes = 92;  // magic, 13 fields, 16 reserved bytes
inline constexpr uint64_t kMaxLabelBytes = 1048576;     // the loader's bound; the writer sets none

// The sidecar of the payload at `path`: plain concatenation, no normalisation.
std::string sidecar_path(const std::string& path);

// Exact-length little-endian reads of sidecar fields; a short read throws
// std::runtime_error "index metadata is truncated".
uint32_t read_u32(std::istream& in);
uint64_t read_u64(std::istream& in);

// Writes a complete sidecar to `file`: magic, the thirteen IndexMeta fields in
// order, 16 zero bytes, then one record (u64 length + bytes) per label. The
// caller fills n_elements, payload_bytes, payload_crc32 and n_labels;
// meta.n_labels must equal labels.size() (std::invalid_argument otherwise).
// Messages name `shown_as`, the sidecar name the caller knows:
// "cannot write '{shown_as}'" when the file cannot be opened,
// "write error on '{shown_as}'" when a write or the close fails
// (std::runtime_error). A failed write leaves `file` as far as it got.
void write_index_meta(const std::string& file, const std::string& shown_as, const IndexMeta& meta,
                      const std::vector<std::string>& labels);

// Checks 1 to 19 (numbered as in docs/file-format.md) of a load, in that order,
// on the sidecar of `path` and the payload's header (and, with verify_checksum,
// the payload's size and CRC-32). Returns the sidecar's fields.
IndexMeta read_index_meta(const std::string& path, std::size_t max_index_bytes, bool verify_checksum);

// Check 27 (docs/file-format.md): the label block of the sidecar at `meta_path`.
std::vector<std::string> read_index_labels(const std::string& meta_path, const IndexMeta& meta);

}  // namespace trelk
