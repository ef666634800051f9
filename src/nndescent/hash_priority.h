#pragma once

#include <cstdint>

#include "core/mix64.h"

namespace trelk::detail {

// The builder's priority of a few integers under its seed: a mix64 chain, so
// every choice it orders depends on the seed and on what is chosen.
inline uint64_t hash_priority(uint64_t seed, uint64_t a, uint64_t b, uint64_t c) noexcept {
    return mix64(mix64(mix64(seed ^ mix64(a)) ^ b) ^ c);
}

}  // namespace trelk::detail
