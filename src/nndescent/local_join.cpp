/*
 * Scores each unordered pair of a group once, row i against the rows after it, and offers that
 * score to both points' lists.
 */
#include "nndescent/local_join.h"

#include <algorithm>

#include "nndescent/neighbour_lists.h"

namespace trelk::detail {

void join_group(const PreparedRows& rows, const int32_t* ids, std::size_t count, NeighbourLists& graph) {
    // An empty group runs no pass here, whereas `count - 1` would wrap around.
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const int32_t a = ids[i];
        dots_against(rows, a, ids + i + 1, count - i - 1, [&](int32_t b, float sim) {
            graph.offer(static_cast<std::size_t>(a), sim, b);
            graph.offer(static_cast<std::size_t>(b), sim, a);
        });
    }
}

}  // namespace trelk::detail
