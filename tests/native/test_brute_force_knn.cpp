// The search scatters eight rows at a time at the AVX2 level and one at a
// time otherwise; either way every similarity must be, bit for bit, the
// cosine of one sparse_dot of the lower row's dense vector against the
// higher row's stored entries. The reference below does exactly that, pair
// by pair, and keeps the k best by a full sort.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/block_csr.h"
#include "core/top_k.h"
#include "exact/brute_force_knn.h"
#include "exact/interleaved_dots.h"
#include "exact/pair_sweep.h"
#include "graph_test_helpers.h"
#include "simd/dot_kernels.h"

namespace {

using trelk::Block_CSR;
using trelk::KnnGraph;
using trelk::detail::Candidate;

bool cpu_has_avx2_fma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

struct Csr {
    std::size_t n_rows = 0, n_cols = 0;
    std::vector<float> values;
    std::vector<int32_t> col_idx;
    std::vector<int32_t> row_ptr{0};

    void add_row(const std::vector<std::pair<int32_t, float>>& entries) {
        for (const auto& [c, v] : entries) {
            col_idx.push_back(c);
            values.push_back(v);
        }
        row_ptr.push_back(static_cast<int32_t>(values.size()));
        ++n_rows;
    }

    Block_CSR<float> matrix() const {
        return Block_CSR<float>::from_raw(n_rows, n_cols, std::span<const float>(values),
                                          std::span<const int32_t>(col_idx), std::span<const int32_t>(row_ptr));
    }
};

// Rows of varied length (empty rows included); values from a small set when
// `coarse`, so that many pairs tie exactly.
Csr random_csr(std::size_t n_rows, std::size_t n_cols, double density, bool coarse, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<float> value(-1.0f, 3.0f);
    Csr csr;
    csr.n_cols = n_cols;
    for (std::size_t r = 0; r < n_rows; ++r) {
        const double row_density = r % 11 == 5 ? 0.0 : density * (0.25 + 1.5 * unit(rng));
        std::vector<std::pair<int32_t, float>> entries;
        for (std::size_t c = 0; c < n_cols; ++c) {
            if (unit(rng) < row_density) {
                entries.emplace_back(static_cast<int32_t>(c), coarse ? float(1 + rng() % 2) : value(rng));
            }
        }
        csr.add_row(entries);
    }
    return csr;
}

// The dot product the search must use for one pair: the checked sparse_dot
// of the lower row's dense vector against the higher row's stored entries.
double checked_dot(const float* dense, const int32_t* idx, const float* vals, std::size_t n, float norm_dense,
                   float norm_sparse) {
    return trelk::sparse_dot(dense, idx, vals, n, norm_dense, norm_sparse);
}

double double_dot(const float* dense, const int32_t* idx, const float* vals, std::size_t n, float, float) {
    return trelk::sparse_dot_scalar(dense, idx, vals, n);
}

using PairDot = double (*)(const float*, const int32_t*, const float*, std::size_t, float, float);

KnnGraph reference_knn(const Csr& csr, std::size_t k, PairDot pair_dot = checked_dot) {
    const std::size_t n = csr.n_rows;
    std::vector<float> norms(n);
    for (std::size_t i = 0; i < n; ++i) {
        norms[i] = trelk::row_norm(csr.values.data() + csr.row_ptr[i], csr.row_ptr[i + 1] - csr.row_ptr[i]);
    }
    std::vector<std::vector<Candidate>> all(n);
    std::vector<float> dense(csr.n_cols, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        for (int32_t p = csr.row_ptr[i]; p < csr.row_ptr[i + 1]; ++p) dense[csr.col_idx[p]] = csr.values[p];
        for (std::size_t j = i + 1; j < n; ++j) {
            const int32_t b = csr.row_ptr[j];
            const double dot = pair_dot(dense.data(), csr.col_idx.data() + b, csr.values.data() + b,
                                        static_cast<std::size_t>(csr.row_ptr[j + 1] - b), norms[i], norms[j]);
            const float s = trelk::cosine_from_dot(dot, norms[i], norms[j]);
            all[i].push_back({s, static_cast<int32_t>(j)});
            all[j].push_back({s, static_cast<int32_t>(i)});
        }
        for (int32_t p = csr.row_ptr[i]; p < csr.row_ptr[i + 1]; ++p) dense[csr.col_idx[p]] = 0.0f;
    }
    return trelk::test::rank_candidates(all, k);
}

void expect_same_graph(const KnnGraph& actual, const KnnGraph& expected) {
    EXPECT_EQ(actual.k, expected.k);
    EXPECT_EQ(actual.neighbours, expected.neighbours);
    EXPECT_EQ(trelk::test::bit_patterns(actual.similarities), trelk::test::bit_patterns(expected.similarities));
}

class ThreadCount {
public:
    explicit ThreadCount(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~ThreadCount() { omp_set_num_threads(saved_); }

private:
    int saved_;
};

TEST(InterleavedDots, EachLaneMatchesTheGatherKernel) {
    if (!cpu_has_avx2_fma()) GTEST_SKIP() << "CPU lacks AVX2/FMA";
    constexpr std::size_t kCols = 64;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    trelk::aligned_vector<float> tile(kCols * trelk::detail::kTileRows);
    std::vector<std::vector<float>> dense(trelk::detail::kTileRows, std::vector<float>(kCols));
    for (std::size_t c = 0; c < kCols; ++c) {
        for (std::size_t r = 0; r < trelk::detail::kTileRows; ++r) {
            dense[r][c] = value(rng);
            tile[c * trelk::detail::kTileRows + r] = dense[r][c];
        }
    }
    // Lengths cover no full group, the four-product block, the fused tail and
    // several full groups.
    for (std::size_t n = 0; n <= 44; ++n) {
        std::vector<int32_t> idx(n);
        std::vector<float> vals(n);
        for (std::size_t p = 0; p < n; ++p) {
            idx[p] = static_cast<int32_t>(rng() % kCols);
            vals[p] = value(rng);
        }
        float out[trelk::detail::kTileRows];
        trelk::detail::interleaved_sparse_dots_avx2(tile.data(), idx.data(), vals.data(), n, out);
        for (std::size_t r = 0; r < trelk::detail::kTileRows; ++r) {
            const float expected = trelk::sparse_dot_avx2(dense[r].data(), idx.data(), vals.data(), n);
            EXPECT_EQ(std::bit_cast<uint32_t>(out[r]), std::bit_cast<uint32_t>(expected)) << "n=" << n << " r=" << r;
        }
    }
}

// Norms are inputs of the kernel, so the edge cases of the cosine (zero dot
// product, zero norm, a quotient beyond float range, one below it) can be
// reached directly; every lane must equal cosine_from_dot.
TEST(InterleavedDots, SimilaritiesMatchCosineFromDot) {
    if (!cpu_has_avx2_fma()) GTEST_SKIP() << "CPU lacks AVX2/FMA";
    constexpr std::size_t kCols = 16;
    constexpr std::size_t W = trelk::detail::kTileRows;
    trelk::aligned_vector<float> tile(kCols * W, 0.0f);
    for (std::size_t c = 0; c < kCols; ++c) {
        for (std::size_t r = 1; r < W; ++r) tile[c * W + r] = static_cast<float>((c + 3 * r) % 5) - 1.5f;
    }
    const std::vector<int32_t> idx{0, 2, 3, 5, 8, 9, 11, 12, 13, 15};
    const std::vector<float> vals{0.5f, -1.0f, 2.0f, 0.25f, 1.5f, -0.75f, 1.0f, 3.0f, -2.0f, 0.125f};
    const float norms[W] = {1.0f, 0.0f, 1e-30f, 1e30f, 3.7f, 1e-20f, 2.5f, 1e-6f};
    const float floors[W] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (float norm_j : {1.0f, 0.0f, 1e-25f, 4.2f, 1e20f}) {
        float dots[W], sims[W];
        trelk::detail::interleaved_similarities_avx2(tile.data(), idx.data(), vals.data(), idx.size(), norms, norm_j,
                                                     floors, 0.0f, dots, sims);
        for (std::size_t r = 0; r < W; ++r) {
            const float expected = trelk::cosine_from_dot(dots[r], norms[r], norm_j);
            EXPECT_EQ(std::bit_cast<uint32_t>(sims[r]), std::bit_cast<uint32_t>(expected))
                << "r=" << r << " norm_j=" << norm_j << " got " << sims[r] << " expected " << expected;
        }
    }
}

TEST(InterleavedDots, MaskFlagsLanesReachingEitherFloorAndSaturatedLanes) {
    if (!cpu_has_avx2_fma()) GTEST_SKIP() << "CPU lacks AVX2/FMA";
    constexpr std::size_t W = trelk::detail::kTileRows;
    trelk::aligned_vector<float> tile(W, 0.0f);
    for (std::size_t r = 0; r < W; ++r) tile[r] = static_cast<float>(r);  // column 0 only
    tile[7] = 3e38f;
    const int32_t idx[] = {0};
    const float vals[] = {10.0f};
    const float norms[W] = {1, 1, 1, 1, 1, 1, 1, 1};
    // Similarity of lane r is 10 r (lane 7 saturates).
    const float floors[W] = {1, 10, 30, 20, 100, 100, 100, 100};
    float dots[W], sims[W];
    const uint32_t mask =
        trelk::detail::interleaved_similarities_avx2(tile.data(), idx, vals, 1, norms, 1.0f, floors, 50.0f, dots, sims);
    // Lane 0 (0 < 1) no; 1 (10 >= 10) yes; 2 (20 < 30) no; 3 (30 >= 20) yes;
    // 4 (40) no; 5 and 6 reach floor_j 50; 7 saturated.
    EXPECT_EQ(mask, 0b11101010u);
}

// Lanes whose norm product is below the float-safe bound are handed back for
// the double recomputation, whatever their similarity; a zero norm is not.
TEST(InterleavedDots, MaskFlagsLanesWhoseFloatDotMayUnderflow) {
    if (!cpu_has_avx2_fma()) GTEST_SKIP() << "CPU lacks AVX2/FMA";
    constexpr std::size_t W = trelk::detail::kTileRows;
    trelk::aligned_vector<float> tile(W, 1e-20f);
    const int32_t idx[] = {0};
    const float vals[] = {1e-20f};
    const float norms[W] = {1e-20f, 1.0f, 0.0f, 1e-10f, 1e-30f, 1e-3f, 3e-20f, 1e-25f};
    const float floors[W] = {2, 2, 2, 2, 2, 2, 2, 2};
    float dots[W], sims[W];
    const uint32_t mask = trelk::detail::interleaved_similarities_avx2(tile.data(), idx, vals, 1, norms, 1e-20f, floors,
                                                                       2.0f, dots, sims);
    // Products with 1e-20: 1e-40, 1e-20, 0, 1e-30, 1e-50, 1e-23, 3e-40, 1e-45
    // against the bound 2^-95 (about 2.5e-29).
    EXPECT_EQ(mask, 0b11011001u);
    for (std::size_t r = 0; r < W; ++r) {
        EXPECT_EQ(trelk::float_dot_may_underflow(norms[r], 1e-20f), ((mask >> r) & 1u) != 0) << r;
    }
}

// Every pair of 1e-23-scaled rows underflows in float; the search must give
// the double-precision graph (the one a processor without AVX2 gives), for
// any thread count. With only half the rows scaled, the pairs of ordinary
// rows keep their float bits.
TEST(BruteForceKnnRaw, TinyRowsTakeTheDoublePath) {
    Csr tiny = random_csr(90, 60, 0.3, false, 17);
    for (float& v : tiny.values) v *= 1e-23f;
    const KnnGraph expected = reference_knn(tiny, 6, double_dot);
    EXPECT_TRUE(
        std::any_of(expected.similarities.begin(), expected.similarities.end(), [](float s) { return s > 0.5f; }));
    Csr half = random_csr(90, 60, 0.3, false, 18);
    for (std::size_t r = 0; r < half.n_rows; r += 2) {
        for (int32_t p = half.row_ptr[r]; p < half.row_ptr[r + 1]; ++p) half.values[p] *= 1e-23f;
    }
    for (int threads : {1, 2, 3}) {
        SCOPED_TRACE("threads=" + std::to_string(threads));
        ThreadCount scope(threads);
        expect_same_graph(trelk::brute_force_knn(tiny.matrix(), 6), expected);
        expect_same_graph(trelk::brute_force_knn(half.matrix(), 6), reference_knn(half, 6));
    }
}

struct SearchCase {
    const char* name;
    std::size_t n_rows, n_cols;
    double density;
    bool coarse;
    std::size_t k;
};

class BruteForceKnn : public ::testing::TestWithParam<SearchCase> {};

TEST_P(BruteForceKnn, MatchesPairByPairReferenceForAnyThreadCount) {
    const SearchCase& c = GetParam();
    const Csr csr = random_csr(c.n_rows, c.n_cols, c.density, c.coarse, 1234);
    const Block_CSR<float> matrix = csr.matrix();
    const KnnGraph expected = reference_knn(csr, c.k);
    for (int threads : {1, 2, 3, 7}) {
        SCOPED_TRACE("threads=" + std::to_string(threads));
        ThreadCount scope(threads);
        expect_same_graph(trelk::brute_force_knn(matrix, c.k), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, BruteForceKnn,
    ::testing::Values(SearchCase{"sparse", 300, 200, 0.05, false, 10}, SearchCase{"dense_rows", 157, 90, 0.6, false, 7},
                      SearchCase{"ties", 203, 12, 0.3, true, 15}, SearchCase{"k_above_n", 23, 40, 0.2, false, 40},
                      SearchCase{"single_column", 50, 1, 0.5, true, 5}, SearchCase{"no_columns", 9, 0, 0.0, false, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Values near 1e19 saturate the float accumulator (such rows are refused by
// validation, so the matrix is assembled by hand): the double recomputation
// must give what sparse_dot gives.
TEST(BruteForceKnnRaw, SaturatedFloatDotFallsBackToDouble) {
    Csr csr = random_csr(20, 24, 0.9, false, 99);
    for (float& v : csr.values) v *= 1e19f;
    Block_CSR<float> matrix;
    matrix.n_rows = csr.n_rows;
    matrix.n_cols = csr.n_cols;
    matrix.values.owned.assign(csr.values.begin(), csr.values.end());
    matrix.col_idx.owned.assign(csr.col_idx.begin(), csr.col_idx.end());
    matrix.row_ptr.owned.assign(csr.row_ptr.begin(), csr.row_ptr.end());
    expect_same_graph(trelk::brute_force_knn(matrix, 6), reference_knn(csr, 6));
}

TEST(BruteForceKnnRaw, BothSweepPathsAgree) {
    const Csr csr = random_csr(90, 70, 0.2, false, 5);
    const KnnGraph expected = reference_knn(csr, 5);
    for (bool tiled : {false, true}) {
        if (tiled && !cpu_has_avx2_fma()) continue;
        SCOPED_TRACE(tiled ? "tiled" : "single");
        trelk::detail::PairSweep sweep(trelk::Metric::cosine, csr.row_ptr.data(), csr.col_idx.data(), csr.values.data(),
                                       csr.n_rows, csr.n_cols, 5, 1, tiled);
        trelk::aligned_vector<float> scratch(sweep.scratch_floats(), 0.0f);
        // Uneven split: a diagonal block, then an off-diagonal pair.
        sweep.sweep({0, 37}, {0, 37}, scratch.data(), nullptr);
        sweep.sweep({37, 90}, {37, 90}, scratch.data(), nullptr);
        sweep.sweep({0, 37}, {37, 90}, scratch.data(), nullptr);
        EXPECT_TRUE(std::all_of(scratch.begin(), scratch.end(), [](float x) { return x == 0.0f; }));
        KnnGraph g = trelk::make_empty_graph(csr.n_rows, 5);
        sweep.write(g, 1);
        // The single-row path calls the dispatching kernel, so on any host
        // both paths agree with the reference at the same level.
        expect_same_graph(g, expected);
    }
}

TEST(BruteForceKnnRaw, RefusesMoreRowsThanInt32IdsCanName) {
    Block_CSR<float> matrix;  // never read: the row count alone is refused
    matrix.n_rows = std::size_t{2147483648};
    matrix.n_cols = 3;
    try {
        (void)trelk::brute_force_knn(matrix, 5);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "build_knn_graph: the matrix has 2147483648 rows, more than the 2147483647 that int32 "
                     "neighbour ids can name");
    }
}

TEST(BruteForceKnnRaw, EmptyShapesReturnAtOnce) {
    Csr none;
    EXPECT_TRUE(trelk::brute_force_knn(none.matrix(), 5).neighbours.empty());
    const Csr csr = random_csr(4, 6, 0.5, false, 3);
    const KnnGraph g = trelk::brute_force_knn(csr.matrix(), 0);
    EXPECT_EQ(g.k, 0u);
    EXPECT_TRUE(g.neighbours.empty());
    EXPECT_TRUE(g.similarities.empty());
}

}  // namespace
