#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/aligned_allocator.h"
#include "graph_test_helpers.h"
#include "metric_reference.h"
#include "graph/build_dense_knn_graph.h"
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

// Rows checked against the textbook search: the special rows 0-9, then every tenth.
std::vector<std::size_t> checked_rows() {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < kRows; i += (i < 10 ? 1 : 10)) rows.push_back(i);
    return rows;
}

// Row i's textbook value with every row, and the k-th best among the other
// rows; computed once per metric and row.
const std::pair<std::vector<double>, double>& truth_of(Metric metric, std::size_t i) {
    static std::map<std::pair<Metric, std::size_t>, std::pair<std::vector<double>, double>> known;
    auto [at, fresh] = known.try_emplace({metric, i});
    if (fresh) {
        const float* x = embedding().data();
        std::vector<double>& truth = at->second.first;
        std::vector<double> others;
        truth.resize(kRows);
        for (std::size_t j = 0; j < kRows; ++j) {
            truth[j] = test::textbook_value(metric, x + i * kDim, x + j * kDim, kDim);
            if (j != i) others.push_back(truth[j]);
        }
        std::nth_element(others.begin(), others.begin() + (kK - 1), others.end(), std::greater<>());
        at->second.second = others[kK - 1];
    }
    return at->second;
}

double recall_of(const KnnGraph& graph, Metric metric) {
    std::size_t hits = 0;
    const std::vector<std::size_t> rows = checked_rows();
    for (const std::size_t i : rows) {
        const auto [truth, kth] = truth_of(metric, i);
        for (std::size_t s = 0; s < kK; ++s) {
            const int32_t j = graph.neighbours[i * kK + s];
            hits += j >= 0 && truth[static_cast<std::size_t>(j)] >= kth - 1e-9 * (1.0 + std::fabs(kth));
        }
    }
    return static_cast<double>(hits) / static_cast<double>(rows.size() * kK);
}

class NnDescentMetric : public ::testing::TestWithParam<Metric> {};

TEST_P(NnDescentMetric, ListsTheNearestRowsWithTheirValuesBestFirst) {
    const Metric metric = GetParam();
    const KnnGraph graph = build(metric, 2);
    ASSERT_EQ(graph.metric, metric);
    for (const std::size_t i : checked_rows()) {
        const std::vector<double>& truth = truth_of(metric, i).first;
        for (std::size_t s = 0; s < kK; ++s) {
            const int32_t j = graph.neighbours[i * kK + s];
            ASSERT_GE(j, 0);
            ASSERT_NE(static_cast<std::size_t>(j), i);
            const double want = truth[static_cast<std::size_t>(j)];
            const float got = graph.similarities[i * kK + s];
            EXPECT_NEAR(got, want, 1e-6 * (1.0 + std::fabs(want))) << "row " << i << " slot " << s;
            if (s > 0) {
                const float before = graph.similarities[i * kK + s - 1];
                EXPECT_TRUE(before > got || (before == got && graph.neighbours[i * kK + s - 1] < j))
                    << "row " << i << " slot " << s;
            }
        }
    }
    EXPECT_GE(recall_of(graph, metric), 0.97);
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

// Lists kept at k with two candidates a round, from one tree: they stop
// short of the nearest rows. (Euclidean: the metric with offsets.)
NnDescentParams narrow_lists() {
    NnDescentParams narrow;
    narrow.metric = Metric::euclidean;
    narrow.internal_degree = kK;
    narrow.max_candidates = 2;
    narrow.n_trees = 1;
    return narrow;
}

// Lists kept at k with two candidates a round stop short; widened, they
// descend again from where they stood and find what they had missed, the
// same for every thread count.
TEST(NnDescentWiden, NarrowListsWidenedFindWhatTheyMissedTheSameForEveryThreadCount) {
    NnDescentParams narrow = narrow_lists();
    NnDescentParams wider = narrow;
    wider.internal_degree = 2 * kK;
    wider.max_candidates = kK;
    std::vector<KnnGraph> widened;
    for (const int threads : {1, 3}) {
        narrow.num_threads = threads;
        NnDescentBuild build(embedding().data(), kRows, kDim, kK, narrow);
        if (threads == 1) EXPECT_LT(recall_of(build.graph(), Metric::euclidean), 0.9);
        ASSERT_TRUE(build.can_widen());
        build.widen(wider);
        EXPECT_EQ(build.degree(), 2 * kK);
        widened.push_back(build.graph());
    }
    EXPECT_GE(recall_of(widened[0], Metric::euclidean), 0.97);
    EXPECT_EQ(widened[0].neighbours, widened[1].neighbours);
    EXPECT_EQ(test::bit_patterns(widened[0].similarities), test::bit_patterns(widened[1].similarities));
}

// Lists far short of the target skip the first widening step for the last:
// the build is the first pass widened once, to twice its degree.
TEST(NnDescentToTarget, ListsFarShortOfTheTargetWidenOnceStraightToTheLastStep) {
    NnDescentParams narrow = narrow_lists();
    const KnnGraph built =
        build_dense_knn_graph(embedding().data(), kRows, kDim, kK, "nndescent", HnswParams{}, narrow, 0, 0.97);
    NnDescentBuild direct(embedding().data(), kRows, kDim, kK, narrow);
    EXPECT_LT(recall_of(direct.graph(), Metric::euclidean), 0.9);
    NnDescentParams wider = narrow;
    wider.internal_degree = 2 * kK;
    wider.max_candidates = 4;
    direct.widen(wider);
    EXPECT_EQ(built.neighbours, direct.graph().neighbours);
    EXPECT_GE(*built.recall_estimate, 0.97);
}

// The lists judged row by row are graph()'s rows, also for rows without
// direction, before and after a widening: the recall estimate judges what
// the build would return.
TEST_P(NnDescentMetric, ListedRowsAreTheRowsOfTheGraph) {
    NnDescentParams params;
    params.metric = GetParam();
    params.internal_degree = kK;
    params.max_candidates = 4;
    NnDescentBuild build(embedding().data(), kRows, kDim, kK, params);
    const auto expect_rows_of = [&](const KnnGraph& graph) {
        for (std::size_t i = 0; i < kRows; ++i) {
            const std::vector<int32_t> listed = build.listed(i);
            std::vector<int32_t> row(graph.neighbours.begin() + static_cast<std::ptrdiff_t>(i * kK),
                                     graph.neighbours.begin() + static_cast<std::ptrdiff_t>((i + 1) * kK));
            row.erase(std::remove(row.begin(), row.end(), -1), row.end());
            ASSERT_EQ(listed, row) << "row " << i;
        }
    };
    expect_rows_of(build.graph());
    NnDescentParams wider = params;
    wider.internal_degree = 2 * kK;
    build.widen(wider);
    expect_rows_of(build.graph());
}

}  // namespace
}  // namespace trelk
