#include "hnsw/hnsw_self_graph.h"

#include <algorithm>

#include "hnsw/hnsw_index.h"
#include "runtime/parallel_error.h"

namespace trelk {

namespace {

// Puts the index's breadth back when the refinement is over, however it ends.
class BreadthRestore {
public:
    explicit BreadthRestore(HnswIndex& index) : index_(index), stored_(index.ef_search()) {}
    ~BreadthRestore() {
        if (index_.ef_search() != stored_) index_.set_ef(stored_);
    }
    BreadthRestore(const BreadthRestore&) = delete;
    BreadthRestore& operator=(const BreadthRestore&) = delete;

private:
    HnswIndex& index_;
    std::size_t stored_;
};

// Queries every row through `query(index)`, then again at doubled breadths
// while the refinement asks for it. Every query reads the same index with a
// breadth fixed before it starts, so the result is the same for any thread
// count whenever the index is.
template <class Query>
KnnGraph query_to_refinement(HnswIndex& index, std::size_t n, std::size_t k, const SelfGraphRefinement& refinement,
                             Query&& query) {
    BreadthRestore restore(index);
    KnnGraph graph = query(index);
    if (!refinement.good_enough) return graph;
    std::size_t breadth = detail::query_breadth(index.ef_search(), k);
    std::size_t round = 0;
    for (; round < refinement.requeries && breadth < n; ++round) {
        if (refinement.good_enough(graph)) break;
        breadth = std::min(2 * breadth, n);
        index.set_ef(breadth);
        graph = query(index);
    }
    // The queries the budget held and the graph did not need.
    advance_progress(static_cast<uint64_t>(n) * (refinement.requeries - round));
    return graph;
}

}  // namespace

uint64_t self_graph_query_units(std::size_t n, const SelfGraphRefinement& refinement) {
    return static_cast<uint64_t>(n) * (1 + (refinement.good_enough ? refinement.requeries : 0));
}

KnnGraph query_self_graph(HnswIndex& index, const float* data, std::size_t n, std::size_t k, int num_threads,
                          const SelfGraphRefinement& refinement) {
    return query_to_refinement(index, n, k, refinement, [&](const HnswIndex& built) {
        return built.query_dense(data, n, k, num_threads, 0);
    });
}

KnnGraph query_self_graph(HnswIndex& index, const Block_CSR<float>& matrix, std::size_t k, int num_threads,
                          const SelfGraphRefinement& refinement) {
    return query_to_refinement(index, matrix.n_rows, k, refinement,
                               [&](const HnswIndex& built) { return built.query_csr(matrix, k, num_threads, 0); });
}

}  // namespace trelk
