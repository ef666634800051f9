#include "nndescent/nndescent_graph.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>

#include <omp.h>

#include "core/limits.h"
#include "runtime/parallel_error.h"
#include "nndescent/apply_offers.h"
#include "nndescent/candidate_lists.h"
#include "nndescent/final_lists.h"
#include "nndescent/local_join.h"
#include "nndescent/neighbour_lists.h"
#include "nndescent/prepared_rows.h"
#include "nndescent/reverse_edges.h"
#include "nndescent/rp_tree.h"
#include "runtime/parallel_chunks.h"
#include "runtime/thread_count.h"

namespace trelk {

namespace detail {
namespace {

constexpr std::size_t kLeavesPerChunk = 16;
constexpr std::size_t kJoinPointsPerChunk = 256;

void join_leaves(const PreparedRows& rows, const TreeLeaves& leaves, NeighbourLists& graph, int threads) {
    for_each_chunk(
        leaves.leaf_count(), threads, "NN-descent initialisation",
        [&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t l = begin; l < end; ++l) {
                join_group(rows, leaves.order.data() + leaves.bounds[l], leaves.bounds[l + 1] - leaves.bounds[l],
                           graph);
            }
        },
        kLeavesPerChunk);
}

constexpr std::size_t kExactPointsPerChunk = 32;

// Every point compared with every other, each list written by one thread
// only, the offers of a list in increasing id order: the exact best `degree`
// of every point, the same for any thread count. Counts one progress unit
// per point.
void join_every_pair(const PreparedRows& rows, NeighbourLists& graph, int threads) {
    const std::size_t m = graph.size();
    std::vector<int32_t> all(m);
    std::iota(all.begin(), all.end(), 0);
    for_each_chunk(
        m, threads, "NN-descent exact search",
        [&](std::size_t, std::size_t begin, std::size_t end, const ParallelError& region) {
            for (std::size_t p = begin; p < end; ++p) {
                const auto a = static_cast<int32_t>(p);
                dots_against(rows, a, all.data(), m, [&](int32_t b, float sim) {
                    if (b != a) graph.offer(p, sim, b);
                });
            }
            region.advance(end - begin);
        },
        kExactPointsPerChunk);
}

// The end of the join block that starts at `begin`: at most join_block
// points, and no more than offer_budget offers in the worst case (at least
// one point). Fixed by the candidate lists alone, so the blocks, and with
// them the graph, do not depend on the thread count.
std::size_t join_block_end(const CandidateLists& candidates, std::size_t begin, std::size_t n,
                           const NnDescentSettings& s) {
    const std::size_t last = std::min(n, begin + s.join_block);
    std::size_t offers = 0;
    std::size_t end = begin;
    while (end < last) {
        const std::size_t more = NnDescentSettings::join_offers(candidates.new_count[end], candidates.old_count[end]);
        if (end > begin && offers + more > s.offer_budget) break;
        offers += more;
        ++end;
    }
    return end;
}

// One round: sample candidates, then join and apply block by block. Returns
// the number of list entries that changed.
std::size_t descend_once(const PreparedRows& rows, NeighbourLists& graph, const NnDescentSettings& s, uint64_t seed,
                         uint64_t round, int threads, ReverseEdges& reverse, CandidateLists& candidates,
                         std::vector<OfferBuckets>& buffers, std::atomic<uint8_t>* locks) {
    build_reverse_edges(graph, threads, reverse);
    if (build_candidate_lists(graph, reverse, s.candidates, seed, round, threads, candidates) == 0) return 0;
    const std::size_t n = graph.size();
    for (auto& buffer : buffers) buffer.by_range.resize(chunk_count(n, kTargetsPerRange));
    std::size_t changed = 0;
    for (std::size_t block = 0, block_end = 0; block < n; block = block_end) {
        block_end = s.ordered_updates ? join_block_end(candidates, block, n, s) : std::min(n, block + s.join_block);
        if (s.ordered_updates) {
            const float* worst = graph.worst();
            for_each_chunk(
                block_end - block, threads, "NN-descent local join",
                [&](std::size_t, std::size_t begin, std::size_t end) {
                    OfferBuckets& out = buffers[static_cast<std::size_t>(omp_get_thread_num())];
                    local_join(
                        rows, candidates, [worst](int32_t i) { return worst[i]; }, block + begin, block + end,
                        [&out](int32_t target, int32_t id, float sim) { out.add({target, id, sim}); });
                },
                kJoinPointsPerChunk);
            changed += apply_offers(graph, buffers, threads);
        } else {
            // Offers go straight into the lists under a per-point lock, in
            // whatever order the threads reach them.
            std::vector<std::size_t> inserted(chunk_count(block_end - block, kJoinPointsPerChunk), 0);
            for_each_chunk(
                block_end - block, threads, "NN-descent local join",
                [&](std::size_t chunk, std::size_t begin, std::size_t end) {
                    local_join(
                        rows, candidates, [&graph](int32_t i) { return graph.worst_now(static_cast<std::size_t>(i)); },
                        block + begin, block + end, [&](int32_t target, int32_t id, float sim) {
                            std::atomic<uint8_t>& lock = locks[static_cast<std::size_t>(target)];
                            while (lock.exchange(1, std::memory_order_acquire)) {
                            }
                            inserted[chunk] += graph.offer(static_cast<std::size_t>(target), sim, id);
                            lock.store(0, std::memory_order_release);
                        });
                },
                kJoinPointsPerChunk);
            changed += std::accumulate(inserted.begin(), inserted.end(), std::size_t{0});
        }
    }
    return changed;
}

}  // namespace
}  // namespace detail

KnnGraph build_nndescent_graph(const float* data, std::size_t n, std::size_t dim, std::size_t k,
                               const NnDescentParams& params) {
    using namespace detail;
    check_approximate_self_graph("nndescent", params.metric);
    result_size(n, k);
    if (n == 0 || dim == 0 || k == 0) return make_empty_graph(n, k);
    check_id_range("build_knn_graph_dense", n);
    check_memory_ceiling(nndescent_graph_bytes(n, dim, k, params), params.max_index_bytes, "NN-descent graph",
                         std::to_string(n) + " points x " + std::to_string(dim) + " dims");
    const NnDescentSettings s = resolve_settings(n, k, params);
    const int threads = resolve_thread_count(params.num_threads);

    const Metric metric = params.metric;
    RowScan scan = scan_rows(data, n, dim, metric, threads);
    if (scan.first_non_finite != n) {
        throw std::runtime_error("NN-descent graph construction failed: row " + std::to_string(scan.first_non_finite) +
                                 " contains a non-finite value");
    }
    std::vector<int32_t> original, blank_rows;
    for (std::size_t i = 0; i < n; ++i) {
        (without_direction(metric, scan.terms[i]) ? blank_rows : original).push_back(static_cast<int32_t>(i));
    }
    const std::size_t m = original.size();
    const bool exact = s.compares_every_pair(m);

    // Rows reordered by the first tree's leaves, so a leaf's rows and most
    // of a point's neighbours sit close together in memory.
    PreparedRows rows;
    TreeLeaves first;
    {
        PreparedRows unordered = gather_prepared_rows(data, dim, metric, original, threads);
        first = exact ? TreeLeaves{} : rp_tree_leaves(unordered, s.leaf_size, params.random_seed, 0);
        if (exact) {
            first.order.resize(m);
            std::iota(first.order.begin(), first.order.end(), 0);
            first.bounds = {0, m};
        }
        rows = permute_rows(unordered, first.order, threads);
        std::vector<int32_t> reordered(m);
        for (std::size_t q = 0; q < m; ++q) reordered[q] = original[static_cast<std::size_t>(first.order[q])];
        original.swap(reordered);
        std::iota(first.order.begin(), first.order.end(), 0);
    }

    NeighbourLists graph(m, std::min(s.degree, m > 0 ? m - 1 : 0));
    // Progress counts points: once each for the exact search; otherwise once
    // for the trees and once per round planned, the plan cut to the rounds
    // run when the lists converge early.
    const uint64_t planned = graph.degree() == 0 ? 0 : static_cast<uint64_t>(m) * (exact ? 1 : 1 + s.max_iterations);
    plan_progress(planned);
    if (graph.degree() > 0 && exact) {
        join_every_pair(rows, graph, threads);
    } else if (graph.degree() > 0) {
        join_leaves(rows, first, graph, threads);
        std::vector<TreeLeaves> forest(s.trees > 1 ? s.trees - 1 : 0);
        for_each_chunk(
            forest.size(), threads, "NN-descent random-projection trees",
            [&](std::size_t, std::size_t begin, std::size_t end) {
                for (std::size_t t = begin; t < end; ++t) {
                    forest[t] = rp_tree_leaves(rows, s.leaf_size, params.random_seed, t + 1);
                }
            },
            1);
        for (const TreeLeaves& leaves : forest) join_leaves(rows, leaves, graph, threads);
        forest.clear();

        ReverseEdges reverse;
        CandidateLists candidates;
        std::vector<OfferBuckets> buffers(static_cast<std::size_t>(threads));
        std::unique_ptr<std::atomic<uint8_t>[]> locks;
        if (!s.ordered_updates) locks = std::make_unique<std::atomic<uint8_t>[]>(m);
        const auto stop_below = static_cast<std::size_t>(s.stop_fraction * static_cast<double>(m) *
                                                         static_cast<double>(graph.degree()));
        advance_progress(m);
        for (std::size_t round = 0; round < s.max_iterations; ++round) {
            const std::size_t changed = descend_once(rows, graph, s, params.random_seed, round, threads, reverse,
                                                     candidates, buffers, locks.get());
            advance_progress(m);
            if (changed <= stop_below) {
                // Converged: the rounds not run leave the plan.
                revise_progress(planned, static_cast<uint64_t>(m) * (round + 2));
                break;
            }
        }
    }
    rows = PreparedRows{};
    return final_lists(graph, original, blank_rows, data, dim, scan, metric, n, k, threads);
}

}  // namespace trelk
