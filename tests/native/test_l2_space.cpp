/*
 * Checks the squared-L2 kernels in a chain: the double scalar kernel against a long-double sum,
 * then the AVX2 float kernel against the scalar one. The distance wrappers, which take the length
 * by pointer, must return their kernel's value as a float. The last test calls the space built for
 * each metric through its function pointer and compares it with long-double sums.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "hnsw/index_space.h"
#include "hnsw/trelk_l2_space.h"
#include "simd/l2_kernels.h"

namespace {

// Asked at run time: executing AVX2 code on a CPU without it would kill the whole test program.
bool has_avx2_fma() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

std::vector<float> row(std::size_t dim, unsigned seed, float offset = 0.0f, float scale = 1.0f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal;
    std::vector<float> v(dim);
    for (float& x : v) x = offset + scale * normal(gen);
    return v;
}

// Written independently of the kernels: one long-double difference at a time.
long double reference(const std::vector<float>& a, const std::vector<float>& b) {
    long double sum = 0;
    for (std::size_t j = 0; j < a.size(); ++j) {
        const long double d = static_cast<long double>(a[j]) - b[j];
        sum += d * d;
    }
    return sum;
}

// Lengths around every block boundary of the kernels (8, 32, the 4-wide tail).
const std::size_t kDims[] = {1, 3, 4, 5, 7, 8, 9, 12, 15, 16, 31, 32, 33, 36, 39, 50, 64, 100, 257};

TEST(L2Kernels, ScalarKernelMatchesALongDoubleReference) {
    for (const std::size_t dim : kDims) {
        const auto a = row(dim, 1, 3.0f), b = row(dim, 2, 3.0f);
        const double want = static_cast<double>(reference(a, b));
        EXPECT_NEAR(trelk::squared_l2_scalar(a.data(), b.data(), dim), want, 1e-14 * want) << dim;
        std::size_t n = dim;
        EXPECT_EQ(trelk::squared_l2_distance_scalar(a.data(), b.data(), &n),
                  static_cast<float>(trelk::squared_l2_scalar(a.data(), b.data(), dim)));
    }
}

TEST(L2Kernels, Avx2KernelAgreesWithTheScalarOneToFloatRounding) {
    if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA";
    for (const std::size_t dim : kDims) {
        // At offset 100 the squared norms are near 1e4 dim while the distance stays near 2 dim, so
        // a score formed from norms and dot products would lose digits that subtracting first
        // keeps.
        for (const float offset : {0.0f, 100.0f}) {
            const auto a = row(dim, 3, offset), b = row(dim, 4, offset);
            const double want = trelk::squared_l2_scalar(a.data(), b.data(), dim);
            const float got = trelk::squared_l2_avx2(a.data(), b.data(), dim);
            // Every term is non-negative: the float sum is within n roundings of the total.
            EXPECT_NEAR(got, want, 1e-7 * static_cast<double>(dim + 2) * want) << dim;
            std::size_t n = dim;
            EXPECT_EQ(trelk::squared_l2_distance_avx2(a.data(), b.data(), &n), got) << dim;
        }
    }
}

TEST(L2Kernels, IdenticalRowsAreAtZeroAndHugeOnesSaturateToInfinity) {
    for (const std::size_t dim : kDims) {
        const auto a = row(dim, 5, 1e6f);
        EXPECT_EQ(trelk::squared_l2_scalar(a.data(), a.data(), dim), 0.0);
        if (has_avx2_fma()) EXPECT_EQ(trelk::squared_l2_avx2(a.data(), a.data(), dim), 0.0f);
    }
    // The difference, 6e38, is past the float maximum of about 3.4e38, so the AVX2 kernel
    // overflows at the subtraction. The scalar kernel's double sum, 9 * 3.6e77, is still finite
    // and becomes infinite when narrowed to float.
    const std::vector<float> big(9, 3e38f), small(9, -3e38f);
    if (has_avx2_fma()) EXPECT_TRUE(std::isinf(trelk::squared_l2_avx2(big.data(), small.data(), 9)));
    std::size_t n = 9;
    EXPECT_TRUE(std::isinf(trelk::squared_l2_distance_scalar(big.data(), small.data(), &n)));
}

TEST(IndexSpace, EachMetricGetsTheSpaceOfItsRanking) {
    const std::size_t dim = 37;
    const auto a = row(dim, 6, 0.5f), b = row(dim, 7, 0.5f);
    const long double l2 = reference(a, b);
    long double dot = 0;
    for (std::size_t j = 0; j < dim; ++j) dot += static_cast<long double>(a[j]) * b[j];
    for (const bool ours : {true, false}) {
        for (const trelk::Metric metric : trelk::kMetrics) {
            auto space = trelk::make_index_space(metric, dim, ours);
            EXPECT_EQ(space->get_data_size(), dim * sizeof(float));
            const float d = space->get_dist_func()(a.data(), b.data(), space->get_dist_func_param());
            // Euclidean shares the squared distance because a square root keeps the order. The
            // other metrics give 1 - dot on the rows as passed; these are not normalised, so the
            // value can be well below 0 and the tolerance uses fabs(want).
            const bool distance = metric == trelk::Metric::euclidean || metric == trelk::Metric::sqeuclidean;
            const double want = static_cast<double>(distance ? l2 : 1.0L - dot);
            EXPECT_NEAR(d, want, 1e-5 * (1.0 + std::fabs(want))) << trelk::metric_name(metric) << " ours=" << ours;
            // A zero vector has dot product 0 and so distance 1 from any finite row, whereas its
            // squared L2 distance is the other row's squared norm.
            EXPECT_EQ(trelk::zero_vector_at_unit_distance(metric), !distance);
        }
    }
}

}  // namespace
