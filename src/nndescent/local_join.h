#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nndescent/candidate_lists.h"
#include "nndescent/unit_rows.h"

namespace trelk::detail {

// A proposed neighbour `id` with similarity `sim` for point `target`.
struct Offer {
    int32_t target;
    int32_t id;
    float sim;
};

// The local join of points [begin, end): every pair of a point's new
// candidates, and every new candidate with every old one, is compared (eight
// at a time); the pair becomes an offer to each side whose current worst
// similarity it beats. `worst` is read only, so the offers depend on the
// graph as it stood when the block started, not on thread timing.
void local_join(const UnitRows& rows, const CandidateLists& candidates, const float* worst, std::size_t begin,
                std::size_t end, std::vector<Offer>& out);

// All pairs within one group of rows (a tree leaf), offered to both sides
// of `graph` directly: groups of one tree are disjoint, so each group's
// points are updated by one thread only.
class NeighbourLists;
void join_group(const UnitRows& rows, const int32_t* ids, std::size_t count, NeighbourLists& graph);

}  // namespace trelk::detail
