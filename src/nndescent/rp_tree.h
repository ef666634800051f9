#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nndescent/unit_rows.h"

namespace trelk::detail {

// Leaves of one angular random-projection tree: leaf l holds the rows
// order[bounds[l]] ... order[bounds[l + 1] - 1]; the leaves partition the
// rows and come in the tree's left-to-right order.
struct TreeLeaves {
    std::vector<int32_t> order;
    std::vector<std::size_t> bounds;

    std::size_t leaf_count() const noexcept { return bounds.empty() ? 0 : bounds.size() - 1; }
};

// Splits all rows of `rows` recursively by the hyperplane through the origin
// that bisects two of the node's rows, chosen by hash from (seed, tree,
// node), until a node holds at most `leaf_size` rows. Rows exactly on the
// plane go to a side by hash; a split that leaves one side empty (duplicate
// rows) halves the node instead. Single-threaded and fully deterministic.
TreeLeaves rp_tree_leaves(const UnitRows& rows, std::size_t leaf_size, uint64_t seed, uint64_t tree);

}  // namespace trelk::detail
