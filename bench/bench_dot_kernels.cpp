// Dot-product kernels: AVX2 against the double scalar path, and the dense
// AVX2 distance against hnswlib's own inner-product distance.
//
// This file is compiled with -mavx2 -mfma so that hnswlib's headers pick
// their AVX kernels; the binary therefore only runs on AVX2 + FMA machines.
// Inputs cycle through a pool of rows or vectors larger than one, so that the
// measurement is not of a single row sitting in L1.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "hnsw/trelk_cosine_space.h"
#include "hnswlib/hnswlib.h"
#include "simd/dot_kernels.h"

namespace {

std::vector<float> random_floats(size_t n, std::mt19937& rng) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> out(n);
    for (auto& v : out) v = normal(rng);
    return out;
}

// A pool of stored rows with `nnz` distinct sorted columns each, and one
// dense vector of `n_cols` entries standing for the scattered partner row.
struct SparseFixture {
    static constexpr size_t kRows = 32;
    std::vector<float> dense;
    std::vector<std::vector<int32_t>> idx;
    std::vector<std::vector<float>> vals;

    SparseFixture(size_t nnz, size_t n_cols) {
        std::mt19937 rng(static_cast<uint32_t>(nnz * 31 + n_cols));
        dense = random_floats(n_cols, rng);
        std::vector<int32_t> all(n_cols);
        for (size_t c = 0; c < n_cols; ++c) all[c] = static_cast<int32_t>(c);
        for (size_t r = 0; r < kRows; ++r) {
            std::shuffle(all.begin(), all.end(), rng);
            std::vector<int32_t> row(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(nnz));
            std::sort(row.begin(), row.end());
            idx.push_back(std::move(row));
            vals.push_back(random_floats(nnz, rng));
        }
    }
};

template <typename Kernel>
void run_sparse(benchmark::State& state, Kernel kernel) {
    const size_t nnz = static_cast<size_t>(state.range(0));
    const SparseFixture f(nnz, static_cast<size_t>(state.range(1)));
    size_t r = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kernel(f.dense.data(), f.idx[r].data(), f.vals[r].data(), nnz));
        r = (r + 1) % SparseFixture::kRows;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(nnz));
}

void BM_sparse_avx2(benchmark::State& state) { run_sparse(state, trelk::sparse_dot_avx2); }
void BM_sparse_scalar(benchmark::State& state) { run_sparse(state, trelk::sparse_dot_scalar); }

void sparse_args(benchmark::internal::Benchmark* b) {
    for (auto [nnz, n_cols] :
         {std::pair{100, 2000}, {500, 2000}, {1000, 2000}, {100, 30000}, {1000, 10000}, {2000, 30000}, {5000, 30000}}) {
        b->Args({nnz, n_cols});
    }
    b->ArgNames({"nnz", "cols"});
}

BENCHMARK(BM_sparse_avx2)->Apply(sparse_args);
BENCHMARK(BM_sparse_scalar)->Apply(sparse_args);

// The dense kernels are compared the way the HNSW graph calls them: the
// cosine space's own distance functions behind a function pointer taking the
// dimension by address.
using DistFunc = float (*)(const void*, const void*, const void*);

void run_dense(benchmark::State& state, DistFunc f) {
    constexpr size_t kVectors = 256;
    size_t dim = static_cast<size_t>(state.range(0));
    std::mt19937 rng(static_cast<uint32_t>(dim));
    const std::vector<float> data = random_floats(kVectors * dim, rng);
    size_t i = 0;
    for (auto _ : state) {
        const float* a = data.data() + i * dim;
        const float* b = data.data() + ((i * 7 + 3) % kVectors) * dim;
        benchmark::DoNotOptimize(f(a, b, &dim));
        i = (i + 1) % kVectors;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(dim));
}

void BM_dense_avx2(benchmark::State& state) { run_dense(state, trelk::cosine_distance_avx2); }
void BM_dense_scalar(benchmark::State& state) { run_dense(state, trelk::detail::cosine_distance_scalar); }
void BM_dense_hnswlib(benchmark::State& state) {
    hnswlib::InnerProductSpace space(static_cast<size_t>(state.range(0)));
    run_dense(state, space.get_dist_func());
}

void dense_args(benchmark::internal::Benchmark* b) {
    for (int dim : {16, 30, 32, 50, 64, 100, 128, 256, 384, 512, 1000, 1024}) b->Arg(dim);
    b->ArgName("dim");
}

BENCHMARK(BM_dense_avx2)->Apply(dense_args);
BENCHMARK(BM_dense_scalar)->Apply(dense_args);
BENCHMARK(BM_dense_hnswlib)->Apply(dense_args);

}  // namespace

int main(int argc, char** argv) {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
        std::fprintf(stderr, "bench_dot_kernels: this processor lacks AVX2 or FMA\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
