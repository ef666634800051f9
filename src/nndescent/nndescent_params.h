#pragma once

#include <cstddef>
#include <cstdint>

#include "core/limits.h"
#include "core/metric.h"

namespace trelk {

// Caller's knobs of the NN-descent builder; 0 means "derive from n and k".
struct NnDescentParams {
    std::size_t internal_degree = 0;  // neighbours kept per point while building (>= k)
    std::size_t max_candidates = 0;   // new (and old) candidates joined per point and round
    std::size_t n_trees = 0;          // random-projection trees of the initial graph
    std::size_t leaf_size = 0;        // rows per tree leaf at most
    std::size_t max_iterations = 0;   // rounds of NN-descent at most
    uint64_t random_seed = 100;
    int num_threads = 0;  // 0: the OpenMP maximum
    std::size_t max_index_bytes = kDefaultMaxIndexBytes;
    // Updates applied in a fixed order: the same graph for any thread count.
    // Off, they go straight into the lists under a lock as threads find them
    // (a little faster; the graph then varies with thread timing).
    bool ordered_updates = true;
    Metric metric = Metric::cosine;
};

namespace detail {

// Every knob resolved for n rows and k neighbours.
struct NnDescentSettings {
    std::size_t degree;
    std::size_t candidates;
    std::size_t trees;
    std::size_t leaf_size;
    std::size_t max_iterations;
    double stop_fraction;      // stop once a round changes fewer than this share of n x degree entries
    std::size_t join_block;    // points joined between two applications of the offers
    std::size_t exact_below;   // up to this many rows, every pair is compared: the graph is exact
    std::size_t offer_budget;  // most offers one join block may send in the worst case (bounds their memory)
    bool ordered_updates;

    // Whether m rows are searched by comparing every pair: few rows, or so
    // many neighbours per row that NN-descent, whose work grows with the
    // square of its candidate lists, would compare more pairs than that.
    bool compares_every_pair(std::size_t m) const noexcept;
    // The most offers point p's join may send: every pair of its new
    // candidates, and every new with every old one, to both sides.
    static std::size_t join_offers(std::size_t n_new, std::size_t n_old) noexcept {
        return n_new * (n_new > 0 ? n_new - 1 : 0) + 2 * n_new * n_old;
    }
};

NnDescentSettings resolve_settings(std::size_t n, std::size_t k, const NnDescentParams& params);

}  // namespace detail
}  // namespace trelk
