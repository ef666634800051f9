#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/knn_graph.h"
#include "nndescent/nndescent_params.h"

namespace trelk {

// Approximate k-NN graph of the rows of a dense row-major (n, dim) array
// under params.metric by NN-descent: the same ids and value bits for any
// thread count and any run with the same seed. Rows are excluded from their
// own lists; rows without direction (all zero under cosine, constant under
// correlation) have value 0 with every row. Inner product is refused
// (check_approximate_self_graph).
KnnGraph build_nndescent_graph(const float* data, std::size_t n, std::size_t dim, std::size_t k,
                               const NnDescentParams& params);

// A build that can go on. The constructor builds as build_nndescent_graph
// does and keeps its working lists, so a caller that finds the graph short
// of its goal can widen them and descend again from where they stand rather
// than start over: the trees and the rounds already run are not repeated.
// Every step depends on the data, the parameters and the seed alone, so the
// graph after any sequence of steps is the same for any thread count.
class NnDescentBuild {
public:
    NnDescentBuild(const float* data, std::size_t n, std::size_t dim, std::size_t k, const NnDescentParams& params);
    ~NnDescentBuild();
    NnDescentBuild(const NnDescentBuild&) = delete;
    NnDescentBuild& operator=(const NnDescentBuild&) = delete;

    // The graph as the lists stand now, in the caller's row numbering.
    KnnGraph graph() const;
    // Row `row`'s list in the graph as the lists stand now (ids in the
    // caller's numbering, best first, at most k): graph()'s row, without
    // making the whole graph. Safe to call from several threads at once.
    std::vector<int32_t> listed(std::size_t row) const;
    // Neighbours each working list holds.
    std::size_t degree() const noexcept;
    // False when the lists have nothing left to find: they were built by
    // comparing every pair, or hold every other point already.
    bool can_widen() const noexcept;
    // Grows every list to the internal degree that `wider` resolves to (its
    // candidate pools with it), joins fresh trees, and runs rounds until
    // they converge again. The data must be the constructor's, unchanged.
    void widen(const NnDescentParams& wider);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Progress units planned for a build (or a widening) at `params`: a point
// per tree pass and up to one per round, or two per point for the exact
// search. Work the build turns out not to need counts as done when it ends,
// so the total a caller plans from these never changes.
uint64_t nndescent_progress_units(std::size_t n, std::size_t dim, std::size_t k, const NnDescentParams& params);

// Estimated peak bytes of build_nndescent_graph for n rows, saturating.
std::size_t nndescent_graph_bytes(std::size_t n, std::size_t dim, std::size_t k, const NnDescentParams& params);

}  // namespace trelk
