/*
 * Sizes and allocates the row-major slot arrays of a k-NN result, with the size checked before
 * memory is taken.
 */
#include "core/knn_graph.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace trelk {

std::size_t result_size(std::size_t n_rows, std::size_t k) {
    // Dividing tests the product without forming it, and k = 0 must skip the division.
    if (k != 0 && n_rows > std::numeric_limits<std::size_t>::max() / k) {
        throw std::invalid_argument("k=" + std::to_string(k) + " with " + std::to_string(n_rows) +
                                    " rows overflows the result size (n_rows * k exceeds SIZE_MAX)");
    }
    // Still needed after the overflow test, which lets a huge k through when n_rows is 0.
    if (k > kMaxResultK) {
        throw std::invalid_argument("k=" + std::to_string(k) + " exceeds " + std::to_string(kMaxResultK) +
                                    ", the most neighbours a row of the result can hold");
    }
    return n_rows * k;
}

KnnGraph make_empty_graph(std::size_t n_rows, std::size_t k) {
    const std::size_t total = result_size(n_rows, k);
    KnnGraph graph;
    graph.k = k;
    graph.neighbours.assign(total, -1);
    graph.similarities.assign(total, 0.0f);
    return graph;
}

}  // namespace trelk
