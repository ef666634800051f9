#include "nndescent/nndescent_graph.h"

#include <algorithm>
#include <atomic>
#include <cmath>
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
#include "runtime/phase_progress.h"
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
// of every point, the same for any thread count.
void join_every_pair(const PreparedRows& rows, NeighbourLists& graph, int threads) {
    const std::size_t m = graph.size();
    std::vector<int32_t> all(m);
    std::iota(all.begin(), all.end(), 0);
    for_each_chunk(
        m, threads, "NN-descent exact search",
        [&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                const auto a = static_cast<int32_t>(p);
                dots_against(rows, a, all.data(), m, [&](int32_t b, float sim) {
                    if (b != a) graph.offer(p, sim, b);
                });
            }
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
// the number of list entries that changed. The round's `share` of progress
// is spent block by block, in proportion to the points joined.
std::size_t descend_once(const PreparedRows& rows, NeighbourLists& graph, const NnDescentSettings& s, uint64_t seed,
                         uint64_t round, int threads, ReverseEdges& reverse, CandidateLists& candidates,
                         std::vector<OfferBuckets>& buffers, std::atomic<uint8_t>* locks, PhaseProgress& progress,
                         uint64_t share) {
    build_reverse_edges(graph, threads, reverse);
    if (build_candidate_lists(graph, reverse, s.candidates, seed, round, threads, candidates) == 0) return 0;
    const std::size_t n = graph.size();
    const auto share_of = [&](std::size_t points) { return share * points / n; };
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
                    const auto offer = [&out](int32_t target, int32_t id, float sim) { out.add({target, id, sim}); };
                    local_join(
                        rows, candidates, [worst](int32_t i) { return worst[i]; }, block + begin, block + end, offer);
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
                        block + begin, block + end,
                        [&](int32_t target, int32_t id, float sim) {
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
        progress.spend(share_of(block_end) - share_of(block));
    }
    return changed;
}

}  // namespace
}  // namespace detail

// Everything a build keeps between its descents: the prepared rows in the
// first tree's order, their row numbers, and the working lists.
struct NnDescentBuild::State {
    const float* data;
    std::size_t n, dim, k;
    NnDescentParams params;
    detail::NnDescentSettings s;
    int threads;
    detail::RowScan scan;
    std::vector<int32_t> original, blank_rows;
    std::vector<int32_t> position;  // the working point of each row, -1 for rows without direction
    bool exact = false;
    detail::PreparedRows rows;
    detail::NeighbourLists graph{0, 0};
    std::size_t rounds = 0;  // rounds run so far: each round's candidate draw is seeded by its number
    std::size_t trees = 1;   // trees drawn so far (the first orders the rows): each tree is seeded by its number

    // Joins the leaves of `count` trees not drawn before into the lists,
    // spending `units` of progress tree by tree.
    void join_new_trees(std::size_t count, PhaseProgress& progress, uint64_t units) {
        std::vector<detail::TreeLeaves> forest(count);
        const std::size_t first = trees;
        // Half the units as each tree is drawn, half as its leaves are joined.
        const uint64_t drawing = units / 2;
        const auto share = [count](uint64_t total, std::size_t t) {
            return total * (t + 1) / count - total * t / count;
        };
        detail::for_each_chunk(
            forest.size(), threads, "NN-descent random-projection trees",
            [&](std::size_t, std::size_t begin, std::size_t end, const ParallelError& region) {
                for (std::size_t t = begin; t < end; ++t) {
                    forest[t] = detail::rp_tree_leaves(rows, s.leaf_size, params.random_seed, first + t);
                    region.advance(share(drawing, t));
                }
            },
            1);
        progress.counted(drawing);
        trees += count;
        for (std::size_t t = 0; t < count; ++t) {
            detail::join_leaves(rows, forest[t], graph, threads);
            progress.spend(share(units - drawing, t));
        }
    }

    // Rounds until a round changes fewer than stop_fraction of the entries or
    // max_iterations have run, spending `progress` (planned as a point per
    // round at most) as they go. How many rounds a descent needs is not known
    // before it runs: each round is given the progress left over the rounds
    // still expected, which the decay of the changes so far predicts, so the
    // count moves steadily and what is left when the lists converge is small.
    void descend(PhaseProgress& progress) {
        const std::size_t m = graph.size();
        detail::ReverseEdges reverse;
        detail::CandidateLists candidates;
        std::vector<detail::OfferBuckets> buffers(static_cast<std::size_t>(threads));
        std::unique_ptr<std::atomic<uint8_t>[]> locks;
        if (!s.ordered_updates) locks = std::make_unique<std::atomic<uint8_t>[]>(m);
        const auto stop_below =
            static_cast<std::size_t>(s.stop_fraction * static_cast<double>(m) * static_cast<double>(graph.degree()));
        std::size_t expected = s.max_iterations;  // rounds still expected, the next included
        std::size_t previous = 0;
        for (std::size_t round = 0; round < s.max_iterations; ++round) {
            const uint64_t share = progress.left() / std::max<std::size_t>(expected, 1);
            const std::size_t changed =
                detail::descend_once(rows, graph, s, params.random_seed, rounds++, threads, reverse, candidates,
                                     buffers, locks.get(), progress, share);
            if (changed <= stop_below) break;
            const std::size_t cap = s.max_iterations - round - 1;
            expected = cap;
            if (previous > changed && changed > 0) {
                // Changes fall about geometrically from round to round.
                const double ratio = static_cast<double>(changed) / static_cast<double>(previous);
                const double more = std::ceil(
                    std::log(static_cast<double>(std::max<std::size_t>(stop_below, 1)) / static_cast<double>(changed)) /
                    std::log(ratio));
                if (std::isfinite(more)) {
                    expected = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(more, 1.0)), 1,
                                                       std::max<std::size_t>(cap, 1));
                }
            }
            previous = changed;
        }
        progress.close();
    }
};

NnDescentBuild::NnDescentBuild(const float* data, std::size_t n, std::size_t dim, std::size_t k,
                               const NnDescentParams& params) {
    using namespace detail;
    check_approximate_self_graph("nndescent", params.metric);
    result_size(n, k);
    state_ = std::make_unique<State>();
    State& st = *state_;
    st.data = data;
    st.n = n;
    st.dim = dim;
    st.k = k;
    st.params = params;
    if (n == 0 || dim == 0 || k == 0) return;
    check_id_range("build_knn_graph_dense", n);
    check_memory_ceiling(nndescent_graph_bytes(n, dim, k, params), params.max_index_bytes, "NN-descent graph",
                         std::to_string(n) + " points x " + std::to_string(dim) + " dims");
    // Planned before the rows are read, so a progress bar shows its total
    // from the start.
    plan_progress(nndescent_progress_units(n, dim, k, params));
    PhaseProgress trees_progress(n == 0 ? 0 : n);
    st.s = resolve_settings(n, k, params);
    const NnDescentSettings& s = st.s;
    st.threads = resolve_thread_count(params.num_threads);
    const int threads = st.threads;

    const Metric metric = params.metric;
    st.scan = scan_rows(data, n, dim, metric, threads);
    if (st.scan.first_non_finite != n) {
        throw std::runtime_error("NN-descent graph construction failed: row " +
                                 std::to_string(st.scan.first_non_finite) + " contains a non-finite value");
    }
    for (std::size_t i = 0; i < n; ++i) check_row_norm(i, st.scan.squared_norms[i]);
    std::vector<int32_t>& original = st.original;
    for (std::size_t i = 0; i < n; ++i) {
        (without_direction(metric, st.scan.terms[i]) ? st.blank_rows : original).push_back(static_cast<int32_t>(i));
    }
    const std::size_t m = original.size();
    st.exact = s.compares_every_pair(m);
    const bool exact = st.exact;

    // Rows reordered by the first tree's leaves, so a leaf's rows and most
    // of a point's neighbours sit close together in memory.
    TreeLeaves first;
    {
        PreparedRows unordered = gather_prepared_rows(data, dim, metric, original, threads);
        first = exact ? TreeLeaves{} : rp_tree_leaves(unordered, s.leaf_size, params.random_seed, 0);
        if (exact) {
            first.order.resize(m);
            std::iota(first.order.begin(), first.order.end(), 0);
            first.bounds = {0, m};
        }
        st.rows = permute_rows(unordered, first.order, threads);
        std::vector<int32_t> reordered(m);
        for (std::size_t q = 0; q < m; ++q) reordered[q] = original[static_cast<std::size_t>(first.order[q])];
        original.swap(reordered);
        std::iota(first.order.begin(), first.order.end(), 0);
    }
    st.position.assign(n, -1);
    for (std::size_t q = 0; q < m; ++q) st.position[static_cast<std::size_t>(original[q])] = static_cast<int32_t>(q);

    st.graph = NeighbourLists(m, std::min(s.degree, m > 0 ? m - 1 : 0));
    NeighbourLists& graph = st.graph;
    // Progress counts points: a point per tree pass, then up to a point per
    // round (nndescent_progress_units); the exact search counts its points
    // as it compares them.
    PhaseProgress rounds_progress(nndescent_progress_units(n, dim, k, params) - n);
    if (graph.degree() > 0 && exact) {
        trees_progress.close();
        join_every_pair(st.rows, graph, threads);
        rounds_progress.spend(m);
    } else if (graph.degree() > 0) {
        const uint64_t per_tree = n / std::max<std::size_t>(s.trees, 1);
        join_leaves(st.rows, first, graph, threads);
        trees_progress.spend(per_tree);
        st.join_new_trees(s.trees > 1 ? s.trees - 1 : 0, trees_progress, trees_progress.left());
        st.descend(rounds_progress);
    }
}

NnDescentBuild::~NnDescentBuild() = default;

std::size_t NnDescentBuild::degree() const noexcept { return state_->graph.degree(); }

bool NnDescentBuild::can_widen() const noexcept {
    const State& st = *state_;
    const std::size_t m = st.graph.size();
    // An exact graph, or lists that already hold every other point, have
    // nothing left to find.
    return st.graph.degree() > 0 && !st.exact && st.graph.degree() + 1 < m;
}

void NnDescentBuild::widen(const NnDescentParams& wider) {
    // A widening spends what nndescent_progress_units plans for it, even one
    // that finds nothing to do.
    PhaseProgress progress(nndescent_progress_units(state_->n, state_->dim, state_->k, wider));
    using namespace detail;
    State& st = *state_;
    if (!can_widen()) return;
    const NnDescentSettings w = resolve_settings(st.n, st.k, wider);
    const std::size_t m = st.graph.size();
    const std::size_t degree = std::min(w.degree, m - 1);
    if (degree <= st.graph.degree()) return;
    st.s.degree = w.degree;
    st.s.candidates = w.candidates;
    // Kept entries keep their flags: the pairs among settled entries were
    // joined already, and what the wider lists can now take is found by
    // joining the new entries (the fresh trees' below) with them. Marking
    // every entry new instead floods the candidate pools, so each point's
    // join samples its pool thinner: measured on clustered, PCA-like and
    // isotropic data, that reached lower recall in the same time.
    NeighbourLists wide(m, degree);
    const NeighbourLists& narrow = st.graph;
    for_each_chunk(
        m, st.threads, "NN-descent refinement",
        [&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                const float* sims = narrow.sims(p);
                const int32_t* ids = narrow.ids(p);
                for (std::size_t j = 0; j < narrow.degree(); ++j) {
                    if (ids[j] >= 0) wide.offer(p, sims[j], ids[j], narrow.is_new(p)[j]);
                }
            }
        },
        kJoinPointsPerChunk);
    st.graph = std::move(wide);
    // Fresh trees join points that the converged lists may never bring
    // together (a point whose neighbours all sit on one side of a gap): the
    // descent that follows then starts from more than the old lists' view.
    st.join_new_trees(st.s.trees, progress, st.n);
    st.descend(progress);
}

KnnGraph NnDescentBuild::graph() const {
    const State& st = *state_;
    if (st.n == 0 || st.dim == 0 || st.k == 0) {
        KnnGraph empty = make_empty_graph(st.n, st.k);
        empty.metric = st.params.metric;
        return empty;
    }
    return detail::final_lists(st.graph, st.original, st.blank_rows, st.data, st.dim, st.scan, st.params.metric, st.n,
                               st.k, st.threads);
}

std::vector<int32_t> NnDescentBuild::listed(std::size_t row) const {
    const State& st = *state_;
    if (st.n == 0 || st.dim == 0 || st.k == 0) return {};
    const int32_t q = st.position[row];
    if (q < 0) return detail::blank_row_list(row, st.n, st.k);
    std::vector<detail::Candidate> best;
    detail::final_row(st.graph, st.original, st.blank_rows, st.data, st.dim, st.scan, st.params.metric, st.k,
                      static_cast<std::size_t>(q), best);
    std::vector<int32_t> ids;
    for (const detail::Candidate& c : best) ids.push_back(c.id);
    return ids;
}

uint64_t nndescent_progress_units(std::size_t n, std::size_t dim, std::size_t k, const NnDescentParams& params) {
    if (n == 0 || dim == 0 || k == 0) return 0;
    const detail::NnDescentSettings s = detail::resolve_settings(n, k, params);
    return static_cast<uint64_t>(n) * (s.compares_every_pair(n) ? 2 : 1 + s.max_iterations);
}

KnnGraph build_nndescent_graph(const float* data, std::size_t n, std::size_t dim, std::size_t k,
                               const NnDescentParams& params) {
    NnDescentBuild build(data, n, dim, k, params);
    return build.graph();
}

}  // namespace trelk
