#include "exact/block_pair_knn.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/limits.h"
#include "exact/pair_sweep.h"

namespace trelk {

namespace {

using detail::RowRange;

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
        throw block_error("the blocks have " + std::to_string(a.n_cols) + " and " + std::to_string(b->n_cols) +
                          " columns");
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

    // The setup, kernel choice and scratch bound of the whole-matrix search.
    detail::PairSweep sweep(metric, row_ptr, col_idx, values, n, a.n_cols, k, 1);
    aligned_vector<float> scratch(sweep.scratch_floats(), 0.0f);
    const RowRange block_a{0, n_a};
    sweep.sweep(block_a, b == nullptr ? block_a : RowRange{n_a, n}, scratch.data(), nullptr);
    sweep.write(graph, 1);

    // Local ids below n_a are rows of a, the others rows of b.
    for (int32_t& id : graph.neighbours) {
        const auto l = static_cast<std::size_t>(id);
        if (id >= 0) id = static_cast<int32_t>(l < n_a ? offset_a + l : offset_b + (l - n_a));
    }
    return graph;
}

}  // namespace trelk
