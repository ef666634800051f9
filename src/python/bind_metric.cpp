#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/block_csr.h"
#include "core/metric.h"
#include "python/registration.h"

namespace trelk::python {

namespace {

using DenseArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Scores = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Each row's terms (core/metric.h) as three float64 arrays, so that the
// package's NumPy searches score pairs by the compiled definition of the
// metric rather than one of their own.
py::tuple row_terms(const py::object& rows, const std::string& metric_argument) {
    const Metric metric = metric_from_name(metric_argument);
    std::size_t n = 0;
    py::array_t<double> scale, centre, offset;
    const auto fill = [&](auto&& terms_of) {
        scale = py::array_t<double>(static_cast<py::ssize_t>(n));
        centre = py::array_t<double>(static_cast<py::ssize_t>(n));
        offset = py::array_t<double>(static_cast<py::ssize_t>(n));
        double* s = scale.mutable_data();
        double* c = centre.mutable_data();
        double* o = offset.mutable_data();
        for (std::size_t i = 0; i < n; ++i) {
            const RowTerms t = terms_of(i);
            s[i] = t.scale, c[i] = t.centre, o[i] = t.offset;
        }
    };
    if (py::isinstance<Block_CSR<float>>(rows)) {
        const auto& matrix = rows.cast<const Block_CSR<float>&>();
        n = matrix.n_rows;
        const index_type* starts = matrix.row_ptr.data();
        fill([&](std::size_t i) {
            return sparse_row_terms(metric, matrix.values.data() + starts[i],
                                    static_cast<std::size_t>(starts[i + 1] - starts[i]), matrix.n_cols);
        });
    } else {
        const DenseArray array = rows.cast<DenseArray>();
        if (array.ndim() != 2) throw std::invalid_argument("expected a 2-D (n_rows, n_cols) array");
        n = static_cast<std::size_t>(array.shape(0));
        const auto dim = static_cast<std::size_t>(array.shape(1));
        fill([&](std::size_t i) { return dense_row_terms(metric, array.data() + i * dim, dim); });
    }
    return py::make_tuple(scale, centre, offset);
}

// The distances of scores (score_from_dot's), elementwise.
py::array_t<double> distances_from_scores(const Scores& scores, const std::string& metric_argument) {
    const Metric metric = metric_from_name(metric_argument);
    py::array_t<double> out(scores.request().shape);
    const double* in = scores.data();
    double* d = out.mutable_data();
    for (py::ssize_t i = 0; i < scores.size(); ++i) d[i] = distance_from_value(metric, value_from_score(metric, in[i]));
    return out;
}

}  // namespace

void register_metric_functions(py::module_& m) {
    m.def("_metric_row_terms", &row_terms, py::arg("rows"), py::arg("metric"));
    m.def("_metric_distances", &distances_from_scores, py::arg("scores"), py::arg("metric"));
    // The name every layer records for a metric given by any accepted name
    // ('l2' is 'euclidean'); a ValueError listing the supported ones otherwise.
    m.def(
        "_canonical_metric", [](const std::string& name) { return std::string(metric_name(metric_from_name(name))); },
        py::arg("name"));
    py::list names;
    for (const Metric metric : kMetrics) names.append(metric_name(metric));
    m.attr("_metrics") = py::tuple(names);
}

}  // namespace trelk::python
