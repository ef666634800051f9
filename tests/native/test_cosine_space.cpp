/*
 * Checks the cosine distance, one minus the dot product, in its AVX2 and scalar forms, along with
 * the space object that supplies the vector size and dimension. The AVX2 results are compared
 * exactly with the dot kernels, and the scalar ones with known geometry. The distance functions
 * take the dimension through a pointer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "hnsw/trelk_cosine_space.h"
#include "simd/dot_kernels.h"

namespace {

bool has_avx2_fma() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

// The squared length is summed in double, so rounding to float happens only when each component is
// stored.
std::vector<float> unit_vector(std::size_t dim, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal;
    std::vector<float> v(dim);
    double sum = 0;
    for (float& x : v) {
        x = normal(gen);
        sum += static_cast<double>(x) * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(sum));
    return v;
}

TEST(CosineSpace, Avx2DistanceIsOneMinusTheCheckedKernel) {
    if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA";
    // The lengths include ones that are not multiples of eight, so leftover elements are covered
    // too.
    for (std::size_t dim : {1u, 3u, 8u, 31u, 50u, 64u, 100u}) {
        const auto a = unit_vector(dim, 1), b = unit_vector(dim, 2);
        const float expected = 1.0f - trelk::dense_dot_avx2_checked(a.data(), b.data(), dim);
        EXPECT_EQ(trelk::cosine_distance_avx2(a.data(), b.data(), &dim), expected) << dim;
    }
    // A saturated float sum falls back to the double computation.
    std::size_t dim = 4;
    // Each product is 1e40, beyond float's maximum of about 3.4e38.
    const std::vector<float> big(dim, 1e20f);
    const float fallback = 1.0f - static_cast<float>(trelk::dense_dot_scalar(big.data(), big.data(), dim));
    EXPECT_TRUE(std::isinf(trelk::dense_dot_avx2(big.data(), big.data(), dim)));
    EXPECT_EQ(trelk::cosine_distance_avx2(big.data(), big.data(), &dim), fallback);
}

TEST(CosineSpace, ScalarDistanceAndGeometry) {
    std::size_t dim = 3;
    const std::vector<float> a{0.6f, 0.8f, 0.0f}, neg{-0.6f, -0.8f, 0.0f}, ortho{0.0f, 0.0f, 1.0f};
    // Identical, opposite and orthogonal vectors give 0, 2 and 1. Only the last is exact, since
    // its products are all zero.
    EXPECT_NEAR(trelk::detail::cosine_distance_scalar(a.data(), a.data(), &dim), 0.0f, 1e-7f);
    EXPECT_NEAR(trelk::detail::cosine_distance_scalar(a.data(), neg.data(), &dim), 2.0f, 1e-7f);
    EXPECT_EQ(trelk::detail::cosine_distance_scalar(a.data(), ortho.data(), &dim), 1.0f);
    trelk::detail::TrelkCosineSpace space(3);
    // Three floats of four bytes each.
    EXPECT_EQ(space.get_data_size(), 12u);
    EXPECT_EQ(*static_cast<std::size_t*>(space.get_dist_func_param()), 3u);
}

}  // namespace
