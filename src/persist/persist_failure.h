#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// The wording helpers of the index files' messages. Every file failure is a
// std::runtime_error; like every error helper of the library they build the
// exception and the site throws it.
namespace trelk::detail {

// Numbers in messages are plain unsigned decimal.
inline std::string num(uint64_t v) { return std::to_string(v); }

// "index payload '{path}' {what}": a payload that is not what its header and
// sidecar promise.
inline std::runtime_error payload_error(const std::string& path, const std::string& what) {
    return std::runtime_error("index payload '" + path + "' " + what);
}

}  // namespace trelk::detail
