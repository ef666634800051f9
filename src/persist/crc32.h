#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trelk {

// CRC-32 of ISO-HDLC / IEEE 802.3 / zlib (reflected polynomial 0xEDB88320).
// Chainable exactly like zlib's crc32(): start from 0 and feed the pieces in
// order; crc32_update(0, p, n) equals zlib.crc32 of those n bytes.
uint32_t crc32_update(uint32_t crc, const void* data, std::size_t n);

struct FileChecksum {
    uint32_t crc;
    uint64_t bytes;
};

// CRC-32 and byte count of a whole file, read in 1 MiB pieces through one
// buffer. Throws std::runtime_error "cannot open '{path}' for checksumming"
// or "read error on '{path}'".
FileChecksum file_crc32(const std::string& path);

// Same, but the messages name `shown_as` instead of `path`: a save checksums a
// temporary file while the caller only knows the final name.
FileChecksum file_crc32(const std::string& path, const std::string& shown_as);

namespace detail {

// The two implementations behind crc32_update, exposed so that tests can hold
// each against a bitwise reference. Both take and return the finished
// (zlib-style) value.
uint32_t crc32_update_portable(uint32_t crc, const void* data, std::size_t n);
// Carry-less multiply folding; only call when crc32_clmul_available().
uint32_t crc32_update_clmul(uint32_t crc, const void* data, std::size_t n);
bool crc32_clmul_available();

}  // namespace detail

}  // namespace trelk
