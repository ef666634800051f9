/*
 * Gives the Python layers the compiled definition of each metric: distances for chosen pairs of
 * sparse rows, distances from scores already computed, and the names of the metrics. A metric
 * arrives as a string and is resolved first, so a bad name fails before any array is read. Both
 * distance functions end in distance_from_value, which keeps their results in the same units.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/block_csr.h"
#include "core/metric.h"
#include "python/registration.h"

namespace trelk::python {

namespace {

using IdArray = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;
using Scores = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The distance of each listed pair (query row i, fitted row ids[i][j]),
// valued directly in double as the exact search settles close pairs, so that
// a search that picked the neighbours reports float64 distances by the one
// compiled definition of the metric.
py::array_t<double> pair_distances(const Block_CSR<float>& queries, const Block_CSR<float>& fitted, const IdArray& ids,
                                   const std::string& metric_argument) {
    // The shape checks below matter because the loops use raw pointers, which check no bounds.
    const Metric metric = metric_from_name(metric_argument);
    if (ids.ndim() != 2 || static_cast<std::size_t>(ids.shape(0)) != queries.n_rows) {
        throw std::invalid_argument("_pair_distances: expected (" + std::to_string(queries.n_rows) +
                                    ", k) ids, one row per query row");
    }
    if (queries.n_cols != fitted.n_cols) {
        throw std::invalid_argument("_pair_distances: the rows have " + std::to_string(queries.n_cols) + " and " +
                                    std::to_string(fitted.n_cols) + " columns");
    }
    const auto k = static_cast<std::size_t>(ids.shape(1));
    // The output takes the shape of the ids, so position i * k + j means the same pair in both
    // buffers.
    py::array_t<double> out(ids.request().shape);
    const int32_t* id = ids.data();
    double* d = out.mutable_data();
    const index_type* q_rows = queries.row_ptr.data();
    const index_type* f_rows = fitted.row_ptr.data();
    // Row r occupies starts[r] up to, but not including, starts[r + 1]. With starts 0, 2, 5, row 1
    // begins at entry 2 and has 3 entries.
    const auto row_terms = [&](const Block_CSR<float>& m, const index_type* starts, std::size_t r) {
        const auto nnz = static_cast<std::size_t>(starts[r + 1] - starts[r]);
        return sparse_row_terms(metric, m.values.data() + starts[r], nnz, m.n_cols);
    };
    // All NumPy pointers were taken above, while the lock was held. Being declared after the
    // output array, this object is destroyed before it, so the lock is back when the array is
    // returned or, after a throw, freed.
    py::gil_scoped_release release;
    for (std::size_t i = 0; i < queries.n_rows; ++i) {
        // The query row's terms are computed once and reused for its k pairs; those of the fitted
        // row are computed for each pair.
        const RowTerms tq = row_terms(queries, q_rows, i);
        const auto nq = static_cast<std::size_t>(q_rows[i + 1] - q_rows[i]);
        for (std::size_t j = 0; j < k; ++j) {
            const int32_t f = id[i * k + j];
            // Testing the sign first keeps a negative id from becoming a huge unsigned one. An
            // empty slot's -1 is refused here, not given an infinite distance.
            if (f < 0 || static_cast<std::size_t>(f) >= fitted.n_rows) {
                throw std::invalid_argument("_pair_distances: id " + std::to_string(f) + " names no fitted row");
            }
            const auto r = static_cast<std::size_t>(f);
            const double value = sparse_exact_value(
                metric, queries.col_idx.data() + q_rows[i], queries.values.data() + q_rows[i], nq, tq,
                fitted.col_idx.data() + f_rows[r], fitted.values.data() + f_rows[r],
                static_cast<std::size_t>(f_rows[r + 1] - f_rows[r]), row_terms(fitted, f_rows, r), fitted.n_cols);
            d[i * k + j] = distance_from_value(metric, value);
        }
    }
    return out;
}

// The distances of scores (score_from_dot's), elementwise.
py::array_t<double> distances_from_scores(const Scores& scores, const std::string& metric_argument) {
    const Metric metric = metric_from_name(metric_argument);
    // Scores of any shape are accepted, since the result copies the shape and both buffers are
    // walked flat in the same row-major order.
    py::array_t<double> out(scores.request().shape);
    const double* in = scores.data();
    double* d = out.mutable_data();
    // A score is first turned into the metric's value and only then into a distance, so the order
    // of the two calls matters.
    for (py::ssize_t i = 0; i < scores.size(); ++i) d[i] = distance_from_value(metric, value_from_score(metric, in[i]));
    return out;
}

}  // namespace

void register_metric_functions(py::module_& m) {
    m.def("_pair_distances", &pair_distances, py::arg("queries"), py::arg("fitted"), py::arg("ids"), py::arg("metric"));
    m.def("_metric_distances", &distances_from_scores, py::arg("scores"), py::arg("metric"));
    // The name every layer records for a metric given by any accepted name
    // ('l2' is 'euclidean'); a ValueError listing the supported ones otherwise.
    m.def(
        "_canonical_metric", [](const std::string& name) { return std::string(metric_name(metric_from_name(name))); },
        py::arg("name"));
    // The names are gathered in a list and published as a tuple, so Python code cannot alter the
    // shared sequence in place.
    py::list names;
    for (const Metric metric : kMetrics) names.append(metric_name(metric));
    m.attr("_metrics") = py::tuple(names);
}

}  // namespace trelk::python
