#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/metric.h"
#include "graph/recall_estimate.h"
#include "python/registration.h"

namespace trelk::python {

namespace {

py::array_t<int64_t> as_rows(const std::vector<std::size_t>& rows) {
    py::array_t<int64_t> out(static_cast<py::ssize_t>(rows.size()));
    auto view = out.mutable_unchecked<1>();
    for (std::size_t t = 0; t < rows.size(); ++t) view(static_cast<py::ssize_t>(t)) = static_cast<int64_t>(rows[t]);
    return out;
}

}  // namespace

// The recall estimate's own rules, for the Python layers that judge a graph
// built elsewhere (the Dask layer) exactly as the compiled builds judge theirs.
void register_recall_functions(py::module_& m) {
    m.attr("_default_target_recall") = kDefaultTargetRecall;
    m.attr("_recall_sample_rows_count") = kRecallSampleRows;
    m.attr("_recall_sample_growth") = kRecallSampleGrowth;
    // The builds' rule for a met target, for the warning the Python layers raise.
    const auto met = [](double estimate, double low, double target) {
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
    m.def(
        "_recall_more_rows",
        [](std::size_t n, uint64_t seed, const std::vector<std::size_t>& have, std::size_t count) {
            return as_rows(recall_more_rows(n, seed, have, count));
        },
        py::arg("n"), py::arg("seed"), py::arg("have"), py::arg("count"));
    m.def(
        "_summarise_recall",
        [](const std::vector<std::size_t>& hits, std::size_t expected, std::size_t n) {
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
}

}  // namespace trelk::python
