#include "nndescent/final_lists.h"

#include <algorithm>
#include <cmath>

#include "core/top_k.h"
#include "runtime/parallel_chunks.h"
#include "simd/dot_kernels.h"

namespace trelk::detail {

namespace {

// The stored value of rows i and j in double, narrowed once. Cosine keeps
// the quotient its graphs have always been computed by, so their values keep
// their bits; every other metric takes the exact value its definition gives.
struct PairValue {
    const float* data;
    std::size_t dim;
    const RowScan& scan;
    Metric metric;

    float operator()(std::size_t i, std::size_t j) const {
        const float* a = data + i * dim;
        const float* b = data + j * dim;
        if (metric == Metric::cosine) {
            const double dot = dense_dot_scalar(a, b, dim);
            return static_cast<float>(dot / (std::sqrt(scan.squared_norms[i]) * std::sqrt(scan.squared_norms[j])));
        }
        return static_cast<float>(exact_value(metric, a, b, dim, scan.terms[i], scan.terms[j]));
    }
};

}  // namespace

void final_row(const NeighbourLists& graph, const std::vector<int32_t>& original,
               const std::vector<int32_t>& blank_rows, const float* data, std::size_t dim, const RowScan& scan,
               Metric metric, std::size_t k, std::size_t q, std::vector<Candidate>& row) {
    const PairValue value{data, dim, scan, metric};
    const std::size_t degree = graph.degree();
    const auto i = static_cast<std::size_t>(original[q]);
    row.clear();
    const int32_t* ids = graph.ids(q);
    for (std::size_t s = 0; s < degree; ++s) {
        if (ids[s] < 0) continue;
        const auto j = static_cast<std::size_t>(original[static_cast<std::size_t>(ids[s])]);
        row.push_back({value(i, j), static_cast<int32_t>(j)});
    }
    if (row.size() < std::min(k, original.size() - 1)) {
        // The search never reached this point (tiny tree leaves can leave it
        // alone in every tree): its list comes from every row instead, so no
        // row of the result keeps an empty slot that a neighbour could fill.
        TopK best(k, k);
        for (const int32_t other : original) {
            const auto j = static_cast<std::size_t>(other);
            if (j != i) best.offer({value(i, j), other});
        }
        row.assign(best.items.begin(), best.items.end());
    }
    for (std::size_t z = 0; z < std::min(k, blank_rows.size()); ++z) row.push_back({0.0f, blank_rows[z]});
    const std::size_t keep = std::min(k, row.size());
    std::partial_sort(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(keep), row.end(), better);
    row.resize(keep);
}

std::vector<int32_t> blank_row_list(std::size_t i, std::size_t n, std::size_t k) {
    std::vector<int32_t> ids;
    for (std::size_t j = 0; j < n && ids.size() < k; ++j) {
        if (j != i) ids.push_back(static_cast<int32_t>(j));
    }
    return ids;
}

KnnGraph final_lists(const NeighbourLists& graph, const std::vector<int32_t>& original,
                     const std::vector<int32_t>& blank_rows, const float* data, std::size_t dim, const RowScan& scan,
                     Metric metric, std::size_t n, std::size_t k, int threads) {
    KnnGraph result = make_empty_graph(n, k);
    result.metric = metric;
    for_each_chunk(original.size(), threads, "NN-descent final lists",
                   [&](std::size_t, std::size_t begin, std::size_t end) {
                       std::vector<Candidate> row;
                       for (std::size_t q = begin; q < end; ++q) {
                           final_row(graph, original, blank_rows, data, dim, scan, metric, k, q, row);
                           const auto i = static_cast<std::size_t>(original[q]);
                           for (std::size_t s = 0; s < row.size(); ++s) {
                               result.neighbours[i * k + s] = row[s].id;
                               result.similarities[i * k + s] = row[s].similarity;
                           }
                       }
                   });
    for (const int32_t z : blank_rows) {
        const auto i = static_cast<std::size_t>(z);
        const std::vector<int32_t> ids = blank_row_list(i, n, k);
        std::copy(ids.begin(), ids.end(), result.neighbours.begin() + static_cast<std::ptrdiff_t>(i * k));
    }
    return result;
}

}  // namespace trelk::detail
