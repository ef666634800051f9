#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/metric.h"

namespace trelk {

// Result of every k-NN computation: n rows of k (id, value) slots,
// row-major, best first; unfilled slots hold -1 / 0.0. A value is the
// metric's value_from_score (core/metric.h): the similarity under cosine,
// correlation and inner product, the negated distance under the others, so
// higher is better for every metric.
struct KnnGraph {
    std::size_t k = 0;
    std::vector<int32_t> neighbours;
    std::vector<float> similarities;
    Metric metric = Metric::cosine;
    // Recall measured on a sample of rows against an exact search, when asked for.
    std::optional<double> sampled_recall;
    // Recall estimated on a seeded sample of rows, its 95 % interval, and the
    // target the build refined towards; unset when the build had no target.
    std::optional<double> recall_estimate;
    std::optional<std::pair<double, double>> recall_interval;
    std::optional<double> recall_target;
};

// The most neighbours per row: one row of ids and similarities (8 bytes a
// slot) stays addressable, so even a graph without rows has (0, k) views.
inline constexpr std::size_t kMaxResultK = (std::size_t{1} << 60) - 1;

// n_rows * k, refusing a product that does not fit in size_t, then a k above
// kMaxResultK. Every producer calls it before allocating.
std::size_t result_size(std::size_t n_rows, std::size_t k);

// A graph of n_rows x k empty slots (ids -1, similarities 0).
KnnGraph make_empty_graph(std::size_t n_rows, std::size_t k);

}  // namespace trelk
