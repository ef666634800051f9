#pragma once

#include <cstddef>

namespace trelk {

inline constexpr std::size_t kMaxHnswDim = 1048576;
inline constexpr std::size_t kMinHnswM = 2;
inline constexpr std::size_t kMaxHnswM = 10000;
inline constexpr std::size_t kMaxUint32 = 4294967295u;

// Estimated resident bytes of an index of n elements: n * (4*dim + 8*M + 56),
// saturating at SIZE_MAX instead of wrapping.
std::size_t hnsw_index_bytes(std::size_t n, std::size_t dim, std::size_t M);

// Throws std::invalid_argument when the estimate exceeds `max_index_bytes`.
void check_hnsw_memory(std::size_t n, std::size_t dim, std::size_t M, std::size_t max_index_bytes);

// Throws std::invalid_argument when capacity exceeds the int32 id range.
void check_capacity_limit(std::size_t capacity);

}  // namespace trelk
