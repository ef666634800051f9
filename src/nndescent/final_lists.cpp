#include "nndescent/final_lists.h"

#include <algorithm>
#include <cmath>

#include "core/top_k.h"
#include "runtime/parallel_chunks.h"
#include "simd/dot_kernels.h"

namespace trelk::detail {

KnnGraph final_lists(const NeighbourLists& graph, const std::vector<int32_t>& original,
                     const std::vector<int32_t>& zero_rows, const float* data, std::size_t dim,
                     const std::vector<double>& squared_norms, std::size_t n, std::size_t k, int threads) {
    KnnGraph result = make_empty_graph(n, k);
    const std::size_t degree = graph.degree();
    const std::size_t zeros_offered = std::min(k, zero_rows.size());
    for_each_chunk(original.size(), threads, "NN-descent final lists", [&](std::size_t, std::size_t begin,
                                                                           std::size_t end) {
        std::vector<Candidate> row;
        for (std::size_t q = begin; q < end; ++q) {
            const auto i = static_cast<std::size_t>(original[q]);
            const double norm_i = std::sqrt(squared_norms[i]);
            row.clear();
            const int32_t* ids = graph.ids(q);
            for (std::size_t s = 0; s < degree; ++s) {
                if (ids[s] < 0) continue;
                const auto j = static_cast<std::size_t>(original[static_cast<std::size_t>(ids[s])]);
                const double dot = dense_dot_scalar(data + i * dim, data + j * dim, dim);
                const double sim = dot / (norm_i * std::sqrt(squared_norms[j]));
                row.push_back({static_cast<float>(sim), static_cast<int32_t>(j)});
            }
            if (row.size() < std::min(k, original.size() - 1)) {
                // The search never reached this point (tiny tree leaves can
                // leave it alone in every tree): its list comes from every
                // row instead, so no row of the result keeps an empty slot
                // that a neighbour could fill.
                TopK best(k, k);
                for (const int32_t other : original) {
                    const auto j = static_cast<std::size_t>(other);
                    if (j == i) continue;
                    const double dot = dense_dot_scalar(data + i * dim, data + j * dim, dim);
                    best.offer({static_cast<float>(dot / (norm_i * std::sqrt(squared_norms[j]))), other});
                }
                row.assign(best.items.begin(), best.items.end());
            }
            for (std::size_t z = 0; z < zeros_offered; ++z) row.push_back({0.0f, zero_rows[z]});
            const std::size_t keep = std::min(k, row.size());
            std::partial_sort(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(keep), row.end(), better);
            for (std::size_t s = 0; s < keep; ++s) {
                result.neighbours[i * k + s] = row[s].id;
                result.similarities[i * k + s] = row[s].similarity;
            }
        }
    });
    for (const int32_t z : zero_rows) {
        const auto i = static_cast<std::size_t>(z);
        std::size_t slot = 0;
        for (std::size_t j = 0; j < n && slot < k; ++j) {
            if (j != i) result.neighbours[i * k + slot++] = static_cast<int32_t>(j);
        }
    }
    return result;
}

}  // namespace trelk::detail
