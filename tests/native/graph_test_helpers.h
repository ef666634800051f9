#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/knn_graph.h"
#include "core/top_k.h"

// Helpers the graph tests share: the reference searches collect every
// candidate of each row and rank them here, and graphs are compared by the
// bits of their similarities.
namespace trelk::test {

// The k best of each row's candidates under the search's own order, with
// -1 / 0.0 in the slots left over.
inline KnnGraph rank_candidates(std::vector<std::vector<detail::Candidate>>& all, std::size_t k) {
    KnnGraph graph = make_empty_graph(all.size(), k);
    for (std::size_t r = 0; r < all.size(); ++r) {
        std::sort(all[r].begin(), all[r].end(), detail::better);
        for (std::size_t s = 0; s < std::min(k, all[r].size()); ++s) {
            graph.neighbours[r * k + s] = all[r][s].id;
            graph.similarities[r * k + s] = all[r][s].similarity;
        }
    }
    return graph;
}

inline std::vector<uint32_t> bit_patterns(const std::vector<float>& xs) {
    std::vector<uint32_t> out;
    for (float x : xs) out.push_back(std::bit_cast<uint32_t>(x));
    return out;
}

}  // namespace trelk::test
