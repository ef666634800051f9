/*
 * Exposes the recall estimate to Python: its constants, row sampling, summary and target tests,
 * and an exact nearest-neighbour search over dense rows. Most entries are thin lambdas that
 * convert arguments and call the C++ rule, so no rule is restated here. Only the search has steps
 * of its own: it checks shapes, turns skip markers into row numbers, searches without the
 * interpreter lock and pads short results.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/metric.h"
#include "graph/recall_estimate.h"
#include "python/registration.h"

namespace trelk::python {

namespace {

// Row numbers go out as signed int64, NumPy's usual index type on 64-bit platforms, in a new array
// that owns its memory.
py::array_t<int64_t> as_rows(const std::vector<std::size_t>& rows) {
    py::array_t<int64_t> out(static_cast<py::ssize_t>(rows.size()));
    auto view = out.mutable_unchecked<1>();
    for (std::size_t t = 0; t < rows.size(); ++t) view(static_cast<py::ssize_t>(t)) = static_cast<int64_t>(rows[t]);
    return out;
}

using Rows = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Skips = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// (queries, k) float64: each query row's k smallest exact distances to the
// searched rows, ascending, +inf past the rows there are; skip[t] >= 0 leaves
// searched row skip[t] out for query t. The recall reference's own search, for
// a caller that holds the searched rows in blocks.
py::array_t<double> nearest_distances(const Rows& queries, const Rows& searched, std::size_t k, const Skips& skip,
                                      const std::string& metric_argument, int num_threads) {
    const Metric metric = metric_from_name(metric_argument);
    // The dimension counts are tested before shape(1) is read, as a 1-D array has no such axis.
    if (queries.ndim() != 2 || searched.ndim() != 2 || queries.shape(1) != searched.shape(1)) {
        throw std::invalid_argument("_nearest_distances: expected two 2-D arrays of rows of one width");
    }
    const auto m = static_cast<std::size_t>(queries.shape(0));
    const auto n = static_cast<std::size_t>(searched.shape(0));
    const auto dim = static_cast<std::size_t>(queries.shape(1));
    if (skip.ndim() != 1 || static_cast<std::size_t>(skip.shape(0)) != m) {
        throw std::invalid_argument("_nearest_distances: expected one skipped row (or -1) per query row");
    }
    // The search takes a list of query rows; listing each row once, in order, makes nearest[t] the
    // answer for query t.
    std::vector<std::size_t> rows(m), skipped(m);
    for (std::size_t t = 0; t < m; ++t) {
        rows[t] = t;
        const int64_t s = skip.data()[t];
        // A negative marker becomes n, one past the last searched row, which matches no row and so
        // leaves none out. With n = 5, a skip of 2 drops row 2, while -1 becomes 5.
        skipped[t] = s < 0 ? n : static_cast<std::size_t>(s);
    }
    py::array_t<double> out({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
    double* d = out.mutable_data();
    {
        // The inner block ends before the array is returned, so the lock is held again by then.
        // Inside it only raw buffers and C++ vectors are touched.
        py::gil_scoped_release release;
        const DenseRowSource query_rows(queries.data(), m, dim), searched_rows(searched.data(), n, dim);
        const std::vector<std::vector<double>> nearest =
            dense_nearest_values(query_rows, searched_rows, k, rows, skipped, num_threads, metric);
        for (std::size_t t = 0; t < m; ++t) {
            for (std::size_t j = 0; j < k; ++j) {
                // A list may be shorter than k: with two rows to find and k = 3, the third column
                // is infinity. Values are turned into distances only here, after the search.
                d[t * k + j] = j < nearest[t].size() ? distance_from_value(metric, nearest[t][j])
                                                     : std::numeric_limits<double>::infinity();
            }
        }
    }
    return out;
}

}  // namespace

// The recall estimate's own rules, for the Python layers that judge a graph
// built elsewhere (the Dask layer) exactly as the compiled builds judge theirs.
void register_recall_functions(py::module_& m) {
    // These are copies made at import; assigning to them from Python does not change the constants
    // that the C++ code uses.
    m.attr("_default_target_recall") = kDefaultTargetRecall;
    m.attr("_recall_sample_rows_count") = kRecallSampleRows;
    m.attr("_recall_sample_growth") = kRecallSampleGrowth;
    // The builds' rule for a met target, for the warning the Python layers raise.
    const auto met = [](double estimate, double low, double target) {
        // This test is offered without an upper bound, so low fills the high field merely to
        // complete the struct.
        return meets_target({estimate, low, low}, target);
    };
    m.def("_meets_target", met, py::arg("estimate"), py::arg("low"), py::arg("target"));
    m.def(
        "_straddles_target",
        [](double estimate, double low, double high, double target) {
            return straddles_target({estimate, low, high}, target);
        },
        py::arg("estimate"), py::arg("low"), py::arg("high"), py::arg("target"));
    m.def(
        "_recall_sample_rows", [](std::size_t n, uint64_t seed) { return as_rows(recall_sample_rows(n, seed)); },
        py::arg("n"), py::arg("seed"));
    // The caller passes the rows it already has along with the same n and seed, so the sample can
    // be extended without keeping any state here.
    m.def(
        "_recall_more_rows",
        [](std::size_t n, uint64_t seed, const std::vector<std::size_t>& have, std::size_t count) {
            return as_rows(recall_more_rows(n, seed, have, count));
        },
        py::arg("n"), py::arg("seed"), py::arg("have"), py::arg("count"));
    m.def(
        "_summarise_recall",
        [](const std::vector<std::size_t>& hits, std::size_t expected, std::size_t n) {
            // The struct is flattened to a tuple (estimate, low, high), the order in which
            // _straddles_target takes its first three arguments.
            const RecallEstimate e = summarise_recall(hits, expected, n);
            return py::make_tuple(e.estimate, e.low, e.high);
        },
        py::arg("hits"), py::arg("expected"), py::arg("n"));
    m.def(
        "_exact_value_slack",
        [](const std::string& metric, std::size_t dim, double value) {
            return exact_value_slack(metric_from_name(metric), dim, value);
        },
        py::arg("metric"), py::arg("dim"), py::arg("value"));
    // The search uses one thread unless the caller asks for more.
    m.def("_nearest_distances", &nearest_distances, py::arg("queries"), py::arg("searched"), py::arg("k"),
          py::arg("skip"), py::arg("metric"), py::arg("num_threads") = 1);
}

}  // namespace trelk::python
