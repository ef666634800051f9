#pragma once

#include <cstdint>

namespace trelk::detail {

// A well-mixed 64-bit value of a few integers: the only source of
// "randomness" in the builder, so every choice depends on the seed and on
// what is chosen, never on thread timing.
inline uint64_t mix64(uint64_t x) noexcept {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

inline uint64_t hash_priority(uint64_t seed, uint64_t a, uint64_t b, uint64_t c) noexcept {
    return mix64(mix64(mix64(seed ^ mix64(a)) ^ b) ^ c);
}

}  // namespace trelk::detail
