#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "core/block_csr.h"
#include "graph/recall_estimate.h"
#include "graph/recall_judge.h"

namespace trelk {
namespace {

TEST(RecallSample, DrawsDistinctRowsFromTheSeedAlone) {
    const std::vector<std::size_t> rows = recall_sample_rows(100000, 7);
    ASSERT_EQ(rows.size(), kRecallSampleRows);
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
    EXPECT_EQ(std::set<std::size_t>(rows.begin(), rows.end()).size(), rows.size());
    EXPECT_LT(rows.back(), 100000u);
    EXPECT_EQ(recall_sample_rows(100000, 7), rows);
    EXPECT_NE(recall_sample_rows(100000, 8), rows);
    // Spread over the rows, not bunched at one end.
    EXPECT_LT(rows.front(), 5000u);
    EXPECT_GT(rows.back(), 95000u);
    std::vector<std::size_t> all(kRecallSampleRows);
    std::iota(all.begin(), all.end(), std::size_t{0});
    EXPECT_EQ(recall_sample_rows(kRecallSampleRows, 3), all);
}

TEST(RecallSample, MoreRowsAreDistinctNewAndUniformOverTheRest) {
    const std::vector<std::size_t> have = recall_sample_rows(100000, 7);
    const std::vector<std::size_t> more = recall_more_rows(100000, 7, have, 768);
    ASSERT_EQ(more.size(), 768u);
    EXPECT_TRUE(std::is_sorted(more.begin(), more.end()));
    std::set<std::size_t> all(have.begin(), have.end());
    all.insert(more.begin(), more.end());
    EXPECT_EQ(all.size(), have.size() + more.size());
    EXPECT_LT(more.back(), 100000u);
    EXPECT_EQ(recall_more_rows(100000, 7, have, 768), more);
    // Spread: about a tenth of the draw in each tenth of the rows.
    for (std::size_t tenth = 0; tenth < 10; ++tenth) {
        const auto in = std::count_if(more.begin(), more.end(), [&](std::size_t r) { return r / 10000 == tenth; });
        EXPECT_GT(in, 40) << tenth;
        EXPECT_LT(in, 120) << tenth;
    }
    // Fewer rows left than asked for: all of them.
    std::vector<std::size_t> left = recall_more_rows(300, 7, recall_sample_rows(300, 7), 768);
    EXPECT_EQ(left.size(), 300u - kRecallSampleRows);
    std::set<std::size_t> whole(left.begin(), left.end());
    for (const std::size_t r : recall_sample_rows(300, 7)) whole.insert(r);
    EXPECT_EQ(whole.size(), 300u);
}

// A judge over references that record how they were made, and estimates
// whose interval narrows with the square root of the rows sampled.
struct JudgeFixture {
    std::vector<std::pair<std::size_t, bool>> made;  // (rows, counted progress)
    RecallJudge judge(double target) {
        return RecallJudge(100000, 100000, 3, target, [this](std::vector<std::size_t> rows, bool counts) {
            made.emplace_back(rows.size(), counts);
            RecallReference reference;
            reference.n = 100000;
            reference.expected = 10;
            reference.rows = std::move(rows);
            reference.kth.assign(reference.rows.size(), 0.0);
            return reference;
        });
    }
    static auto recall_of(double estimate) {
        return [estimate](const RecallReference& reference) {
            const double half = 0.02 * std::sqrt(256.0 / static_cast<double>(reference.rows.size()));
            return RecallEstimate{estimate, estimate - half, estimate + half};
        };
    }
};

TEST(RecallJudge, GrowsTheSampleOnceWhenTheIntervalStraddlesTheTarget) {
    JudgeFixture f;
    RecallJudge judge = f.judge(0.97);
    // 0.985 +- 0.02 on 256 rows could be either side; +- 0.01 on 1,024 is above.
    EXPECT_TRUE(judge.meets(JudgeFixture::recall_of(0.985)));
    ASSERT_EQ(f.made.size(), 2u);
    EXPECT_EQ(f.made[0], std::make_pair(kRecallSampleRows, true));
    EXPECT_EQ(f.made[1], std::make_pair((kRecallSampleGrowth - 1) * kRecallSampleRows, false));
    EXPECT_NEAR(judge.estimate().low, 0.975, 1e-12);
    // Grown once only: a later graph that straddles is judged on the same rows.
    EXPECT_FALSE(judge.meets(JudgeFixture::recall_of(0.975)));
    EXPECT_EQ(f.made.size(), 2u);
    KnnGraph graph;
    judge.record(graph);
    EXPECT_EQ(graph.recall_estimate, 0.975);
    EXPECT_EQ(graph.recall_target, 0.97);
}

TEST(RecallJudge, KeepsTheFirstSampleWhenItAlreadyDecides) {
    for (const double estimate : {0.90, 0.995}) {
        JudgeFixture f;
        RecallJudge judge = f.judge(0.97);
        EXPECT_EQ(judge.meets(JudgeFixture::recall_of(estimate)), estimate > 0.97);
        EXPECT_EQ(f.made.size(), 1u) << estimate;
    }
}

TEST(RecallSummary, IntervalIsOverRowsAndVanishesForEveryRow) {
    // Half the rows found everything, half nothing: far wider than 0.5 +- a
    // binomial over 10 x 200 slots would make it.
    std::vector<std::size_t> hits(200, 10);
    std::fill(hits.begin(), hits.begin() + 100, 0);
    const RecallEstimate split = summarise_recall(hits, 10, 1000000);
    EXPECT_DOUBLE_EQ(split.estimate, 0.5);
    EXPECT_NEAR(split.high - split.low, 2 * 1.96 * 0.5 / std::sqrt(199.0) * std::sqrt(199.0 / 200.0), 1e-3);
    const RecallEstimate whole = summarise_recall(hits, 10, 200);
    EXPECT_EQ(whole.low, whole.estimate);
    EXPECT_EQ(whole.high, whole.estimate);
    // Every row agreeing still leaves room below a perfect sample.
    const RecallEstimate perfect = summarise_recall(std::vector<std::size_t>(200, 10), 10, 1000000);
    EXPECT_EQ(perfect.estimate, 1.0);
    EXPECT_LT(perfect.low, 1.0);
    EXPECT_GT(perfect.low, 0.99);
}

// Rows in pairs of duplicates, so that ties decide which neighbours count.
std::vector<float> paired_rows(std::size_t n, std::size_t dim) {
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    std::vector<float> data(n * dim);
    for (std::size_t i = 0; i < n; i += 2) {
        for (std::size_t c = 0; c < dim; ++c) data[i * dim + c] = normal(rng);
        if (i + 1 < n)
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(i * dim), dim,
                        data.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
    }
    return data;
}

// The graph from a double-precision search, ties broken by the larger id, so
// that its ids differ from a lowest-id search while its neighbours are as close.
KnnGraph exact_graph(const std::vector<float>& data, std::size_t n, std::size_t dim, std::size_t k) {
    KnnGraph graph = make_empty_graph(n, k);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::pair<double, std::size_t>> sims;
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            double dot = 0, a = 0, b = 0;
            for (std::size_t c = 0; c < dim; ++c) {
                dot += double(data[i * dim + c]) * data[j * dim + c];
                a += double(data[i * dim + c]) * data[i * dim + c];
                b += double(data[j * dim + c]) * data[j * dim + c];
            }
            sims.emplace_back(dot / std::sqrt(a * b), j);
        }
        std::sort(sims.begin(), sims.end(), std::greater<>());
        for (std::size_t s = 0; s < k; ++s) graph.neighbours[i * k + s] = static_cast<int32_t>(sims[s].second);
    }
    return graph;
}

TEST(RecallEstimateOfGraphs, ExactGraphScoresOneAndGapsCountAsMisses) {
    const std::size_t n = 600, dim = 12, k = 5;
    std::vector<float> data = paired_rows(n, dim);
    KnnGraph graph = exact_graph(data, n, dim, k);
    std::vector<float> values;
    std::vector<index_type> columns, starts{0};
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < dim; ++c) {
            values.push_back(data[i * dim + c]);
            columns.push_back(static_cast<index_type>(c));
        }
        starts.push_back(static_cast<index_type>(values.size()));
    }
    const auto matrix = Block_CSR<float>::from_raw(n, dim, values, columns, starts);
    const RecallReference dense = dense_recall_reference(data.data(), n, dim, k, 1, 2);
    const RecallReference sparse = csr_recall_reference(matrix, k, 1, 2);
    ASSERT_EQ(dense.rows, sparse.rows);
    for (std::size_t t = 0; t < dense.kth.size(); ++t) EXPECT_NEAR(dense.kth[t], sparse.kth[t], 1e-12);
    EXPECT_EQ(dense_graph_recall(data.data(), dim, dense, graph, 2).estimate, 1.0);
    EXPECT_EQ(csr_graph_recall(matrix, sparse, graph, 2).estimate, 1.0);
    // The last two slots of every row emptied: 3 of 5 found everywhere.
    for (std::size_t i = 0; i < n; ++i) {
        graph.neighbours[i * k + 3] = graph.neighbours[i * k + 4] = -1;
    }
    const RecallEstimate gaps = dense_graph_recall(data.data(), dim, dense, graph, 1);
    EXPECT_NEAR(gaps.estimate, 0.6, 1e-12);
    EXPECT_NEAR(csr_graph_recall(matrix, sparse, graph, 1).estimate, 0.6, 1e-12);
    EXPECT_LE(gaps.low, 0.6);
    EXPECT_GE(gaps.high, 0.6);
}

TEST(RecallReference, KthValuesHoldForRowsFarFromTheOrigin) {
    // The float screen centres the rows: rows shifted far from the origin
    // must lose no neighbour to it (each k-th value is the brute-force one).
    const std::size_t n = 3000, dim = 12, k = 10;
    std::mt19937 rng(9);
    std::normal_distribution<float> normal;
    std::vector<float> data(n * dim);
    for (float& v : data) v = 1000.0f + normal(rng);
    for (const Metric metric : {Metric::euclidean, Metric::sqeuclidean, Metric::correlation}) {
        const RecallReference reference = dense_recall_reference(data.data(), n, dim, k, 3, 2, metric);
        for (std::size_t t = 0; t < reference.rows.size(); t += 37) {
            const std::size_t i = reference.rows[t];
            std::vector<double> values;
            for (std::size_t j = 0; j < n; ++j) {
                if (j != i) values.push_back(exact_value(metric, &data[i * dim], &data[j * dim], dim));
            }
            std::nth_element(values.begin(), values.begin() + (k - 1), values.end(), std::greater<>());
            EXPECT_EQ(reference.kth[t], values[k - 1]) << metric_name(metric) << " row " << i;
        }
    }
}

}  // namespace
}  // namespace trelk
