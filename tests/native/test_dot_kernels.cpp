// The kernels must reproduce one fixed summation order bit for bit, so every
// comparison here is on bit patterns against references written out plainly.

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "simd/dot_kernels.h"
#include "simd/simd_isa.h"

namespace {

using trelk::SimdIsa;

bool cpu_has_avx2_fma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

#define SKIP_WITHOUT_AVX2() \
    do { \
        if (!cpu_has_avx2_fma()) GTEST_SKIP() << "CPU lacks AVX2/FMA"; \
    } while (0)

uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

#define EXPECT_SAME_BITS(actual, expected) \
    EXPECT_EQ(bits(actual), bits(expected)) << std::hexfloat << "actual " << (actual) << ", expected " << (expected)

// ---- references ---------------------------------------------------------

// Products already widened; four double lanes over whole blocks of four,
// then the rest one at a time.
double reference_double_sum(const std::vector<double>& products) {
    const size_t n = products.size();
    const size_t blocks = n / 4;
    double total = 0.0;
    if (n >= 4) {
        double lane[4] = {0.0, 0.0, 0.0, 0.0};
        for (size_t q = 0; q < blocks; ++q) {
            for (size_t l = 0; l < 4; ++l) lane[l] = lane[l] + products[4 * q + l];
        }
        total = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    }
    for (size_t p = 4 * blocks; p < n; ++p) total = total + products[p];
    return total;
}

std::vector<double> widened_products(const std::vector<float>& x, const std::vector<float>& y) {
    std::vector<double> out;
    for (size_t p = 0; p < x.size(); ++p) out.push_back(static_cast<double>(x[p]) * static_cast<double>(y[p]));
    return out;
}

float reference_fold(const float v[8]) { return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7])); }

float reference_tail(float sum, const std::vector<float>& x, const std::vector<float>& y, size_t t) {
    if (x.size() - t >= 4) {
        for (size_t l = 0; l < 4; ++l) {
            volatile float product = x[t + l] * y[t + l];  // rounded, never fused
            sum = sum + product;
        }
        t += 4;
    }
    for (; t < x.size(); ++t) sum = std::fma(x[t], y[t], sum);
    return sum;
}

// x holds the gathered dense values dense[idx[p]].
float reference_sparse_avx2(const std::vector<float>& x, const std::vector<float>& y) {
    float lane[8] = {};
    const size_t groups = x.size() / 8;
    for (size_t g = 0; g < groups; ++g) {
        for (size_t l = 0; l < 8; ++l) lane[l] = std::fma(x[8 * g + l], y[8 * g + l], lane[l]);
    }
    return reference_tail(reference_fold(lane), x, y, 8 * groups);
}

float reference_dense_avx2(const std::vector<float>& a, const std::vector<float>& b) {
    const size_t n = a.size();
    float acc[4][8] = {};
    size_t i = 0;
    for (; n - i >= 32; i += 32) {
        for (size_t k = 0; k < 4; ++k) {
            for (size_t l = 0; l < 8; ++l) acc[k][l] = std::fma(a[i + 8 * k + l], b[i + 8 * k + l], acc[k][l]);
        }
    }
    for (; n - i >= 8; i += 8) {
        for (size_t l = 0; l < 8; ++l) acc[0][l] = std::fma(a[i + l], b[i + l], acc[0][l]);
    }
    float v[8];
    for (size_t l = 0; l < 8; ++l) v[l] = (acc[2][l] + acc[3][l]) + (acc[0][l] + acc[1][l]);
    return reference_tail(reference_fold(v), a, b, i);
}

// ---- operands -----------------------------------------------------------

// Values with full mantissas over a few binades, so nearly every product
// and sum rounds and a change of order or fusion shows in the low bits.
std::vector<float> random_values(size_t n, std::mt19937& rng) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-4, 4);
    std::vector<float> out(n);
    for (auto& v : out) v = std::ldexp(normal(rng), exponent(rng));
    return out;
}

struct SparseOperands {
    std::vector<float> dense;
    std::vector<int32_t> idx;
    std::vector<float> vals;
    std::vector<float> gathered() const {
        std::vector<float> out;
        for (int32_t c : idx) out.push_back(dense[static_cast<size_t>(c)]);
        return out;
    }
};

SparseOperands random_sparse(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    SparseOperands s;
    s.dense = random_values(4096, rng);
    std::uniform_int_distribution<int32_t> column(0, 4095);
    for (size_t p = 0; p < n; ++p) s.idx.push_back(column(rng));
    s.vals = random_values(n, rng);
    return s;
}

// Lengths around every boundary of the kernels, plus a few arbitrary ones.
const size_t kSparseLengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 20, 100, 1003};
const size_t kDenseLengths[] = {0, 3, 4, 7, 8, 12, 31, 32, 33, 36, 40, 44, 63, 64, 71, 100, 1027};

// ---- order and rounding on random operands --------------------------------

class SparseDotLength : public ::testing::TestWithParam<size_t> {};

TEST_P(SparseDotLength, ScalarMatchesDoubleReference) {
    const SparseOperands s = random_sparse(GetParam(), 1000 + static_cast<uint32_t>(GetParam()));
    const double expected = reference_double_sum(widened_products(s.gathered(), s.vals));
    EXPECT_SAME_BITS(trelk::sparse_dot_scalar(s.dense.data(), s.idx.data(), s.vals.data(), GetParam()), expected);
}

TEST_P(SparseDotLength, Avx2MatchesFloatReference) {
    SKIP_WITHOUT_AVX2();
    const SparseOperands s = random_sparse(GetParam(), 1000 + static_cast<uint32_t>(GetParam()));
    const float expected = reference_sparse_avx2(s.gathered(), s.vals);
    EXPECT_SAME_BITS(trelk::sparse_dot_avx2(s.dense.data(), s.idx.data(), s.vals.data(), GetParam()), expected);
}

INSTANTIATE_TEST_SUITE_P(Lengths, SparseDotLength, ::testing::ValuesIn(kSparseLengths));

class DenseDotLength : public ::testing::TestWithParam<size_t> {};

TEST_P(DenseDotLength, ScalarMatchesDoubleReference) {
    std::mt19937 rng(2000 + static_cast<uint32_t>(GetParam()));
    const auto a = random_values(GetParam(), rng);
    const auto b = random_values(GetParam(), rng);
    EXPECT_SAME_BITS(trelk::dense_dot_scalar(a.data(), b.data(), a.size()),
                     reference_double_sum(widened_products(a, b)));
}

TEST_P(DenseDotLength, Avx2MatchesFloatReference) {
    SKIP_WITHOUT_AVX2();
    std::mt19937 rng(2000 + static_cast<uint32_t>(GetParam()));
    const auto a = random_values(GetParam(), rng);
    const auto b = random_values(GetParam(), rng);
    const float expected = reference_dense_avx2(a, b);
    EXPECT_SAME_BITS(trelk::dense_dot_avx2(a.data(), b.data(), a.size()), expected);
    EXPECT_SAME_BITS(trelk::dense_dot_avx2_checked(a.data(), b.data(), a.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Lengths, DenseDotLength, ::testing::ValuesIn(kDenseLengths));

TEST(DotKernels, EmptyOperandsGivePositiveZero) {
    const float one = 1.0f;
    const int32_t column = 0;
    EXPECT_SAME_BITS(trelk::sparse_dot_scalar(&one, &column, &one, 0), 0.0);
    EXPECT_SAME_BITS(trelk::dense_dot_scalar(&one, &one, 0), 0.0);
    EXPECT_SAME_BITS(trelk::row_norm(&one, 0), 0.0f);
    if (!cpu_has_avx2_fma()) return;
    EXPECT_SAME_BITS(trelk::sparse_dot_avx2(&one, &column, &one, 0), 0.0f);
    EXPECT_SAME_BITS(trelk::dense_dot_avx2(&one, &one, 0), 0.0f);
}

// -1e-30 * 1e-30 underflows: a fused step rounds it to -0 and so does the
// rounded product, and only the additions that follow decide whether the
// zero's sign survives. The kernels must agree with their summation order
// even there.
struct SignedZeroCase {
    const char* what;
    bool sparse;
    size_t n;
    float expected;
};

void PrintTo(const SignedZeroCase& c, std::ostream* os) { *os << c.what; }

class DotSignedZero : public ::testing::TestWithParam<SignedZeroCase> {};

TEST_P(DotSignedZero, Avx2) {
    SKIP_WITHOUT_AVX2();
    const auto& c = GetParam();
    const std::vector<float> a(c.n, -1e-30f), b(c.n, 1e-30f);
    std::vector<int32_t> idx(c.n);
    for (size_t p = 0; p < c.n; ++p) idx[p] = static_cast<int32_t>(p);
    const float got = c.sparse ? trelk::sparse_dot_avx2(a.data(), idx.data(), b.data(), c.n)
                               : trelk::dense_dot_avx2(a.data(), b.data(), c.n);
    EXPECT_SAME_BITS(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DotSignedZero,
                         ::testing::Values(
                             // fma(x, y, +0) of the exact tiny product rounds to -0.
                             SignedZeroCase{"fma_tail", false, 3, -0.0f},
                             // +0 + (-0) is +0.
                             SignedZeroCase{"rounded_block", false, 4, 0.0f},
                             // One accumulator: every lane and every fold step stays -0.
                             SignedZeroCase{"sparse_group", true, 8, -0.0f},
                             // A alone holds -0 lanes; adding the untouched +0 accumulators B, C
                             // and D turns them into +0.
                             SignedZeroCase{"dense_short", false, 16, 0.0f},
                             // All four accumulators hold -0 lanes, so the combination stays -0.
                             SignedZeroCase{"dense_wide", false, 32, -0.0f}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- fused versus rounded steps, worked out by hand ----------------------
//
// With x = 1 + 2^-12, x*x = 1 + 2^-11 + 2^-24 needs 25 bits: rounded to float
// it loses the 2^-24 (a tie, to even). Added to -1 it leaves 2^-11 when the
// product was rounded first and 2^-11 + 2^-24 when the step was fused. The
// double kernels see the exact value.

struct FusionCase {
    const char* what;
    size_t n;
    size_t neg_pos;  // entry holding -1 * 1
    size_t x_pos;    // entry holding x * x, added after it
    bool fused;
};

void PrintTo(const FusionCase& c, std::ostream* os) { *os << c.what; }

class DotFusion : public ::testing::TestWithParam<FusionCase> {
protected:
    static constexpr float x = 1.0f + 0x1p-12f;
    std::vector<float> a, b;
    void SetUp() override {
        a.assign(GetParam().n, 0.0f);
        b.assign(GetParam().n, 0.0f);
        a[GetParam().neg_pos] = -1.0f;
        b[GetParam().neg_pos] = 1.0f;
        a[GetParam().x_pos] = x;
        b[GetParam().x_pos] = x;
    }
    float expected_float() const { return GetParam().fused ? 0x1p-11f + 0x1p-24f : 0x1p-11f; }
};

TEST_P(DotFusion, DenseAvx2) {
    SKIP_WITHOUT_AVX2();
    EXPECT_SAME_BITS(trelk::dense_dot_avx2(a.data(), b.data(), a.size()), expected_float());
}

TEST_P(DotFusion, SparseAvx2) {
    SKIP_WITHOUT_AVX2();
    // Stored entries in reverse column order, so the gather really follows idx.
    std::vector<int32_t> idx(a.size());
    std::vector<float> dense(a.size()), vals(a.size());
    for (size_t p = 0; p < a.size(); ++p) {
        idx[p] = static_cast<int32_t>(a.size() - 1 - p);
        dense[a.size() - 1 - p] = a[p];
        vals[p] = b[p];
    }
    EXPECT_SAME_BITS(trelk::sparse_dot_avx2(dense.data(), idx.data(), vals.data(), a.size()), expected_float());
}

TEST_P(DotFusion, ScalarIsExact) {
    EXPECT_SAME_BITS(trelk::dense_dot_scalar(a.data(), b.data(), a.size()), 0x1p-11 + 0x1p-24);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DotFusion,
    ::testing::Values(FusionCase{"scalar_fma_tail", 2, 0, 1, true}, FusionCase{"block_of_four", 4, 0, 1, false},
                      FusionCase{"block_then_fma", 6, 1, 4, true}, FusionCase{"group_then_block", 12, 0, 8, false},
                      FusionCase{"group_then_block_last", 15, 0, 11, false}, FusionCase{"vector_group", 16, 0, 8, true},
                      FusionCase{"wide_loop", 64, 0, 32, true}, FusionCase{"eight_step_after_wide", 40, 0, 32, true}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- saturation of the float accumulator ---------------------------------

struct SaturationCase {
    const char* what;
    std::vector<float> x;  // gathered dense values, or the first dense operand
    std::vector<float> y;
};

void PrintTo(const SaturationCase& c, std::ostream* os) { *os << c.what; }

std::vector<SaturationCase> saturation_cases() {
    const float big = 1e20f;
    std::vector<SaturationCase> cases;
    // Eight products of 1e40 each: +inf in float, about 8e40 in double.
    cases.push_back({"all_positive", std::vector<float>(8, big), std::vector<float>(8, big)});
    // Opposite lanes saturate to +inf and -inf, whose sum is NaN; in double
    // the two cancel and the small entries remain.
    SaturationCase mixed{"opposite_signs", std::vector<float>(19, 0.75f), std::vector<float>(19, 0.5f)};
    mixed.x[0] = big;
    mixed.y[0] = big;
    mixed.x[1] = -big;
    mixed.y[1] = big;
    cases.push_back(mixed);
    // Saturation in the tail, after a vector group: the block of four ends at
    // +inf and the last fused step cannot bring it back.
    SaturationCase tail{"tail", std::vector<float>(13, 2.0f), std::vector<float>(13, 3.0f)};
    tail.x[11] = big;
    tail.y[11] = big;
    tail.x[12] = -big;
    tail.y[12] = big;
    cases.push_back(tail);
    return cases;
}

class DotSaturation : public ::testing::TestWithParam<SaturationCase> {};

TEST_P(DotSaturation, SparseFallsBackToDouble) {
    SKIP_WITHOUT_AVX2();
    const auto& c = GetParam();
    std::vector<int32_t> idx(c.x.size());
    for (size_t p = 0; p < idx.size(); ++p) idx[p] = static_cast<int32_t>(p);
    const float raw = trelk::sparse_dot_avx2(c.x.data(), idx.data(), c.y.data(), idx.size());
    ASSERT_FALSE(std::isfinite(raw)) << raw;
    const double expected = reference_double_sum(widened_products(c.x, c.y));
    ASSERT_TRUE(std::isfinite(expected));
    EXPECT_SAME_BITS(trelk::sparse_dot(c.x.data(), idx.data(), c.y.data(), idx.size()), expected);
}

TEST_P(DotSaturation, DenseCheckedFallsBackToDouble) {
    SKIP_WITHOUT_AVX2();
    const auto& c = GetParam();
    ASSERT_FALSE(std::isfinite(trelk::dense_dot_avx2(c.x.data(), c.y.data(), c.x.size())));
    const float expected = static_cast<float>(reference_double_sum(widened_products(c.x, c.y)));
    EXPECT_SAME_BITS(trelk::dense_dot_avx2_checked(c.x.data(), c.y.data(), c.x.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DotSaturation, ::testing::ValuesIn(saturation_cases()),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(SparseDot, FollowsSelectedLevelWhenFinite) {
    const SparseOperands s = random_sparse(37, 77);
    const double got = trelk::sparse_dot(s.dense.data(), s.idx.data(), s.vals.data(), s.idx.size());
    if (trelk::selected_simd_isa() == SimdIsa::avx2) {
        EXPECT_SAME_BITS(got, static_cast<double>(reference_sparse_avx2(s.gathered(), s.vals)));
    } else {
        EXPECT_SAME_BITS(got, reference_double_sum(widened_products(s.gathered(), s.vals)));
    }
}

// With the two rows' norms, operands whose norm product is tiny take the
// double sum (1e-23-scaled rows: every float product underflows to 0), and
// all others keep the bits of the plain dispatching form.
TEST(SparseDot, WithNormsTakesTheDoubleSumWhenFloatProductsMayUnderflow) {
    SparseOperands s = random_sparse(37, 78);
    const auto norm_of = [](const std::vector<float>& v) { return trelk::row_norm(v.data(), v.size()); };
    const double plain = trelk::sparse_dot(s.dense.data(), s.idx.data(), s.vals.data(), s.idx.size());
    EXPECT_SAME_BITS(trelk::sparse_dot(s.dense.data(), s.idx.data(), s.vals.data(), s.idx.size(), norm_of(s.gathered()),
                                       norm_of(s.vals)),
                     plain);
    for (float& v : s.vals) v *= 1e-23f;
    for (float& v : s.dense) v *= 1e-23f;
    const double exact = reference_double_sum(widened_products(s.gathered(), s.vals));
    ASSERT_NE(exact, 0.0);
    EXPECT_SAME_BITS(trelk::sparse_dot(s.dense.data(), s.idx.data(), s.vals.data(), s.idx.size(), norm_of(s.gathered()),
                                       norm_of(s.vals)),
                     exact);
    // A zero norm (an empty row) needs no recomputation: its cosine is 0.
    EXPECT_FALSE(trelk::float_dot_may_underflow(0.0f, 1e-30f));
    EXPECT_TRUE(trelk::float_dot_may_underflow(1e-15f, 1e-15f));
    EXPECT_FALSE(trelk::float_dot_may_underflow(1e-14f, 1e-14f));
}

// ---- row_norm ------------------------------------------------------------

struct NormCase {
    const char* what;
    std::vector<float> vals;
    float expected;
};

void PrintTo(const NormCase& c, std::ostream* os) { *os << c.what; }

std::vector<float> one_then_small(size_t count) {
    std::vector<float> vals(count + 1, 0x1p-15f);
    vals[0] = 1.0f;
    return vals;
}

class RowNorm : public ::testing::TestWithParam<NormCase> {};

TEST_P(RowNorm, MatchesDoubleSumOfSquares) {
    const auto& c = GetParam();
    EXPECT_SAME_BITS(trelk::row_norm(c.vals.data(), c.vals.size()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RowNorm,
                         ::testing::Values(NormCase{"empty", {}, 0.0f}, NormCase{"three_four", {3.0f, -4.0f}, 5.0f},
                                           // 9e38 + 16e38 overflows float but not double.
                                           NormCase{"beyond_float_range",
                                                    {3e19f, 4e19f},
                                                    static_cast<float>(std::sqrt(static_cast<double>(3e19f) * 3e19f +
                                                                                 static_cast<double>(4e19f) * 4e19f))},
                                           // Each 2^-30 vanishes next to 1 in a float sum; in double
                                           // the 1024 of them add up to a visible 2^-20.
                                           NormCase{"small_terms", one_then_small(1024),
                                                    static_cast<float>(std::sqrt(1.0 + 0x1p-20))}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- cosine_from_dot -----------------------------------------------------

struct CosineCase {
    const char* what;
    double dot;
    float norm_a, norm_b;
    float expected;
};

void PrintTo(const CosineCase& c, std::ostream* os) { *os << c.what; }

class CosineFromDot : public ::testing::TestWithParam<CosineCase> {};

TEST_P(CosineFromDot, Table) {
    const auto& c = GetParam();
    EXPECT_SAME_BITS(trelk::cosine_from_dot(c.dot, c.norm_a, c.norm_b), c.expected);
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, CosineFromDot,
    ::testing::Values(
        CosineCase{"zero_dot", 0.0, 1.0f, 1.0f, 0.0f}, CosineCase{"negative_zero_dot", -0.0, 1.0f, 1.0f, 0.0f},
        CosineCase{"zero_norm_a", 2.0, 0.0f, 3.0f, 0.0f}, CosineCase{"zero_norm_b", 2.0, 3.0f, 0.0f, 0.0f},
        CosineCase{"nan_dot", kNan, 1.0f, 2.0f, 0.0f}, CosineCase{"nan_dot_zero_norm", kNan, 0.0f, 2.0f, 0.0f},
        CosineCase{"infinite_dot", kInf, 1.0f, 1.0f, 0.0f},
        // 1e300 / 1e-60 overflows double.
        CosineCase{"quotient_overflows_double", 1e300, 1e-30f, 1e-30f, 0.0f},
        // Finite in double, infinite once narrowed.
        CosineCase{"quotient_overflows_float", 1e300, 1.0f, 1.0f, 0.0f}, CosineCase{"plain", 3.0, 2.0f, 4.0f, 0.375f},
        // No clamping to [-1, 1].
        CosineCase{"not_clamped", -3.0, 1.0f, 2.0f, -1.5f},
        // The product of the norms is formed in double: in float
        // 1e-30 * 1e-30 would underflow to 0.
        CosineCase{"tiny_norms", 1e-60, 1e-30f, 1e-30f,
                   static_cast<float>(1e-60 / (static_cast<double>(1e-30f) * 1e-30f))}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(CosineFromDot, IdenticalRowsMayExceedOne) {
    // |(1, 10)|^2 = 101; sqrt(101) rounds down to float, so the quotient
    // lands one float ulp above 1.
    const std::vector<float> row = {1.0f, 10.0f};
    const std::vector<int32_t> idx = {0, 1};
    const float norm = trelk::row_norm(row.data(), row.size());
    const double dot = trelk::sparse_dot_scalar(row.data(), idx.data(), row.data(), row.size());
    EXPECT_SAME_BITS(trelk::cosine_from_dot(dot, norm, norm), std::nextafter(1.0f, 2.0f));
}

TEST(CosineFromDot, IdenticalRandomRowsAreNearOne) {
    for (uint32_t seed = 0; seed < 20; ++seed) {
        std::mt19937 rng(seed);
        const auto row = random_values(50 + seed, rng);
        std::vector<int32_t> idx(row.size());
        for (size_t p = 0; p < idx.size(); ++p) idx[p] = static_cast<int32_t>(p);
        const float norm = trelk::row_norm(row.data(), row.size());
        const float cosine =
            trelk::cosine_from_dot(trelk::sparse_dot(row.data(), idx.data(), row.data(), row.size()), norm, norm);
        EXPECT_NEAR(cosine, 1.0f, 4 * FLT_EPSILON) << "seed " << seed;
    }
}

}  // namespace
