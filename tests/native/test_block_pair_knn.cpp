// Block pairs of any row chunking, merged per row under (value, lower id),
// must give brute_force_knn's graph bit for bit under every metric: the pair
// sweep runs in the same orientation with the same kernel whatever the
// blocks are, and the 8-row tiles start wherever a block starts.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/block_csr.h"
#include "core/metric.h"
#include "core/top_k.h"
#include "exact/block_pair_knn.h"
#include "exact/brute_force_knn.h"
#include "graph_test_helpers.h"

namespace {

using trelk::Block_CSR;
using trelk::KnnGraph;
using trelk::detail::Candidate;

// Sparse rows as lists of (column, value), so that any range of them can be cut out as a matrix of
// its own.
struct Rows {
    std::size_t n_cols = 0;
    std::vector<std::vector<std::pair<int32_t, float>>> rows;

    // Builds rows [begin, end) at full width. Offsets restart at 0, so a block does not know its
    // place in the whole; callers pass its first row to block_pair_knn separately. begin == end
    // gives a valid matrix with no rows and row_ptr {0}. The local vectors may go out of scope
    // because from_raw copies them.
    Block_CSR<float> matrix(std::size_t begin, std::size_t end) const {
        std::vector<float> values;
        std::vector<int32_t> col_idx;
        std::vector<int32_t> row_ptr{0};
        for (std::size_t r = begin; r < end; ++r) {
            for (const auto& [c, v] : rows[r]) {
                col_idx.push_back(c);
                values.push_back(v);
            }
            row_ptr.push_back(static_cast<int32_t>(values.size()));
        }
        return Block_CSR<float>::from_raw(end - begin, n_cols, std::span<const float>(values),
                                          std::span<const int32_t>(col_idx), std::span<const int32_t>(row_ptr));
    }
};

// Varied row lengths, every seventh row empty; coarse values make exact ties.
Rows random_rows(std::size_t n, std::size_t n_cols, double density, bool coarse, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<float> value(-1.0f, 3.0f);
    Rows out;
    out.n_cols = n_cols;
    for (std::size_t r = 0; r < n; ++r) {
        std::vector<std::pair<int32_t, float>> entries;
        // The factor runs from 0.25 to 1.75, so density 0.15 gives rows between 0.0375 and 0.2625.
        // With d = 0 the test unit(rng) < d cannot hold, which empties rows 3, 10, 17 and so on.
        const double d = r % 7 == 3 ? 0.0 : density * (0.25 + 1.5 * unit(rng));
        for (std::size_t c = 0; c < n_cols; ++c) {
            if (unit(rng) < d)
                entries.emplace_back(static_cast<int32_t>(c), coarse ? float(1 + rng() % 2) : value(rng));
        }
        out.rows.push_back(entries);
    }
    return out;
}

// Merges every block pair's lists with a plain full sort per row.
KnnGraph blocked_graph(const Rows& rows, const std::vector<std::size_t>& sizes, std::size_t k, trelk::Metric metric) {
    // offsets[i] is the whole-matrix id of block i's first row. Sizes 9, 0, 17 give 0, 9, 9, 26:
    // an empty block repeats its offset.
    std::vector<std::size_t> offsets{0};
    for (std::size_t s : sizes) offsets.push_back(offsets.back() + s);
    const std::size_t n = offsets.back();
    std::vector<std::vector<Candidate>> all(n);
    // Appends the lists of count rows of g, starting at its row local_begin, to the whole-matrix
    // rows from first_row on. The neighbour ids need no shift, since block_pair_knn is given the
    // first rows and returns ids in that numbering.
    const auto collect = [&](const KnnGraph& g, std::size_t first_row, std::size_t local_begin, std::size_t count) {
        for (std::size_t r = 0; r < count; ++r) {
            for (std::size_t s = 0; s < k; ++s) {
                const std::size_t at = (local_begin + r) * k + s;
                // Negative ids mark unused slots, which occur when a block pair offers a row fewer
                // than k candidates.
                if (g.neighbours[at] >= 0) all[first_row + r].push_back({g.similarities[at], g.neighbours[at]});
            }
        }
    };
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const Block_CSR<float> a = rows.matrix(offsets[i], offsets[i + 1]);
        // Without a second block the call covers the pairs inside a.
        collect(trelk::block_pair_knn(a, offsets[i], nullptr, 0, k, metric), offsets[i], 0, sizes[i]);
        for (std::size_t j = i + 1; j < sizes.size(); ++j) {
            const Block_CSR<float> b = rows.matrix(offsets[j], offsets[j + 1]);
            // The graph lists a's rows first and then b's, so b's lists start at row sizes[i].
            // Since j > i, each pair of rows is seen by exactly one call and no neighbour is
            // collected twice.
            const KnnGraph g = trelk::block_pair_knn(a, offsets[i], &b, offsets[j], k, metric);
            collect(g, offsets[i], 0, sizes[i]);
            collect(g, offsets[j], sizes[i], sizes[j]);
        }
    }
    // Merging lists cut to k loses nothing: a neighbour among a row's k best overall is also among
    // the k best of its own block pair.
    KnnGraph graph = trelk::test::rank_candidates(all, k);
    graph.metric = metric;
    return graph;
}

// The sizes are rows per block and add up to the number of rows; coarse restricts stored values to
// 1 and 2.
struct Case {
    std::vector<std::size_t> sizes;
    std::size_t k;
    bool coarse;
};

TEST(BlockPairKnn, MergedBlockPairsEqualTheWholeMatrixSearch) {
    const std::vector<Case> cases = {
        {{61}, 5, false},                           // one block: the diagonal sweep alone
        {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 4, true},  // one row per block
        {{9, 0, 17, 3, 0, 32}, 6, false},           // uneven, empty blocks, tiles cut mid-block
        {{13, 24, 24}, 7, true},                    // ties across block borders
        {{5, 6}, 40, false},                        // k >= n: padding
        {{16, 16, 16, 16}, 3, false},               // whole tiles
    };
    for (const Case& c : cases) {
        std::size_t n = 0;
        for (std::size_t s : c.sizes) n += s;
        const Rows rows = random_rows(n, 50, 0.15, c.coarse, static_cast<uint32_t>(n * 31 + c.k));
        for (const trelk::Metric metric : trelk::kMetrics) {
            const KnnGraph whole = trelk::brute_force_knn(rows.matrix(0, n), c.k, metric);
            const KnnGraph blocked = blocked_graph(rows, c.sizes, c.k, metric);
            SCOPED_TRACE(::testing::Message() << "n=" << n << " k=" << c.k << " blocks=" << c.sizes.size() << " "
                                              << trelk::metric_name(metric));
            EXPECT_EQ(blocked.neighbours, whole.neighbours);
            // Bits are compared because float equality would take -0.0 for 0.0.
            EXPECT_EQ(trelk::test::bit_patterns(blocked.similarities), trelk::test::bit_patterns(whole.similarities));
        }
    }
}

TEST(BlockPairKnn, OffDiagonalPairsLeaveTheInnerPairsOut) {
    const Rows rows = random_rows(6, 10, 0.5, false, 3);
    const Block_CSR<float> a = rows.matrix(0, 3);
    const Block_CSR<float> b = rows.matrix(3, 6);
    // First rows 100 and 200 make a block-local id, 0 to 2, stand out in the result. Each row has
    // only the 3 rows of the other block as candidates, so with k = 6 slots 3 to 5 must be
    // padding. Row 3 of the graph has no stored entries and must still list three neighbours.
    const KnnGraph g = trelk::block_pair_knn(a, 100, &b, 200, 6);
    for (std::size_t r = 0; r < 6; ++r) {
        for (std::size_t s = 0; s < 6; ++s) {
            const int32_t id = g.neighbours[r * 6 + s];
            if (s >= 3) {
                EXPECT_EQ(id, -1);
                EXPECT_EQ(g.similarities[r * 6 + s], 0.0f);
            } else if (r < 3) {
                EXPECT_TRUE(id >= 200 && id < 203) << id;
            } else {
                EXPECT_TRUE(id >= 100 && id < 103) << id;
            }
        }
    }
}

TEST(BlockPairKnn, RefusesBlocksThatCannotBeMerged) {
    const Rows rows = random_rows(4, 10, 0.5, false, 5);
    const Block_CSR<float> a = rows.matrix(0, 2);
    const Block_CSR<float> b = rows.matrix(2, 4);
    Rows wide = rows;
    // Only the declared width changes. The stored columns stay below 10, so the matrix is valid
    // alone and the mismatch with a is what gets refused.
    wide.n_cols = 11;
    const Block_CSR<float> other_width = wide.matrix(2, 4);
    EXPECT_THROW(trelk::block_pair_knn(a, 0, &other_width, 2, 3), std::invalid_argument);
    // Block a has two rows, ids 5 and 6, and b would start at 6 again.
    EXPECT_THROW(trelk::block_pair_knn(a, 5, &b, 6, 3), std::invalid_argument);  // overlap
    // Two rows from 2147483646 would end at id 2147483647, which is refused; starting one lower,
    // as accepted below, ends at 2147483646.
    EXPECT_THROW(trelk::block_pair_knn(a, 2147483646, nullptr, 0, 3), std::invalid_argument);
    EXPECT_THROW(trelk::block_pair_knn(a, 0, &b, 2147483646, 3), std::invalid_argument);
    EXPECT_NO_THROW(trelk::block_pair_knn(a, 2147483645, nullptr, 0, 3));
    EXPECT_TRUE(trelk::block_pair_knn(a, 0, &b, 2, 0).neighbours.empty());
}

}  // namespace
