/*
 * Checks trelk's metric routines against formulas worked out here in double precision. The
 * parameterised tests draw random rows from fixed seeds and compare three routes to one value with
 * reference_value: the direct one, the score built from a dot product and per-row terms, and the
 * dot product of prepared rows. Values follow a larger-is-better convention, so the distances
 * appear negated. The plain tests pin down the edge cases: implicit zeros, rows without direction,
 * and the lookup of names and codes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/metric.h"

namespace {

using trelk::Metric;

// Textbook definitions in double, written independently of the score form.
double reference_value(Metric metric, const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t d = a.size();
    double dot = 0, na = 0, nb = 0, ma = 0, mb = 0, sq = 0;
    // The means need a pass of their own, because the centred sums below use them from the first
    // column on.
    for (std::size_t j = 0; j < d; ++j) ma += a[j], mb += b[j];
    ma /= d, mb /= d;
    double cd = 0, ca = 0, cb = 0;
    for (std::size_t j = 0; j < d; ++j) {
        // Widening before multiplying makes each product of two floats exact in double; a float
        // product would already be rounded, too coarse for the 1e-12 tolerance.
        dot += double(a[j]) * b[j];
        na += double(a[j]) * a[j];
        nb += double(b[j]) * b[j];
        sq += (double(a[j]) - b[j]) * (double(a[j]) - b[j]);
        cd += (a[j] - ma) * (b[j] - mb);
        ca += (a[j] - ma) * (a[j] - ma);
        cb += (b[j] - mb) * (b[j] - mb);
    }
    // Distances are negated so that larger is better for every metric: (0, 0) against (3, 4) gives
    // -5 for euclidean and -25 for sqeuclidean. A zero row under cosine, or a constant one under
    // correlation, would give 0/0 here, so those cases are tested without this function.
    switch (metric) {
        case Metric::cosine: return dot / std::sqrt(na * nb);
        case Metric::euclidean: return -std::sqrt(sq);
        case Metric::sqeuclidean: return -sq;
        case Metric::correlation: return cd / std::sqrt(ca * cb);
        case Metric::inner_product: return dot;
    }
    return 0;
}

// Takes the generator by reference, so successive calls continue one stream and give different
// rows. The shift moves the mean off zero, which makes centring matter for correlation.
std::vector<float> random_row(std::mt19937& rng, std::size_t d, float shift) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> row(d);
    for (float& x : row) x = normal(rng) + shift;
    return row;
}

class EveryMetric : public ::testing::TestWithParam<Metric> {};

TEST_P(EveryMetric, ScoreFormPreparedRowsAndDirectValueAgreeWithTheDefinition) {
    const Metric metric = GetParam();
    std::mt19937 rng(7);
    const std::size_t d = 37;
    for (int trial = 0; trial < 20; ++trial) {
        const auto a = random_row(rng, d, 0.5f), b = random_row(rng, d, -0.25f);
        const double want = reference_value(metric, a, b);
        // The tolerance is absolute near zero and relative for large values: a want of -100 allows
        // an error of about 1e-10.
        EXPECT_NEAR(trelk::exact_value(metric, a.data(), b.data(), d), want, 1e-12 * (1 + std::fabs(want)));

        // The norm-and-dot form, as the exact sparse search computes it.
        double dot = 0;
        for (std::size_t j = 0; j < d; ++j) dot += double(a[j]) * b[j];
        // Passing d both as the number of stored values and as the number of columns means that no
        // zeros are implied.
        const double score = trelk::score_from_dot(dot, trelk::sparse_row_terms(metric, a.data(), d, d),
                                                   trelk::sparse_row_terms(metric, b.data(), d, d));
        EXPECT_NEAR(trelk::value_from_score(metric, score), want, 1e-9 * (1 + std::fabs(want)));

        // Prepared rows: a plain dot product minus the two offsets.
        std::vector<float> pa(d), pb(d);
        const auto ta = trelk::prepare_row(metric, a.data(), d, pa.data());
        const auto tb = trelk::prepare_row(metric, b.data(), d, pb.data());
        double pdot = 0;
        for (std::size_t j = 0; j < d; ++j) pdot += double(pa[j]) * pb[j];
        // The prepared rows are stored as floats, so even with the sum taken in double the
        // tolerance has to be much wider than for the other two routes.
        EXPECT_NEAR(trelk::value_from_score(metric, pdot - ta.offset - tb.offset), want, 1e-5 * (1 + std::fabs(want)));
    }
}

TEST_P(EveryMetric, SparsePairValueAgreesWithTheDefinitionAndScoresInvertValues) {
    const Metric metric = GetParam();
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::size_t d = 23;
    for (int trial = 0; trial < 40; ++trial) {
        // Supports that overlap in part, an explicitly stored zero, and rows
        // far from the origin that differ by little (where the score cancels).
        const bool close = trial % 4 == 3;
        std::vector<float> a(d, 0.0f), b(d, 0.0f);
        std::vector<int32_t> ia, ib;
        std::vector<float> va, vb;
        for (std::size_t c = 0; c < d; ++c) {
            const float shift = close ? 1000.0f : 0.0f;
            // In the close trials every column is filled, with a between 999 and 1003 and b at
            // most about 0.005 away. The squared norms are then near 2.3e7 while the squared
            // distance stays below 0.001, so subtracting norms and dot would lose nearly all
            // digits.
            if (close || unit(rng) < 0.5) a[c] = shift + static_cast<float>(unit(rng) * 4 - 1);
            if (close)
                b[c] = a[c] + static_cast<float>(1e-2 * (unit(rng) - 0.5));
            else if (unit(rng) < 0.5)
                b[c] = static_cast<float>(unit(rng) * 4 - 1);
            // Column 5 of a is stored even when it is zero. Walking the columns upwards leaves
            // both index lists sorted and free of duplicates.
            if (a[c] != 0.0f || c == 5) ia.push_back(static_cast<int32_t>(c)), va.push_back(a[c]);
            if (b[c] != 0.0f) ib.push_back(static_cast<int32_t>(c)), vb.push_back(b[c]);
        }
        const double want = reference_value(metric, a, b);
        const double got = trelk::sparse_exact_value(
            metric, ia.data(), va.data(), ia.size(), trelk::sparse_row_terms(metric, va.data(), va.size(), d),
            ib.data(), vb.data(), ib.size(), trelk::sparse_row_terms(metric, vb.data(), vb.size(), d), d);
        EXPECT_NEAR(got, want, 1e-12 * (1 + std::fabs(want))) << "trial " << trial;
        // Starts from the reference value rather than from got, so this checks only that the two
        // conversions undo each other.
        EXPECT_NEAR(trelk::value_from_score(metric, trelk::score_from_value(metric, want)), want,
                    1e-12 * (1 + std::fabs(want)));
    }
}

// GoogleTest accepts only unique names made of letters, digits and underscores, so each metric's
// name has to qualify as a test name suffix.
INSTANTIATE_TEST_SUITE_P(Metrics, EveryMetric, ::testing::ValuesIn(trelk::kMetrics),
                         [](const auto& info) { return std::string(trelk::metric_name(info.param)); });

TEST(Metric, SparseTermsCountTheImplicitZerosOfCorrelation) {
    // (3, 0, 0, 1) stored as two nonzeros of four columns.
    const std::vector<float> dense{3, 0, 0, 1}, stored{3, 1};
    const auto from_dense = trelk::dense_row_terms(Metric::correlation, dense.data(), 4);
    const auto from_sparse = trelk::sparse_row_terms(Metric::correlation, stored.data(), 2, 4);
    EXPECT_DOUBLE_EQ(from_sparse.scale, from_dense.scale);
    EXPECT_DOUBLE_EQ(from_sparse.centre, from_dense.centre);
    // The mean must be taken over four columns, 4 / 4 = 1; over the two stored values it would be
    // 2.
    EXPECT_DOUBLE_EQ(from_sparse.centre, 2.0 * 1.0);  // sqrt(4) * mean 1
}

TEST(Metric, RowsWithoutDirectionHaveSimilarityZero) {
    const std::vector<float> zero(5, 0.0f), constant(5, 2.5f), other{1, 2, 3, 4, 6};
    // The formula would divide zero by zero here. Exact equality also rejects NaN, which compares
    // unequal to everything.
    EXPECT_EQ(trelk::exact_value(Metric::cosine, zero.data(), other.data(), 5), 0.0);
    EXPECT_EQ(trelk::exact_value(Metric::correlation, constant.data(), other.data(), 5), 0.0);
    EXPECT_EQ(trelk::dense_row_terms(Metric::correlation, constant.data(), 5).scale, 0.0);
    EXPECT_EQ(trelk::distance_from_value(Metric::correlation, 0.0), 1.0);
}

TEST(Metric, NamesRoundTripAndUnknownNamesListTheSupportedOnes) {
    for (Metric m : trelk::kMetrics) {
        EXPECT_EQ(trelk::metric_from_name(trelk::metric_name(m)), m);
        Metric back{};
        // The code lookup reports success through its return value and the metric through its
        // second argument, so back is compared only after the lookup has succeeded.
        ASSERT_TRUE(trelk::metric_from_code(static_cast<uint32_t>(m), back));
        EXPECT_EQ(back, m);
    }
    EXPECT_EQ(trelk::metric_from_name("l2"), Metric::euclidean);  // scikit-learn's name for it
    Metric unused{};
    EXPECT_FALSE(trelk::metric_from_code(5, unused));
    try {
        trelk::metric_from_name("manhattan");
        // Reached only if the lookup returned without throwing.
        FAIL();
    } catch (const std::invalid_argument& e) {
        // The whole message is compared, including the order of the names, so a change to the
        // supported metrics has to be repeated here.
        EXPECT_EQ(std::string(e.what()),
                  "unknown metric 'manhattan': the supported metrics are 'cosine', 'euclidean', 'sqeuclidean', "
                  "'correlation', 'inner_product'");
    }
    EXPECT_THROW(trelk::check_approximate_self_graph("nndescent", Metric::inner_product), std::invalid_argument);
    EXPECT_NO_THROW(trelk::check_approximate_self_graph("nndescent", Metric::euclidean));
}

}  // namespace
