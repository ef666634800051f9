/*
 * Estimates an index's memory without wrapping, and refuses sizes over the byte ceiling or the id
 * range.
 */
#include "hnsw/hnsw_limits.h"

#include "core/limits.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "hnsw/index_records.h"

namespace trelk {

std::size_t hnsw_index_bytes(std::size_t n, std::size_t dim, std::size_t M) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // From these bounds on, 4 * dim or 8 * M would reach 2^64 and wrap.
    if (dim >= (std::size_t{1} << 62) || M >= (std::size_t{1} << 61)) return kMax;
    const std::size_t vector_bytes = 4 * dim;
    const std::size_t link_bytes = 8 * M;
    // Compares by subtraction, since adding first could wrap to a small total that passes the
    // ceiling.
    if (vector_bytes > kMax - link_bytes || vector_bytes + link_bytes > kMax - 56) return kMax;
    const std::size_t per_element = vector_bytes + link_bytes + 56;
    if (n != 0 && per_element > kMax / n) return kMax;
    // For n = 1000, dim = 50 and M = 16 this is 1000 * (200 + 128 + 56) = 384000.
    return n * per_element;
}

void check_hnsw_memory(std::size_t n, std::size_t dim, std::size_t M, std::size_t max_index_bytes) {
    check_memory_ceiling(hnsw_index_bytes(n, dim, M), max_index_bytes, "HNSW index",
                         std::to_string(n) + " points x " + std::to_string(dim) + " dims");
}

void check_capacity_limit(std::size_t capacity) {
    if (capacity > kMaxIdRows) {
        throw std::invalid_argument("HnswIndex: capacity " + std::to_string(capacity) +
                                    " exceeds 2147483647; neighbour ids are int32 in a KnnGraph, so a larger index "
                                    "could return a wrapped id. Shard the atlas instead.");
    }
}

}  // namespace trelk
