#include "exact/block_pair_knn.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/limits.h"
#include "core/top_k.h"
#include "exact/metric_pair_sweep.h"
#include "exact/pair_sweep.h"
#include "simd/dot_kernels.h"
#include "simd/simd_isa.h"

namespace trelk {

namespace {

using detail::PairSweepContext;
using detail::RowRange;
using detail::TopK;

std::invalid_argument block_error(const std::string& what) { return std::invalid_argument("block_pair_knn: " + what); }

// Ids run up to offset + n_rows - 1, so a block must end by row kMaxIdRows.
void check_block_ids(std::size_t offset, std::size_t n_rows) {
    if (offset > kMaxIdRows || n_rows > kMaxIdRows - offset) {
        throw id_range_error("block_pair_knn: block rows " + std::to_string(offset) + " + " + std::to_string(n_rows) +
                             " end past row " + std::to_string(kMaxIdRows));
    }
}

// The two blocks as one local matrix, rows of `a` first. Local order is
// global order (a lies before b), so ties by lower local id are ties by lower
// global id, and "the lower row" of a pair is the same row in both numberings.
struct LocalRows {
    std::size_t n_rows = 0;
    aligned_vector<int32_t> row_ptr;
    aligned_vector<int32_t> col_idx;
    aligned_vector<float> values;
};

void append_rows(LocalRows& local, const Block_CSR<float>& m) {
    const int32_t* rp = m.row_ptr.data();
    const auto base = static_cast<int32_t>(local.values.size());
    for (std::size_t r = 1; r <= m.n_rows; ++r) local.row_ptr.push_back(base + rp[r]);
    local.col_idx.insert(local.col_idx.end(), m.col_idx.data(), m.col_idx.data() + m.nnz());
    local.values.insert(local.values.end(), m.values.data(), m.values.data() + m.nnz());
    local.n_rows += m.n_rows;
}

}  // namespace

KnnGraph block_pair_knn(const Block_CSR<float>& a, std::size_t offset_a, const Block_CSR<float>* b,
                        std::size_t offset_b, std::size_t k, Metric metric) {
    const std::size_t n_a = a.n_rows;
    const std::size_t n_b = b == nullptr ? 0 : b->n_rows;
    if (b != nullptr && b->n_cols != a.n_cols) {
        throw block_error("the blocks have " + std::to_string(a.n_cols) + " and " + std::to_string(b->n_cols) + " columns");
    }
    check_block_ids(offset_a, n_a);
    if (b != nullptr) {
        if (offset_b < offset_a + n_a) {
            throw block_error("the second block must start at or after row " + std::to_string(offset_a + n_a) +
                       ", got offset " + std::to_string(offset_b));
        }
        check_block_ids(offset_b, n_b);
        if (a.nnz() + b->nnz() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
            throw block_error("the two blocks hold " + std::to_string(a.nnz() + b->nnz()) +
                       " stored entries together, more than int32 offsets address");
        }
    }

    const std::size_t n = n_a + n_b;
    KnnGraph graph = make_empty_graph(n, k);
    graph.metric = metric;
    if (n == 0 || k == 0) return graph;

    LocalRows local;
    if (b != nullptr) {
        local.row_ptr.reserve(n + 1);
        local.row_ptr.push_back(0);
        local.col_idx.reserve(a.nnz() + b->nnz());
        local.values.reserve(a.nnz() + b->nnz());
        append_rows(local, a);
        append_rows(local, *b);
    }
    const int32_t* row_ptr = b == nullptr ? a.row_ptr.data() : local.row_ptr.data();
    const int32_t* col_idx = b == nullptr ? a.col_idx.data() : local.col_idx.data();
    const float* values = b == nullptr ? a.values.data() : local.values.data();

    // The row norms (or terms) brute_force_knn computes.
    detail::SweepRows rows = detail::sweep_rows(metric, row_ptr, values, n, a.n_cols, 1);

    std::vector<TopK> lists;
    lists.reserve(n);
    for (std::size_t i = 0; i < n; ++i) lists.emplace_back(k, std::min(k, n - 1));

    // The same kernel choice and scratch bound as the whole-matrix search.
    const bool tiled = selected_simd_isa() == SimdIsa::avx2;
    const PairSweepContext ctx =
        detail::sweep_context(metric, rows, row_ptr, col_idx, values, a.n_cols, tiled, lists.data());
    aligned_vector<float> scratch(detail::sweep_scratch_floats(ctx.n_cols, tiled), 0.0f);

    const RowRange block_a{0, n_a};
    if (b == nullptr) {
        detail::sweep_pairs(ctx, block_a, block_a, scratch.data(), nullptr);
    } else {
        detail::sweep_pairs(ctx, block_a, RowRange{n_a, n}, scratch.data(), nullptr);
    }

    // Local ids below n_a are rows of a, the others rows of b.
    const auto global_id = [&](int32_t local_id) {
        const auto l = static_cast<std::size_t>(local_id);
        return static_cast<int32_t>(l < n_a ? offset_a + l : offset_b + (l - n_a));
    };
    for (std::size_t r = 0; r < n; ++r) {
        TopK& list = lists[r];
        list.sort_best_first();
        const std::size_t base = r * k;
        for (std::size_t s = 0; s < list.items.size(); ++s) {
            graph.neighbours[base + s] = global_id(list.items[s].id);
            graph.similarities[base + s] = list.items[s].similarity;
        }
    }
    return graph;
}

}  // namespace trelk
