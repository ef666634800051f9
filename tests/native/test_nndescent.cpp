/*
 * Tests the building blocks of the nearest-neighbour descent one at a time: dot-product kernels,
 * reverse edges, candidate sampling, bounded neighbour lists, the applying of offers,
 * random-projection trees and row preparation. Two helpers make seeded rows and graphs as input.
 * Much of the checking is that a result does not change with thread count, input order or the way
 * work is split. Where slot order is free, lists are therefore compared as sets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "nndescent/apply_offers.h"
#include "nndescent/candidate_lists.h"
#include "nndescent/hash_priority.h"
#include "nndescent/neighbour_lists.h"
#include "nndescent/reverse_edges.h"
#include "nndescent/rp_tree.h"
#include "nndescent/prepared_rows.h"
#include "simd/block_dots.h"

namespace trelk::detail {
namespace {

PreparedRows random_rows(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<float> data(n * dim);
    for (float& v : data) v = normal(rng);
    std::vector<int32_t> ids(n);
    // The ids are the identity, so position i in the prepared rows is row i of the data.
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<int32_t>(i);
    return gather_prepared_rows(data.data(), dim, Metric::cosine, ids, 2);
}

// A similarity of its own for every pair, symmetric like the builder's, in
// sixteenths so that many pairs tie.
float pair_sim(std::size_t a, std::size_t b) {
    // Putting the smaller id in the upper half gives (a, b) and (b, a) the same key, hence the
    // same similarity. Ids have to fit in 32 bits for the keys to stay distinct.
    const uint64_t h = mix64((std::min(a, b) << 32) | std::max(a, b));
    // The remainder 0 to 32 maps onto -1 to 1: 24 gives 24 / 16 - 1 = 0.5. All 33 values are exact
    // in float, so ties are true ties.
    return static_cast<float>(h % 33) / 16.0f - 1.0f;
}

// A working graph with random lists and flags.
NeighbourLists random_graph(std::size_t n, std::size_t degree, unsigned seed) {
    NeighbourLists graph(n, degree);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> id(0, static_cast<int32_t>(n) - 1);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t t = 0; t < degree; ++t) {
            const int32_t j = id(rng);
            // A row is never offered to itself. Skipped draws and repeated ids can leave a list
            // with fewer than degree neighbours, so users of the graph must expect empty slots.
            if (static_cast<std::size_t>(j) != i) graph.offer(i, pair_sim(i, static_cast<std::size_t>(j)), j);
        }
        // Flags are drawn after the last offer, so they replace whatever the offers left there and
        // give a mix of new and old entries.
        for (std::size_t s = 0; s < degree; ++s) graph.is_new(i)[s] = static_cast<uint8_t>(rng() & 1);
    }
    return graph;
}

bool cpu_has_avx2_fma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

TEST(BlockDots, Avx2KernelEqualsItsScalarTwinBitForBit) {
    // Running the kernel on a CPU without these instructions would end the whole test program, so
    // the test is skipped instead.
    if (!cpu_has_avx2_fma()) GTEST_SKIP() << "CPU lacks AVX2/FMA";
    // The sizes lie below, on and between multiples of eight, so both padded and full rows are
    // covered.
    for (std::size_t dim : {1u, 7u, 8u, 13u, 50u, 64u}) {
        const PreparedRows rows = random_rows(9, dim, static_cast<unsigned>(dim));
        const float* block[kBlockLanes];
        for (std::size_t l = 0; l < kBlockLanes; ++l) block[l] = rows.row(l + 1);
        float out[kBlockLanes];
        // The kernel runs over the stride, not dim; the padding is zero and adds nothing to the
        // sum.
        block_dots8_avx2(rows.row(0), block, rows.stride, out);
        for (std::size_t l = 0; l < kBlockLanes; ++l) {
            const float twin = block_dot_fma_reference(rows.row(0), block[l], rows.stride);
            // Comparing bytes is stricter than comparing floats, which would take 0.0 and -0.0 as
            // equal.
            EXPECT_EQ(std::memcmp(&out[l], &twin, sizeof(float)), 0) << "dim " << dim << " lane " << l;
            // The same pair in another lane and the other way round gives the same bits.
            const float* swapped[kBlockLanes];
            // With row 0 in every lane, each result of the second call is the same pair with its
            // arguments exchanged. The lane three further on, wrapping round at the end, is the
            // one compared.
            for (std::size_t m = 0; m < kBlockLanes; ++m) swapped[m] = rows.row(0);
            swapped[(l + 3) % kBlockLanes] = rows.row(0);
            float back[kBlockLanes];
            block_dots8_avx2(block[l], swapped, rows.stride, back);
            EXPECT_EQ(std::memcmp(&out[l], &back[(l + 3) % kBlockLanes], sizeof(float)), 0);
        }
    }
}

TEST(BlockDots, BaselineKernelIsADotProduct) {
    const PreparedRows rows = random_rows(9, 37, 5);
    const float* block[kBlockLanes];
    for (std::size_t l = 0; l < kBlockLanes; ++l) block[l] = rows.row(l + 1);
    float out[kBlockLanes];
    block_dots8_baseline(rows.row(0), block, rows.stride, out);
    for (std::size_t l = 0; l < kBlockLanes; ++l) {
        double expect = 0.0;
        for (std::size_t j = 0; j < rows.stride; ++j) expect += double(rows.row(0)[j]) * block[l][j];
        // The rows are scaled to unit length for cosine, so the dot products lie between -1 and 1
        // and an absolute tolerance is enough.
        EXPECT_NEAR(out[l], expect, 1e-6);
    }
}

TEST(ReverseEdges, EveryEdgeIsListedOnceUnderItsTargetWithItsFlag) {
    const NeighbourLists graph = random_graph(500, 12, 1);
    ReverseEdges reverse;
    build_reverse_edges(graph, 3, reverse);
    // Multisets keep repeats, so an edge listed twice shows up as a difference; a plain set would
    // hide it. The key is target, source and flag.
    std::multiset<std::tuple<uint32_t, uint32_t, bool>> expected, listed;
    for (std::size_t i = 0; i < graph.size(); ++i) {
        for (std::size_t s = 0; s < graph.degree(); ++s) {
            // A negative id marks an empty slot, which has no edge to reverse.
            if (graph.ids(i)[s] >= 0) expected.emplace(graph.ids(i)[s], i, graph.is_new(i)[s] != 0);
        }
    }
    // This has to hold before the loop below, which reads offsets[j + 1] for the last row too: the
    // edges into j occupy offsets[j] up to, but not including, offsets[j + 1].
    ASSERT_EQ(reverse.offsets.size(), graph.size() + 1);
    for (std::size_t j = 0; j < graph.size(); ++j) {
        for (std::size_t e = reverse.offsets[j]; e < reverse.offsets[j + 1]; ++e) {
            const uint32_t source = reverse.sources[e];
            // One word carries both the source row and, in kNewEdgeBit, the flag, so the bit is
            // masked off to recover the row.
            listed.emplace(j, source & ~ReverseEdges::kNewEdgeBit, (source & ReverseEdges::kNewEdgeBit) != 0);
        }
    }
    EXPECT_EQ(listed, expected);
}

TEST(CandidateLists, SampleIsDistinctBoundedAndIndependentOfThreadsAndEdgeOrder) {
    NeighbourLists a = random_graph(400, 16, 2);
    // Building candidates changes the flags of the graph it is given, so each run needs its own
    // copy.
    NeighbourLists b = a;
    ReverseEdges reverse;
    build_reverse_edges(a, 1, reverse);
    ReverseEdges shuffled = reverse;
    std::mt19937 rng(9);
    for (std::size_t j = 0; j + 1 < shuffled.offsets.size(); ++j) {
        // Shuffles only inside one target's range. The offsets stay valid and each edge stays
        // under its target; just the order in which edges are met changes.
        std::shuffle(shuffled.sources.begin() + static_cast<std::ptrdiff_t>(shuffled.offsets[j]),
                     shuffled.sources.begin() + static_cast<std::ptrdiff_t>(shuffled.offsets[j + 1]), rng);
    }
    CandidateLists ca, cb;
    const std::size_t total_a = build_candidate_lists(a, reverse, 6, 100, 3, 1, ca);
    const std::size_t total_b = build_candidate_lists(b, shuffled, 6, 100, 3, 3, cb);
    EXPECT_EQ(total_a, total_b);
    EXPECT_EQ(ca.new_count, cb.new_count);
    EXPECT_EQ(ca.old_count, cb.old_count);
    // The same candidates, compared as sets: the join does not depend on their order.
    auto as_set = [](const int32_t* ids, uint32_t count) { return std::set<int32_t>(ids, ids + count); };
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_LE(ca.new_count[i], 6u);
        const std::set<int32_t> fresh = as_set(ca.fresh(i), ca.new_count[i]);
        // The set is as large as the count only if no candidate was sampled twice.
        EXPECT_EQ(fresh.size(), ca.new_count[i]);
        EXPECT_EQ(fresh, as_set(cb.fresh(i), cb.new_count[i]));
        EXPECT_EQ(as_set(ca.old(i), ca.old_count[i]), as_set(cb.old(i), cb.old_count[i]));
        EXPECT_EQ(std::memcmp(a.is_new(i), b.is_new(i), a.degree()), 0);
        // A forward neighbour that was chosen is flagged old now.
        for (std::size_t s = 0; s < a.degree(); ++s) {
            // Candidates that came in through reverse edges may be missing from row i's own list,
            // so only those found there have a flag to check.
            if (fresh.count(a.ids(i)[s])) EXPECT_EQ(a.is_new(i)[s], 0);
        }
    }
}

TEST(NeighbourLists, KeptSetDoesNotDependOnOfferOrder) {
    std::vector<std::pair<float, int32_t>> offers;
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> sim(0.0f, 1.0f);
    // The 28 multiples of 7 share the similarity 0.5, so the offers contain ties as well as
    // distinct values.
    for (int32_t id = 1; id < 200; ++id) offers.emplace_back(id % 7 == 0 ? 0.5f : sim(rng), id);
    // Repeats every third offer exactly. Ids start at 1 and were appended in order, so id sits at
    // index id - 1; this holds only before the first shuffle.
    for (int32_t id = 1; id < 200; id += 3) offers.emplace_back(offers[static_cast<std::size_t>(id - 1)]);
    std::set<std::pair<float, int32_t>> first;
    for (int trial = 0; trial < 5; ++trial) {
        std::shuffle(offers.begin(), offers.end(), rng);
        NeighbourLists graph(1, 10);
        for (const auto& [s, id] : offers) graph.offer(0, s, id);
        std::set<std::pair<float, int32_t>> kept;
        for (std::size_t s = 0; s < 10; ++s) kept.emplace(graph.sims(0)[s], graph.ids(0)[s]);
        // Ten distinct pairs means that a repeated offer did not take up a second slot.
        EXPECT_EQ(kept.size(), 10u);
        // The first order sets the reference that the later shuffles must reproduce.
        if (trial == 0) first = kept;
        EXPECT_EQ(kept, first);
    }
}

TEST(ApplyOffers, GraphAndCountDoNotDependOnHowOffersAreSplit) {
    const NeighbourLists start = random_graph(300, 8, 3);
    std::vector<Offer> offers;
    std::mt19937 rng(6);
    std::uniform_int_distribution<int32_t> id(0, 299);
    for (int t = 0; t < 5000; ++t) {
        const int32_t a = id(rng), b = id(rng);
        // Pairs may be drawn more than once, in either direction, but pair_sim always gives them
        // the same similarity.
        if (a != b) offers.push_back({a, b, pair_sim(static_cast<std::size_t>(a), static_cast<std::size_t>(b))});
    }
    NeighbourLists one = start, three = start;
    auto bucketed = [&](std::size_t parts) {
        std::vector<OfferBuckets> buckets(parts);
        // Rounds up, so that the last targets get a range even when it is only partly filled.
        for (auto& b : buckets) b.by_range.resize((start.size() + kTargetsPerRange - 1) / kTargetsPerRange);
        // Walks the offers backwards and deals them out in turn: with three parts, offer 7 goes to
        // part 1. The test before the decrement ends the loop at zero without an unsigned index
        // wrapping round.
        for (std::size_t o = offers.size(); o-- > 0;) buckets[o % parts].add(offers[o]);
        return buckets;
    };
    auto single = bucketed(1);
    auto split = bucketed(3);
    const std::size_t count_one = apply_offers(one, single, 1);
    const std::size_t count_three = apply_offers(three, split, 3);
    EXPECT_EQ(count_one, count_three);
    // Guards against an empty comparison: two runs that inserted nothing would agree as well.
    EXPECT_GT(count_one, 0u);
    // Applying the offers also empties the buckets, which is why each run gets its own set.
    EXPECT_EQ(single[0].size(), 0u);
    for (std::size_t i = 0; i < start.size(); ++i) {
        std::set<std::pair<int32_t, float>> a, b;
        for (std::size_t s = 0; s < 8; ++s) {
            a.emplace(one.ids(i)[s], one.sims(i)[s]);
            b.emplace(three.ids(i)[s], three.sims(i)[s]);
            // kJustInserted may exist only while offers are being applied; none may be left in the
            // flags afterwards.
            EXPECT_NE(one.is_new(i)[s], NeighbourLists::kJustInserted);
        }
        EXPECT_EQ(a, b);
        EXPECT_EQ(one.worst()[i], three.worst()[i]);
    }
}

TEST(RpTree, LeavesPartitionTheRowsAndRespectTheLeafSize) {
    const PreparedRows rows = random_rows(3000, 10, 7);
    const TreeLeaves leaves = rp_tree_leaves(rows, 50, 100, 1);
    std::vector<int32_t> seen(leaves.order);
    std::sort(seen.begin(), seen.end());
    // Once sorted, the order must read 0, 1, 2 and so on, so no row is missing or sits in two
    // leaves.
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int32_t>(i));
    ASSERT_EQ(leaves.bounds.front(), 0u);
    ASSERT_EQ(leaves.bounds.back(), 3000u);
    for (std::size_t l = 0; l < leaves.leaf_count(); ++l) {
        // Leaf l covers bounds[l] up to, but not including, bounds[l + 1], so strictly rising
        // bounds rule out empty leaves.
        EXPECT_GT(leaves.bounds[l + 1], leaves.bounds[l]);
        EXPECT_LE(leaves.bounds[l + 1] - leaves.bounds[l], 50u);
    }
    // Same seed and tree: same leaves; another tree number: other leaves.
    EXPECT_EQ(rp_tree_leaves(rows, 50, 100, 1).order, leaves.order);
    EXPECT_NE(rp_tree_leaves(rows, 50, 100, 2).order, leaves.order);
}

// No plane can separate equal rows, so splitting must still make progress without help from the
// data. With at most 64 rows a leaf, 700 rows need at least 11 leaves.
TEST(RpTree, IdenticalRowsStillSplitIntoSmallLeaves) {
    std::vector<float> data(700 * 4, 1.0f);
    std::vector<int32_t> ids(700);
    for (std::size_t i = 0; i < 700; ++i) ids[i] = static_cast<int32_t>(i);
    const PreparedRows rows = gather_prepared_rows(data.data(), 4, Metric::cosine, ids, 1);
    const TreeLeaves leaves = rp_tree_leaves(rows, 64, 100, 0);
    for (std::size_t l = 0; l < leaves.leaf_count(); ++l) EXPECT_LE(leaves.bounds[l + 1] - leaves.bounds[l], 64u);
}

TEST(PreparedRows, ScanFindsTheLowestNonFiniteRowAndPadsWithZeros) {
    std::vector<float> data(5000 * 3, 1.0f);
    data[4000 * 3 + 1] = std::numeric_limits<float>::infinity();
    // The lower bad row holds NaN and the higher one infinity, so the scan has to recognise both
    // and report the smallest row index, 2100.
    data[2100 * 3 + 2] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(scan_rows(data.data(), 5000, 3, Metric::cosine, 3).first_non_finite, 2100u);
    const PreparedRows rows = random_rows(3, 3, 1);
    // Three columns are padded to a stride of eight floats.
    EXPECT_EQ(rows.stride, 8u);
    for (std::size_t i = 0; i < 3; ++i) {
        double norm = 0.0;
        for (std::size_t j = 0; j < 8; ++j) norm += double(rows.row(i)[j]) * rows.row(i)[j];
        // The norm is summed over the whole stride, so anything but zero in the padding would
        // count towards it too.
        EXPECT_NEAR(norm, 1.0, 1e-6);
        for (std::size_t j = 3; j < 8; ++j) EXPECT_EQ(rows.row(i)[j], 0.0f);
    }
}

}  // namespace
}  // namespace trelk::detail
