// The exact search under every metric against a textbook double-precision
// reference: it must list a float64 search's neighbours (ties within one
// float rounding aside) with their values narrowed once, also for close
// pairs far from the origin, where a score formed from norms and dot
// products cancels, and for rows without a direction; and it must give the
// same bits for every thread count.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/block_csr.h"
#include "core/metric.h"
#include "exact/brute_force_knn.h"
#include "graph_test_helpers.h"
#include "metric_reference.h"

namespace {

using trelk::Block_CSR;
using trelk::KnnGraph;
using trelk::Metric;

using Dense = std::vector<std::vector<float>>;

// Compressed rows built from a dense table: row r occupies entries row_ptr[r] up to row_ptr[r + 1]
// of values and col_idx. The leading 0 makes that hold for row 0 too. Rows {0, 2}, {0, 0}, {3, 0}
// give values {2, 3}, col_idx {1, 0} and row_ptr {0, 1, 1, 2}.
struct Csr {
    std::size_t n_cols = 0;
    std::vector<float> values;
    std::vector<int32_t> col_idx;
    std::vector<int32_t> row_ptr{0};

    explicit Csr(const Dense& rows) : n_cols(rows.empty() ? 0 : rows[0].size()) {
        for (const auto& row : rows) {
            for (std::size_t c = 0; c < row.size(); ++c) {
                // Zeros are never stored, and since -0.0f compares equal to 0.0f a negative zero
                // is dropped too.
                if (row[c] != 0.0f) {
                    col_idx.push_back(static_cast<int32_t>(c));
                    values.push_back(row[c]);
                }
            }
            row_ptr.push_back(static_cast<int32_t>(values.size()));
        }
    }

    Block_CSR<float> matrix() const {
        return Block_CSR<float>::from_raw(row_ptr.size() - 1, n_cols, std::span<const float>(values),
                                          std::span<const int32_t>(col_idx), std::span<const int32_t>(row_ptr));
    }
};

double reference_value(Metric metric, const std::vector<float>& a, const std::vector<float>& b) {
    return trelk::test::textbook_value(metric, a.data(), b.data(), a.size());
}

// Sparse rows with signed values and some all-zero rows; `coarse` values
// make many exact ties.
Dense sparse_rows(std::size_t n, std::size_t d, double density, bool coarse, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<float> value(-1.0f, 3.0f);
    Dense rows(n, std::vector<float>(d, 0.0f));
    for (std::size_t r = 0; r < n; ++r) {
        // Rows 4, 13, 22 and so on stay zero; rows_without_direction and the zero-similarity test
        // count on these positions.
        if (r % 9 == 4) continue;
        for (float& x : rows[r]) {
            if (unit(rng) < density) x = coarse ? float(1 + rng() % 2) : value(rng);
        }
    }
    return rows;
}

// Rows 1000 + N(0, 1) of one base, each moved by 1e-2 N(0, 1): their squared
// norms are ~1e6 d while they differ by ~1e-4 d.
Dense close_rows(std::size_t n, std::size_t d, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> base(d);
    for (double& x : base) x = 1000.0 + normal(rng);
    Dense rows(n, std::vector<float>(d));
    for (auto& row : rows) {
        // Floats near 1000 are about 6e-5 apart, so noise of 1e-2 survives the narrowing.
        for (std::size_t c = 0; c < d; ++c) row[c] = static_cast<float>(base[c] + 1e-2 * normal(rng));
    }
    return rows;
}

// Zero, constant and ordinary rows side by side.
Dense rows_without_direction() {
    Dense rows = sparse_rows(30, 6, 0.5, false, 11);
    // Row 0 joins the zero rows 4, 13 and 22 left by sparse_rows. Rows 7, 8 and 20 have no
    // variance, so they lack a direction for correlation but keep one for cosine.
    rows[0].assign(6, 0.0f);
    rows[7].assign(6, 2.0f);
    rows[8].assign(6, -0.5f);
    rows[20].assign(6, 2.0f);
    return rows;
}

// Judges each listed neighbour by its reference value rather than its id, so tied rows may come in
// either order or replace each other at the cut-off. Larger values mean nearer for every metric
// here. Needs k >= 1 and at least two rows, since filled - 1 would wrap otherwise.
void expect_reference_neighbours(const KnnGraph& graph, const Dense& rows, Metric metric, std::size_t k) {
    const std::size_t n = rows.size();
    const bool cosine = metric == Metric::cosine;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> truth(n);
        for (std::size_t j = 0; j < n; ++j) truth[j] = reference_value(metric, rows[i], rows[j]);
        std::vector<double> others;
        for (std::size_t j = 0; j < n; ++j) {
            if (j != i) others.push_back(truth[j]);
        }
        std::sort(others.begin(), others.end(), std::greater<>());
        // A row is not its own neighbour, so at most n - 1 slots are filled: 12 rows with k = 15
        // fill 11, kth is others[10], and slots 11 to 14 must hold -1.
        const std::size_t filled = std::min(k, n - 1);
        const double kth = others[filled - 1];
        SCOPED_TRACE(::testing::Message() << trelk::metric_name(metric) << " row " << i);
        std::vector<int32_t> seen;
        for (std::size_t s = 0; s < k; ++s) {
            const int32_t id = graph.neighbours[i * k + s];
            const float value = graph.similarities[i * k + s];
            if (s >= filled) {
                EXPECT_EQ(id, -1);
                continue;
            }
            // Fatal, because id indexes truth below; a failure leaves this helper only, and the
            // caller goes on to its next dataset.
            ASSERT_TRUE(id >= 0 && static_cast<std::size_t>(id) < n && static_cast<std::size_t>(id) != i) << id;
            seen.push_back(id);
            const double expected = truth[static_cast<std::size_t>(id)];
            // One narrowing to float, give or take the last bit of two sums;
            // cosine keeps its float dot products, off by a few roundings of 1.
            const auto tolerance = [&](double v) { return cosine ? 1e-6 : 2.5e-7 * std::fabs(v) + 1e-30; };
            EXPECT_NEAR(value, expected, tolerance(expected)) << "slot " << s;
            EXPECT_GE(expected, kth - tolerance(kth)) << "slot " << s << " id " << id;
            if (s > 0) EXPECT_LE(value, graph.similarities[i * k + s - 1]);
        }
        // A list repeating the best row would pass the value checks above, so duplicates are
        // looked for separately; adjacent_find needs equal ids side by side, hence the sort.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    }
}

struct Data {
    std::string name;
    Dense rows;
    std::size_t k;
};

// Seeds are fixed, so both parameterised tests see identical rows. With k = 29 for 30 rows, the
// directionless set has to rank every other row, not just the best few.
std::vector<Data> datasets() {
    return {{"sparse", sparse_rows(70, 60, 0.2, false, 1), 6},
            {"coarse ties", sparse_rows(50, 40, 0.3, true, 2), 5},
            {"dense close pairs", close_rows(45, 30, 3), 7},
            {"rows without direction", rows_without_direction(), 29},
            {"k past the row count", sparse_rows(12, 10, 0.6, false, 4), 15}};
}

class ExactMetric : public ::testing::TestWithParam<Metric> {};

TEST_P(ExactMetric, ListsTheFloat64ReferenceNeighbours) {
    const Metric metric = GetParam();
    for (const Data& data : datasets()) {
        SCOPED_TRACE(data.name);
        const Csr csr(data.rows);
        const KnnGraph graph = trelk::brute_force_knn(csr.matrix(), data.k, metric);
        EXPECT_EQ(graph.metric, metric);
        expect_reference_neighbours(graph, data.rows, metric, data.k);
    }
}

TEST_P(ExactMetric, SameBitsForEveryThreadCount) {
    const Metric metric = GetParam();
    // The thread count outlives this test, so it is saved here and put back at the end; the checks
    // in between are non-fatal and cannot skip that.
    const int before = omp_get_max_threads();
    for (const Data& data : datasets()) {
        SCOPED_TRACE(data.name);
        const Csr csr(data.rows);
        omp_set_num_threads(1);
        const KnnGraph one = trelk::brute_force_knn(csr.matrix(), data.k, metric);
        for (int threads : {2, 3, 5}) {
            omp_set_num_threads(threads);
            const KnnGraph many = trelk::brute_force_knn(csr.matrix(), data.k, metric);
            EXPECT_EQ(many.neighbours, one.neighbours) << threads << " threads";
            // Bit patterns are compared because == treats 0.0f and -0.0f as equal and a NaN as
            // unequal to itself.
            EXPECT_EQ(trelk::test::bit_patterns(many.similarities), trelk::test::bit_patterns(one.similarities))
                << threads << " threads";
        }
    }
    omp_set_num_threads(before);
}

TEST(ExactMetricRows, RowsWithoutDirectionAreAtSimilarityZeroFromEveryRow) {
    const Dense rows = rows_without_direction();
    const Csr csr(rows);
    for (const auto& [metric, blank] :
         {std::pair{Metric::cosine, std::vector<std::size_t>{0, 4, 13, 22}},
          std::pair{Metric::correlation, std::vector<std::size_t>{0, 4, 7, 8, 13, 20, 22}}}) {
        // k = 29 is one less than the row count, so each list holds all the other rows, and a
        // blank row must score exactly 0 against each, other blank rows included.
        const KnnGraph graph = trelk::brute_force_knn(csr.matrix(), rows.size() - 1, metric);
        for (std::size_t row : blank) {
            for (std::size_t s = 0; s + 1 < rows.size(); ++s) {
                EXPECT_EQ(graph.similarities[row * (rows.size() - 1) + s], 0.0f)
                    << trelk::metric_name(metric) << " row " << row;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Metrics, ExactMetric, ::testing::ValuesIn(trelk::kMetrics),
                         [](const auto& info) { return std::string(trelk::metric_name(info.param)); });

}  // namespace
