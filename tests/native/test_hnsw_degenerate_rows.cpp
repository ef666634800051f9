// Rows the graph must not be wrecked by: subnormal magnitudes (normalised in
// double), all-zero rows and exact copies (kept out of the links). The graph
// must still look valid to the loader, and answer the same after a reload.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <random>
#include <map>
#include <string>
#include <vector>

#include "hnsw/row_normalise.h"
#include "hnsw/trelk_cosine_space.h"
#include "hnsw/trelk_hnsw_graph.h"
#include "persist/graph_body_check.h"

namespace {

using trelk::detail::TrelkHnswGraph;
using trelk::detail::UnitScale;

double norm_of(const std::vector<float>& v) {
    double s = 0.0;
    for (float x : v) s += static_cast<double>(x) * x;
    return std::sqrt(s);
}

std::vector<float> normalised(const std::vector<float>& row) {
    std::vector<float> out(row.size());
    trelk::detail::normalise_dense_row(row.data(), row.size(), 0, out.data());
    return out;
}

// Ordinary rows keep the float scale and float multiplication bit for bit;
// rows whose inverse norm is no normal float become unit vectors all the same.
TEST(UnitScale, OrdinaryRowsKeepTheFloatScaleAndExtremeRowsBecomeUnit) {
    std::mt19937 gen(3);
    std::normal_distribution<float> normal;
    std::vector<float> row(37);
    for (float& v : row) v = normal(gen);
    const double sum = norm_of(row) * norm_of(row);
    const float scale = static_cast<float>(1.0 / std::sqrt(sum));
    const UnitScale unit(sum);
    for (float v : row) EXPECT_EQ(std::bit_cast<uint32_t>(unit(v)), std::bit_cast<uint32_t>(v * scale));

    for (float magnitude : {1e-40f, 1e-44f, 2e-38f, 3e38f, 1e-45f}) {
        std::vector<float> extreme(row.size());
        for (std::size_t j = 0; j < row.size(); ++j) extreme[j] = row[j] / 3.0f * magnitude;
        if (magnitude < 1e-40f) extreme.assign(row.size(), magnitude);  // every value representable
        const std::vector<float> out = normalised(extreme);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x); })) << magnitude;
        EXPECT_NEAR(norm_of(out), 1.0, 1e-6) << magnitude;
    }
    const std::vector<float> zero = normalised(std::vector<float>(5, 0.0f));
    EXPECT_TRUE(std::all_of(zero.begin(), zero.end(), [](float x) { return x == 0.0f; }));
}

constexpr std::size_t kDim = 12;

struct Rows {
    std::vector<std::vector<float>> unit;  // normalised, as the graph sees them
    std::vector<char> zero, copied;        // per label; copied: one of a group of copies
};

// 150 distinct rows, 120 zero rows and 120 copies of four of the distinct
// rows, shuffled.
Rows mixed_rows() {
    std::mt19937 gen(9);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> distinct(150, std::vector<float>(kDim));
    for (auto& r : distinct) {
        for (float& v : r) v = normal(gen);
        r = normalised(r);
    }
    Rows rows;
    for (std::size_t i = 0; i < 150; ++i) rows.unit.push_back(distinct[i]);
    for (std::size_t i = 0; i < 120; ++i) rows.unit.emplace_back(kDim, 0.0f);
    for (std::size_t i = 0; i < 120; ++i) rows.unit.push_back(distinct[i % 4]);
    std::vector<std::size_t> order(rows.unit.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), gen);
    Rows shuffled;
    for (std::size_t i : order) {
        shuffled.unit.push_back(rows.unit[i]);
        shuffled.zero.push_back(i >= 150 && i < 270);
        shuffled.copied.push_back(i < 4 || i >= 270);
    }
    return shuffled;
}

void insert_all(TrelkHnswGraph& g, const Rows& rows, int threads) {
    const auto n = static_cast<long long>(rows.unit.size());
#pragma omp parallel for num_threads(threads) schedule(dynamic, 7)
    for (long long i = 0; i < n; ++i) g.add_point(rows.unit[i].data(), static_cast<hnswlib::labeltype>(i));
}

std::vector<std::pair<float, hnswlib::labeltype>> answer(TrelkHnswGraph& g, const float* q, std::size_t fetch) {
    auto heap = g.search(q, fetch, 64);
    std::vector<std::pair<float, hnswlib::labeltype>> out;
    for (; !heap.empty(); heap.pop()) out.push_back(heap.top());
    std::reverse(out.begin(), out.end());
    return out;
}

class DegenerateRows : public ::testing::TestWithParam<int> {};

TEST_P(DegenerateRows, StayOutOfTheLinksAndAreStillAnswered) {
    const Rows rows = mixed_rows();
    const std::size_t n = rows.unit.size();
    trelk::detail::TrelkCosineSpace space(kDim);
    TrelkHnswGraph g(&space, n, 8, 60, 100);
    insert_all(g, rows, GetParam());
    ASSERT_NO_THROW(trelk::check_loaded_graph(g, "in memory"));

    // Zero rows have no links; of each group of copies exactly one (the one
    // inserted first, which with several threads need not be the lowest
    // label) has links or is the entry point. Nothing links to the others.
    std::vector<char> kept_out(n);
    std::map<std::vector<float>, int> linked_per_group;
    for (std::size_t id = 0; id < n; ++id) {
        const auto tid = static_cast<hnswlib::tableint>(id);
        const auto label = g.getExternalLabel(tid);
        const bool linked = g.getListCount(g.get_linklist0(tid)) != 0 || tid == g.enterpoint_node_;
        if (rows.zero[label]) {
            EXPECT_FALSE(linked) << "zero row " << label;
            kept_out[id] = 1;
        } else if (rows.copied[label]) {
            linked_per_group[rows.unit[label]] += linked;
            kept_out[id] = !linked;
        }
        if (kept_out[id]) EXPECT_EQ(g.element_levels_[id], 0) << "element " << id;
    }
    ASSERT_EQ(linked_per_group.size(), 4u);
    for (const auto& [vector, linked] : linked_per_group) EXPECT_EQ(linked, 1);
    for (std::size_t id = 0; id < n; ++id) {
        const auto tid = static_cast<hnswlib::tableint>(id);
        for (int level = 0; level <= g.element_levels_[id]; ++level) {
            auto* list = g.get_linklist_at_level(tid, level);
            const auto* links = reinterpret_cast<const hnswlib::tableint*>(list + 1);
            for (std::size_t j = 0; j < g.getListCount(list); ++j) {
                EXPECT_FALSE(kept_out[links[j]]) << id << " links to " << links[j];
            }
        }
    }

    // A copy's query finds every copy at distance 0 (lowest labels first
    // among equals); a query opposed to a row finds the zero rows at
    // distance 1 before anything at a larger distance.
    const std::size_t copied = std::find(rows.copied.begin(), rows.copied.end(), 1) - rows.copied.begin();
    const auto same = answer(g, rows.unit[copied].data(), 5);
    ASSERT_EQ(same.size(), 5u);
    for (const auto& [d, label] : same) EXPECT_EQ(rows.unit[label], rows.unit[copied]);
    std::vector<float> opposed(kDim, -1.0f);
    const auto far = answer(g, opposed.data(), n);
    ASSERT_EQ(far.size(), n);
    std::size_t zeros_seen = 0;
    for (std::size_t r = 0; r < n; ++r) {
        if (rows.zero[far[r].second]) {
            EXPECT_EQ(far[r].first, 1.0f);
            ++zeros_seen;
        } else if (far[r].first < 1.0f) {
            EXPECT_EQ(zeros_seen, 0u) << "rank " << r;
        } else {
            EXPECT_EQ(zeros_seen, 120u) << "rank " << r;
        }
    }

    // Reloaded, the graph answers the same.
    const std::string path = ::testing::TempDir() + "degenerate_rows_" + std::to_string(GetParam()) + ".bin";
    g.saveIndex(path);
    TrelkHnswGraph loaded(&space, path, n);
    std::remove(path.c_str());
    for (std::size_t i = 0; i < n; i += 9) {
        EXPECT_EQ(answer(loaded, rows.unit[i].data(), 7), answer(g, rows.unit[i].data(), 7)) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, DegenerateRows, ::testing::Values(1, 2));

// A graph of zero rows alone still has the entry point the loader requires;
// the first other row takes it over and later rows link to it only.
TEST(DegenerateRowsGraph, ZeroRowsAloneThenOrdinaryRows) {
    trelk::detail::TrelkCosineSpace space(kDim);
    TrelkHnswGraph g(&space, 10, 8, 60, 100);
    const std::vector<float> zero(kDim, 0.0f);
    for (hnswlib::labeltype l = 0; l < 4; ++l) g.add_point(zero.data(), l);
    ASSERT_NO_THROW(trelk::check_loaded_graph(g, "in memory"));
    EXPECT_EQ(answer(g, zero.data(), 3),
              (std::vector<std::pair<float, hnswlib::labeltype>>{{1.0f, 0}, {1.0f, 1}, {1.0f, 2}}));
    std::vector<float> a(kDim, 0.0f), b(kDim, 0.0f);
    a[0] = 1.0f;
    b[1] = 1.0f;
    g.add_point(a.data(), 4);
    g.add_point(b.data(), 5);
    ASSERT_NO_THROW(trelk::check_loaded_graph(g, "in memory"));
    EXPECT_EQ(g.getExternalLabel(g.enterpoint_node_) >= 4, true);
    const auto found = answer(g, a.data(), 6);
    ASSERT_EQ(found.size(), 6u);
    EXPECT_EQ(found[0].second, 4u);
    EXPECT_EQ(found[1], (std::pair<float, hnswlib::labeltype>{1.0f, 0}));
    EXPECT_EQ(found[5].second, 5u);
}

}  // namespace

namespace {

// A loaded graph finds its copies again only when something is inserted:
// copies of loaded rows must then still become aliases of them.
TEST(DegenerateRowsGraph, CopiesOfLoadedRowsBecomeAliases) {
    std::mt19937 gen(5);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> rows(60, std::vector<float>(kDim));
    for (auto& r : rows) {
        for (float& v : r) v = normal(gen);
        r = normalised(r);
    }
    trelk::detail::TrelkCosineSpace space(kDim);
    TrelkHnswGraph g(&space, rows.size(), 8, 60, 100);
    for (std::size_t i = 0; i < rows.size(); ++i) g.add_point(rows[i].data(), i);
    const std::string path = ::testing::TempDir() + "copies_of_loaded_rows.bin";
    g.saveIndex(path);
    TrelkHnswGraph loaded(&space, path, rows.size() + 3);
    std::remove(path.c_str());

    loaded.add_point(rows[5].data(), 60);
    loaded.add_point(rows[17].data(), 61);
    loaded.add_point(rows[5].data(), 62);
    ASSERT_NO_THROW(trelk::check_loaded_graph(loaded, "in memory"));
    for (hnswlib::labeltype label = 60; label < 63; ++label) {
        const hnswlib::tableint id = loaded.label_lookup_.at(label);
        EXPECT_EQ(loaded.getListCount(loaded.get_linklist0(id)), 0u) << label;
        EXPECT_EQ(loaded.element_levels_[id], 0) << label;
    }
    const auto five = answer(loaded, rows[5].data(), 3);
    ASSERT_EQ(five.size(), 3u);
    EXPECT_EQ(five[0].second, 5u);
    EXPECT_EQ(five[1], (std::pair<float, hnswlib::labeltype>{five[0].first, 60}));
    EXPECT_EQ(five[2], (std::pair<float, hnswlib::labeltype>{five[0].first, 62}));
    const auto seventeen = answer(loaded, rows[17].data(), 2);
    ASSERT_EQ(seventeen.size(), 2u);
    EXPECT_EQ(seventeen[0].second, 17u);
    EXPECT_EQ(seventeen[1], (std::pair<float, hnswlib::labeltype>{seventeen[0].first, 61}));
}

}  // namespace
