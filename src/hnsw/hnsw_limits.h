#pragma once

#include <cstddef>
#include <string>

namespace trelk {

inline constexpr std::size_t kMaxHnswDim = 1048576;
inline constexpr std::size_t kMaxHnswCapacity = 2147483647;  // neighbour ids are int32
inline constexpr std::size_t kMinHnswM = 2;
inline constexpr std::size_t kMaxHnswM = 10000;
inline constexpr std::size_t kMaxUint32 = 4294967295u;

// Estimated resident bytes of an index of n elements: n * (4*dim + 8*M + 56),
// saturating at SIZE_MAX instead of wrapping.
std::size_t hnsw_index_bytes(std::size_t n, std::size_t dim, std::size_t M);

// Throws std::invalid_argument when the estimate exceeds `max_index_bytes`.
void check_hnsw_memory(std::size_t n, std::size_t dim, std::size_t M, std::size_t max_index_bytes);

// The memory ceiling's refusals share these. A size in a message: whole
// mebibytes, rounded down ("{bytes >> 20} MB").
std::string ceiling_megabytes(std::size_t bytes);

// Throws std::invalid_argument "{what} would need ~{need} MB for {shape}, over
// the {limit} MB limit. {advice}" when `need` exceeds `limit`.
inline constexpr const char* kReduceDimensionality = "Reduce dimensionality (PCA/HVG) or raise max_index_bytes.";
void check_memory_ceiling(std::size_t need, std::size_t limit, const std::string& what, const std::string& shape,
                          const char* advice = kReduceDimensionality);

// Bytes of a k-NN result of n_rows x k slots (an int32 id and a float
// similarity each), saturating.
std::size_t knn_result_bytes(std::size_t n_rows, std::size_t k);

// Refuses, before anything is allocated, a result that alone would exceed the
// ceiling (a k far above the row count asks for n x k slots all the same).
// A call that builds no index (the exact search, or nothing to index) has no
// index for the ceiling to govern: a lower max_index_bytes leaves it alone
// (the default ceiling still holds), a higher one lets a larger result through.
void check_result_memory(std::size_t n_rows, std::size_t k, std::size_t max_index_bytes, bool builds_index = true);

// Throws std::invalid_argument when capacity exceeds the int32 id range.
void check_capacity_limit(std::size_t capacity);

}  // namespace trelk
