#include "exact/round_robin_schedule.h"

#include <numeric>

namespace trelk::detail {

std::vector<std::vector<BlockPair>> round_robin_schedule(std::size_t nb) {
    std::vector<std::vector<BlockPair>> rounds;
    if (nb < 2) return rounds;

    // An odd count gets one empty seat (number nb); whoever meets it sits
    // the round out.
    const std::size_t seats = nb % 2 == 0 ? nb : nb + 1;
    std::vector<std::size_t> arr(seats);
    std::iota(arr.begin(), arr.end(), std::size_t{0});

    rounds.reserve(seats - 1);
    for (std::size_t r = 0; r + 1 < seats; ++r) {
        std::vector<BlockPair> round;
        round.reserve(seats / 2);
        for (std::size_t x = 0; x < seats / 2; ++x) {
            const std::size_t a = arr[x];
            const std::size_t b = arr[seats - 1 - x];
            if (a == nb || b == nb) continue;
            round.emplace_back(a < b ? a : b, a < b ? b : a);
        }
        rounds.push_back(std::move(round));
        // Seat 0 stays; the others move one place round the circle.
        const std::size_t last = arr[seats - 1];
        for (std::size_t s = seats - 1; s > 1; --s) arr[s] = arr[s - 1];
        arr[1] = last;
    }
    return rounds;
}

}  // namespace trelk::detail
