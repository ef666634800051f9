#pragma once

#include <cstdint>

namespace trelk::detail {

// A well-mixed 64-bit value of an integer: the one source of "randomness" of
// the library's seeded choices (NN-descent's, the recall estimate's sample),
// so every choice depends on the seed and on what is chosen, never on thread
// timing.
inline uint64_t mix64(uint64_t x) noexcept {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace trelk::detail
