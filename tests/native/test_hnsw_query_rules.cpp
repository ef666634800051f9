/*
 * Checks the HNSW query settings at their edge values, races reader threads against batched
 * insertions into one shared index, and samples the level draw. The settings tests work on plain
 * numbers and need no graph. The race shares the read-only rows, the index and two atomics:
 * readers loop until the inserting thread sets done, and the totals are checked once they have
 * been joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "hnsw/hnsw_index.h"
#include "hnsw/trelk_cosine_space.h"

namespace {

using trelk::detail::query_breadth;
using trelk::detail::query_fetch;

// A stored breadth of 0 selects the default; any other is raised to k + 1 if smaller, so 16 with k
// = 50 gives 51. Doubling k saturates: in the last case 2k would wrap to 0, yet the maximum is
// expected.
TEST(HnswQueryRules, BreadthIsStoredOrMaxOf2kAnd64AndAboveK) {
    EXPECT_EQ(query_breadth(0, 10), 64u);
    EXPECT_EQ(query_breadth(0, 50), 100u);
    EXPECT_EQ(query_breadth(16, 50), 51u);
    EXPECT_EQ(query_breadth(500, 50), 500u);
    EXPECT_EQ(query_breadth(0, static_cast<std::size_t>(-1)), static_cast<std::size_t>(-1));
    EXPECT_EQ(query_breadth(0, static_cast<std::size_t>(-1) / 2 + 1), static_cast<std::size_t>(-1));
}

// One extra result is fetched when the query is itself an element, but never more than there are
// elements: 10 of 100 becomes 11, 100 of 100 stays 100.
TEST(HnswQueryRules, FetchLeavesRoomForTheQuerysOwnElement) {
    EXPECT_EQ(query_fetch(10, 100, false), 10u);
    EXPECT_EQ(query_fetch(10, 100, true), 11u);
    EXPECT_EQ(query_fetch(100, 100, true), 100u);
    EXPECT_EQ(query_fetch(500, 100, true), 100u);
}

std::vector<float> random_rows(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal;
    std::vector<float> rows(n * dim);
    for (float& v : rows) v = normal(gen);
    return rows;
}

// Queries race insertions, including the very first one and those that
// raise the top level; every answer must stay well-formed.
TEST(HnswConcurrency, QueriesDuringInsertionStayWellFormed) {
    constexpr std::size_t kDim = 8, kRows = 3000, kBatch = 100, k = 5;
    const std::vector<float> rows = random_rows(kRows, kDim, 7);
    trelk::HnswParams params;
    params.M = 4;  // many levels, so the top level moves often
    params.ef_construction = 20;
    trelk::HnswIndex index(kDim, kRows, params);

    std::atomic<bool> done{false};
    std::atomic<std::size_t> malformed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&, t] {
            std::size_t q = static_cast<std::size_t>(t);
            while (!done.load()) {
                const trelk::KnnGraph g =
                    index.query_dense(rows.data() + (q % kRows) * kDim, 1, k, 1, trelk::HnswIndex::kNoSelf);
                const std::size_t seen = index.size();
                for (std::size_t s = 0; s < k; ++s) {
                    const int32_t id = g.neighbours[s];
                    // An unfilled slot is id -1 with similarity exactly 0, as when a query runs
                    // before k rows exist.
                    const bool ok = id == -1 ? g.similarities[s] == 0.0f
                                             : id >= 0 && static_cast<std::size_t>(id) < std::max(seen, kRows) &&
                                                   std::isfinite(g.similarities[s]);
                    if (!ok) malformed++;
                }
                q += 7;
            }
        });
    }
    for (std::size_t start = 0; start < kRows; start += kBatch) index.add_dense(rows.data() + start * kDim, kBatch, 2);
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(malformed.load(), 0u);
    EXPECT_EQ(index.size(), kRows);
}

TEST(HnswLevels, DrawFollowsTheGeometricLaw) {
    // P(level >= 1) = 1/M for the draw trunc(-ln(u) / ln(M)).
    auto space = trelk::make_cosine_space(2, true);
    trelk::detail::TrelkHnswGraph graph(space.get(), 1, 4, 10, 100);
    int above = 0;
    constexpr int kDraws = 40000;
    for (int i = 0; i < kDraws; ++i) above += graph.draw_level() >= 1;
    // The standard error of the share over 40000 draws is about 0.0022, so 0.01 leaves more than
    // four of them.
    EXPECT_NEAR(static_cast<double>(above) / kDraws, 0.25, 0.01);
}

}  // namespace
