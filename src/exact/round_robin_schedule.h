#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace trelk::detail {

// One pair of block numbers, smaller first.
using BlockPair = std::pair<std::size_t, std::size_t>;

// Round-robin tournament over `nb` blocks (circle method): every unordered
// pair of distinct blocks occurs in exactly one round, and no block occurs
// twice within a round, so the pairs of one round can run concurrently
// without sharing any row. Empty for nb < 2.
std::vector<std::vector<BlockPair>> round_robin_schedule(std::size_t nb);

}  // namespace trelk::detail
