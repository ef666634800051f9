#include "hnsw/hnsw_limits.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "hnsw/index_records.h"

namespace trelk {

std::size_t hnsw_index_bytes(std::size_t n, std::size_t dim, std::size_t M) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    if (dim >= (std::size_t{1} << 62) || M >= (std::size_t{1} << 61)) return kMax;
    const std::size_t vector_bytes = 4 * dim;
    const std::size_t link_bytes = 8 * M;
    if (vector_bytes > kMax - link_bytes || vector_bytes + link_bytes > kMax - 56) return kMax;
    const std::size_t per_element = vector_bytes + link_bytes + 56;
    if (n != 0 && per_element > kMax / n) return kMax;
    return n * per_element;
}

void check_hnsw_memory(std::size_t n, std::size_t dim, std::size_t M, std::size_t max_index_bytes) {
    check_memory_ceiling(hnsw_index_bytes(n, dim, M), max_index_bytes, "HNSW index",
                         std::to_string(n) + " points x " + std::to_string(dim) + " dims");
}

std::string ceiling_megabytes(std::size_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

void check_memory_ceiling(std::size_t need, std::size_t limit, const std::string& what, const std::string& shape,
                          const char* advice) {
    if (limit < need) {
        throw std::invalid_argument(what + " would need ~" + ceiling_megabytes(need) + " for " + shape + ", over the " +
                                    ceiling_megabytes(limit) + " limit. " + advice);
    }
}

std::size_t knn_result_bytes(std::size_t n_rows, std::size_t k) {
    constexpr std::size_t kSlot = sizeof(int32_t) + sizeof(float);
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    if (k != 0 && n_rows > kMax / k / kSlot) return kMax;
    return n_rows * k * kSlot;
}

void check_result_memory(std::size_t n_rows, std::size_t k, std::size_t max_index_bytes, bool builds_index) {
    const std::size_t limit = builds_index ? max_index_bytes : std::max(max_index_bytes, HnswParams{}.max_index_bytes);
    check_memory_ceiling(knn_result_bytes(n_rows, k), limit, "k-NN result",
                         std::to_string(n_rows) + " rows x k=" + std::to_string(k),
                         "Ask for fewer neighbours or raise max_index_bytes.");
}

void check_capacity_limit(std::size_t capacity) {
    if (capacity > kMaxHnswCapacity) {
        throw std::invalid_argument("HnswIndex: capacity " + std::to_string(capacity) +
                                    " exceeds 2147483647; neighbour ids are int32 in a KnnGraph, so a larger index "
                                    "could return a wrapped id. Shard the atlas instead.");
    }
}

}  // namespace trelk
