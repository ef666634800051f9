/*
 * Checks that result_size multiplies rows by k without silent wrap-around, throwing
 * std::invalid_argument once the product passes SIZE_MAX, and that make_empty_graph fills its
 * slots with -1 and 0.0f. The large cases assume a 64-bit std::size_t.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/knn_graph.h"

namespace {

using trelk::result_size;

constexpr std::size_t kTwoTo62 = std::size_t{1} << 62;

TEST(ResultSize, OverflowIsRefusedWithBothNumbers) {
    try {
        (void)result_size(kTwoTo62, 4);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "k=4 with 4611686018427387904 rows overflows the result size (n_rows * k exceeds SIZE_MAX)");
    }
}

TEST(ResultSize, LargestProductsThatFit) {
    // 3 * 2^62 is 13835058055282163712, still below 2^64; k = 4 reaches 2^64 exactly, which the
    // test above expects to be refused.
    EXPECT_EQ(result_size(kTwoTo62, 3), std::size_t{13835058055282163712u});
    EXPECT_EQ(result_size(std::numeric_limits<std::size_t>::max(), 1), std::numeric_limits<std::size_t>::max());
}

TEST(ResultSize, ZeroKIsZeroForAnyRowCount) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, kTwoTo62, std::numeric_limits<std::size_t>::max()}) {
        EXPECT_EQ(result_size(n, 0), 0u) << "n_rows=" << n;
    }
}

TEST(MakeEmptyGraph, FillsEverySlotWithTheEmptyMarker) {
    const trelk::KnnGraph g = trelk::make_empty_graph(3, 2);
    EXPECT_EQ(g.k, 2u);
    EXPECT_EQ(g.neighbours, std::vector<int32_t>(6, -1));
    EXPECT_EQ(g.similarities, std::vector<float>(6, 0.0f));
}

}  // namespace
