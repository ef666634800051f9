// The lock-free pair phase relies on two properties of the schedule: every
// pair of blocks meets exactly once, and no block plays twice in one round.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "exact/round_robin_schedule.h"

namespace {

using trelk::detail::BlockPair;
using trelk::detail::round_robin_schedule;
using Rounds = std::vector<std::vector<BlockPair>>;

TEST(RoundRobinSchedule, EveryPairOnceAndNoBlockTwiceInARound) {
    for (std::size_t nb = 1; nb <= 40; ++nb) {
        SCOPED_TRACE("nb=" + std::to_string(nb));
        const Rounds rounds = round_robin_schedule(nb);
        std::set<BlockPair> seen;
        for (const auto& round : rounds) {
            // Renewed for each round, while seen lasts through all of them: a block may return in
            // a later round, a pair may not.
            std::set<std::size_t> blocks_in_round;
            for (const auto& [a, b] : round) {
                // Smaller block first gives a pair one spelling, so (1, 0) cannot pass as new
                // beside (0, 1).
                ASSERT_LT(a, b);
                ASSERT_LT(b, nb);
                EXPECT_TRUE(blocks_in_round.insert(a).second) << "block " << a << " twice in a round";
                EXPECT_TRUE(blocks_in_round.insert(b).second) << "block " << b << " twice in a round";
                EXPECT_TRUE(seen.insert({a, b}).second) << "pair (" << a << ", " << b << ") twice";
            }
            // A round seats everyone but at most one block.
            EXPECT_EQ(round.size(), nb / 2);
        }
        // As repeats are caught above, the count shows that no pair is missing: nb = 5 gives 10
        // pairs in 5 rounds of 2, nb = 4 gives 6 in 3 rounds of 2.
        EXPECT_EQ(seen.size(), nb * (nb - 1) / 2);
        EXPECT_EQ(rounds.size(), nb < 2 ? 0 : (nb % 2 == 0 ? nb - 1 : nb));
    }
}

struct ExactCase {
    std::size_t nb;
    Rounds rounds;
};

class RoundRobinExact : public ::testing::TestWithParam<ExactCase> {};

TEST_P(RoundRobinExact, MatchesTheCircleMethod) { EXPECT_EQ(round_robin_schedule(GetParam().nb), GetParam().rounds); }

// Vectors compare in order, so these cases also fix the order of the rounds and of the pairs
// within one. The rounds for 3 are those for 4 without block 3's pairs: {0, 3}, {1, 2} leaves {1,
// 2}, and block 0 sits out.
INSTANTIATE_TEST_SUITE_P(SmallCounts, RoundRobinExact,
                         ::testing::Values(ExactCase{0, {}}, ExactCase{1, {}}, ExactCase{2, {{{0, 1}}}},
                                           ExactCase{3, {{{1, 2}}, {{0, 2}}, {{0, 1}}}},
                                           ExactCase{4, {{{0, 3}, {1, 2}}, {{0, 2}, {1, 3}}, {{0, 1}, {2, 3}}}}),
                         [](const auto& info) { return "nb" + std::to_string(info.param.nb); });

}  // namespace
