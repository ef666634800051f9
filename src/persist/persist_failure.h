#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// The wording helpers of the index files' messages. Every file failure is a
// std::runtime_error, so the helpers throw rather than return an exception.
namespace trelk::detail {

// Numbers in messages are plain unsigned decimal.
inline std::string num(uint64_t v) { return std::to_string(v); }

[[noreturn]] inline void fail(const std::string& message) { throw std::runtime_error(message); }

// "index payload '{path}' {what}": a payload that is not what its header and
// sidecar promise.
[[noreturn]] inline void fail_payload(const std::string& path, const std::string& what) {
    fail("index payload '" + path + "' " + what);
}

}  // namespace trelk::detail
