#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/aligned_allocator.h"
#include "graph_test_helpers.h"
#include "metric_reference.h"
#include "nndescent/nndescent_graph.h"
#include "nndescent/prepared_rows.h"
#include "nndescent/rp_tree.h"

namespace trelk {
namespace {

constexpr Metric kSelfGraphMetrics[] = {Metric::cosine, Metric::euclidean, Metric::sqeuclidean, Metric::correlation};

// Rows around 20 centres with a decaying spectrum, like the top principal
// components of expression data, shifted off the origin so that centring
// and offsets matter. Rows 7 and 8 are constant and row 9 is zero: without
// direction under correlation (all three) and cosine (row 9), ordinary
// points (two of them duplicates) under euclidean.
std::vector<float> clustered_rows(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> centres(20 * dim);
    for (double& c : centres) c = normal(rng);
    std::uniform_int_distribution<std::size_t> pick(0, 19);
    std::vector<float> rows(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = pick(rng);
        for (std::size_t j = 0; j < dim; ++j) {
            const double scale = 1.0 / std::sqrt(static_cast<double>(j + 1));
            rows[i * dim + j] = static_cast<float>((centres[c * dim + j] + 0.5 * normal(rng)) * scale + 0.3);
        }
    }
    std::fill(rows.begin() + 7 * dim, rows.begin() + 9 * dim, 3.0f);
    std::fill(rows.begin() + 9 * dim, rows.begin() + 10 * dim, 0.0f);
    return rows;
}

constexpr std::size_t kRows = 4000, kDim = 16, kK = 10;  // enough rows that the search is not exhaustive

const std::vector<float>& embedding() {
    static const std::vector<float> rows = clustered_rows(kRows, kDim, 5);
    return rows;
}

KnnGraph build(Metric metric, int threads) {
    NnDescentParams params;
    params.metric = metric;
    params.num_threads = threads;
    return build_nndescent_graph(embedding().data(), kRows, kDim, kK, params);
}

class NnDescentMetric : public ::testing::TestWithParam<Metric> {};

TEST_P(NnDescentMetric, ListsTheNearestRowsWithTheirValuesBestFirst) {
    const Metric metric = GetParam();
    const float* x = embedding().data();
    const KnnGraph graph = build(metric, 2);
    ASSERT_EQ(graph.metric, metric);
    std::size_t hits = 0, sampled = 0;
    std::vector<double> truth(kRows);
    for (std::size_t i = 0; i < kRows; i += (i < 10 ? 1 : 10)) {
        for (std::size_t j = 0; j < kRows; ++j) {
            truth[j] = test::textbook_value(metric, x + i * kDim, x + j * kDim, kDim);
        }
        std::vector<double> others;
        for (std::size_t j = 0; j < kRows; ++j) {
            if (j != i) others.push_back(truth[j]);
        }
        std::nth_element(others.begin(), others.begin() + (kK - 1), others.end(), std::greater<>());
        const double kth = others[kK - 1];
        for (std::size_t s = 0; s < kK; ++s) {
            const int32_t j = graph.neighbours[i * kK + s];
            ASSERT_GE(j, 0);
            ASSERT_NE(static_cast<std::size_t>(j), i);
            const double want = truth[static_cast<std::size_t>(j)];
            const float got = graph.similarities[i * kK + s];
            EXPECT_NEAR(got, want, 1e-6 * (1.0 + std::fabs(want))) << "row " << i << " slot " << s;
            hits += want >= kth - 1e-9 * (1.0 + std::fabs(kth));
            if (s > 0) {
                const float before = graph.similarities[i * kK + s - 1];
                EXPECT_TRUE(before > got || (before == got && graph.neighbours[i * kK + s - 1] < j))
                    << "row " << i << " slot " << s;
            }
        }
        ++sampled;
    }
    EXPECT_GE(static_cast<double>(hits) / static_cast<double>(sampled * kK), 0.97);
}

TEST_P(NnDescentMetric, GraphIsTheSameForEveryThreadCount) {
    const KnnGraph one = build(GetParam(), 1);
    for (const int threads : {2, 3}) {
        const KnnGraph other = build(GetParam(), threads);
        EXPECT_EQ(other.neighbours, one.neighbours) << threads << " threads";
        EXPECT_EQ(test::bit_patterns(other.similarities), test::bit_patterns(one.similarities))
            << threads << " threads";
    }
}

TEST_P(NnDescentMetric, TreeSplitSendsEachRowToTheSideOfTheNearerOfTheTwoRows) {
    const Metric metric = GetParam();
    constexpr std::size_t n = 600;
    const std::vector<float> data = clustered_rows(n, kDim, 11);
    const detail::RowScan scan = detail::scan_rows(data.data(), n, kDim, metric, 1);
    std::vector<int32_t> ids;
    for (std::size_t i = 0; i < n; ++i) {
        if (!detail::without_direction(metric, scan.terms[i])) ids.push_back(static_cast<int32_t>(i));
    }
    const detail::PreparedRows rows = detail::gather_prepared_rows(data.data(), kDim, metric, ids, 1);
    std::vector<int32_t> positions(ids.size());
    for (std::size_t p = 0; p < ids.size(); ++p) positions[p] = static_cast<int32_t>(p);
    std::vector<float, AlignedAllocator<float, 64>> normal(rows.stride);
    std::vector<uint8_t> side;
    std::size_t decided = 0;
    const std::pair<std::size_t, std::size_t> splits[] = {{20, 30}, {100, 400}, {33, 34}, {250, 12}};
    for (const auto& [a, b] : splits) {
        detail::split_sides(rows, a, b, positions.data(), positions.size(), 1, normal.data(), side);
        const float* ra = data.data() + static_cast<std::size_t>(ids[a]) * kDim;
        const float* rb = data.data() + static_cast<std::size_t>(ids[b]) * kDim;
        for (std::size_t p = 0; p < positions.size(); ++p) {
            const float* row = data.data() + static_cast<std::size_t>(ids[p]) * kDim;
            const double to_a = test::textbook_value(metric, row, ra, kDim);
            const double to_b = test::textbook_value(metric, row, rb, kDim);
            if (std::fabs(to_a - to_b) < 1e-4 * (1.0 + std::fabs(to_a))) continue;  // too close to call in float
            EXPECT_EQ(side[p], to_a > to_b ? 1 : 0) << "split " << a << "/" << b << " row " << ids[p];
            ++decided;
        }
    }
    EXPECT_GT(decided, 4 * ids.size() * 9 / 10);
}

INSTANTIATE_TEST_SUITE_P(Metrics, NnDescentMetric, ::testing::ValuesIn(kSelfGraphMetrics),
                         [](const auto& info) { return std::string(metric_name(info.param)); });

}  // namespace
}  // namespace trelk
