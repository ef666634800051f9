#include "nndescent/nndescent_params.h"

#include <algorithm>
#include <cmath>

namespace trelk::detail {

NnDescentSettings resolve_settings(std::size_t n, std::size_t k, const NnDescentParams& params) {
    NnDescentSettings s{};
    // Recall of a fixed internal degree falls as n grows (more points compete
    // for each list), so the degree grows with log n; small k still needs a
    // few spare entries, or points whose neighbourhoods are crowded stall.
    const double decades = std::max(0.0, std::log10(static_cast<double>(std::max<std::size_t>(n, 1))) - 4.0);
    const auto auto_degree = static_cast<std::size_t>(std::ceil(static_cast<double>(k) * (1.0 + 0.33 * decades)));
    s.degree = params.internal_degree ? params.internal_degree : std::max({auto_degree, k + 5, std::size_t{16}});
    s.degree = std::max(s.degree, k);
    s.candidates = params.max_candidates ? params.max_candidates : s.degree + (s.degree + 3) / 4;
    s.trees = params.n_trees ? params.n_trees : static_cast<std::size_t>(std::clamp(3.0 + decades, 3.0, 8.0));
    s.leaf_size = params.leaf_size ? params.leaf_size : std::max<std::size_t>(64, s.degree + 1);
    s.max_iterations =
        params.max_iterations
            ? params.max_iterations
            : std::max<std::size_t>(
                  5, static_cast<std::size_t>(std::log2(static_cast<double>(std::max<std::size_t>(n, 2)))));
    s.stop_fraction = 0.005;
    // Smaller blocks hold fewer pending offers and see fresher worst
    // similarities; larger ones pay the per-block pass over the ranges less often.
    s.join_block = std::clamp<std::size_t>(n / 16, 4096, 16384);
    s.ordered_updates = params.ordered_updates;
    s.exact_below = std::max<std::size_t>(2048, s.leaf_size);
    s.offer_budget = std::size_t{1} << 22;
    return s;
}

bool NnDescentSettings::compares_every_pair(std::size_t m) const noexcept {
    // NN-descent compares about m * candidates^2 pairs per round and pays
    // for trees, offers and updates besides; the exact search compares m^2
    // with none of that. The factor is where the measured times cross.
    constexpr double kDescentCostPerCandidatePair = 8.0;
    const double c = static_cast<double>(candidates);
    return m <= exact_below || static_cast<double>(m) <= kDescentCostPerCandidatePair * c * c;
}

}  // namespace trelk::detail
