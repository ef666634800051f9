/*
 * Defines how each metric turns rows into numbers: per-row terms, exact values, and the
 * conversions between score, value and distance. The metric's rule decides whether a row is
 * centred, scaled to unit length or given a half-squared-norm offset. sparse_row_terms computes
 * those terms, and the exact functions and prepare_row use them. Arithmetic runs in double, and
 * prepare_row narrows only its output. Under a unit metric, a scale of 0 marks a row with no
 * direction.
 */
#include "core/metric.h"

#include <algorithm>
#include <cmath>

namespace trelk {

std::string supported_metric_names() {
    std::string names;
    for (Metric metric : kMetrics) {
        if (!names.empty()) names += ", ";
        names += std::string("'") + metric_name(metric) + "'";
    }
    return names;
}

namespace {

// Other names of the metrics above that callers bring from scikit-learn, so
// that a name it accepts for a metric this library has is accepted here too.
struct MetricAlias {
    const char* name;
    Metric metric;
};
// Searched only after the canonical names. An alias resolves to the metric itself, so later
// messages print the canonical name.
constexpr MetricAlias kMetricAliases[] = {{"l2", Metric::euclidean}};

}  // namespace

Metric metric_from_name(const std::string& name) {
    for (Metric metric : kMetrics) {
        if (name == metric_name(metric)) return metric;
    }
    for (const MetricAlias& alias : kMetricAliases) {
        if (name == alias.name) return alias.metric;
    }
    throw std::invalid_argument("unknown metric '" + name + "': the supported metrics are " + supported_metric_names());
}

// Matches against the known metrics instead of casting, so an unknown code cannot become a Metric.
// On false, `metric` is left untouched.
bool metric_from_code(uint32_t code, Metric& metric) {
    for (Metric m : kMetrics) {
        if (code == static_cast<uint32_t>(m)) {
            metric = m;
            return true;
        }
    }
    return false;
}

std::invalid_argument unsupported_metric_error(const std::string& method, Metric metric, const std::string& why) {
    return std::invalid_argument(method + " cannot serve metric '" + metric_name(metric) + "': " + why);
}

void check_approximate_self_graph(const std::string& method, Metric metric) {
    if (!rule(metric).approximate_self_graph) {
        throw unsupported_metric_error(method, metric,
                                       "an approximate graph of a matrix's own rows is not sound under it; use the "
                                       "exact search, or query an index with new rows");
    }
}

namespace {

// Fields the rule does not call for keep RowTerms's defaults. `centre` is sqrt(dim) * mean, so the
// product of two rows' centres is dim * mean_a * mean_b, exactly what centring takes off their
// plain dot product. With dim 4 and mean 3 it is 6.
RowTerms terms_from_sums(Metric metric, double squared_sum, double centred_squared_sum, double mean, std::size_t dim) {
    const MetricRule r = rule(metric);
    RowTerms terms;
    if (r.centres) {
        terms.mean = mean;
        terms.centre = std::sqrt(static_cast<double>(dim)) * mean;
        terms.scale = centred_squared_sum > 0.0 ? 1.0 / std::sqrt(centred_squared_sum) : 0.0;
    } else if (r.unit) {
        terms.scale = squared_sum > 0.0 ? 1.0 / std::sqrt(squared_sum) : 0.0;
    }
    // Two such offsets minus the dot product give half the squared distance. The row (3, 4) has
    // offset 12.5.
    if (r.half_norm_offset) terms.offset = 0.5 * squared_sum;
    // A norm so small that its inverse overflows has no usable direction.
    if (!std::isfinite(terms.scale)) terms.scale = 0.0;
    return terms;
}

}  // namespace

RowTerms sparse_row_terms(Metric metric, const float* values, std::size_t nnz, std::size_t dim) {
    double sum = 0.0, squared = 0.0;
    for (std::size_t p = 0; p < nnz; ++p) {
        const double x = values[p];
        sum += x;
        squared += x * x;
    }
    const double mean = dim != 0 ? sum / static_cast<double>(dim) : 0.0;
    double centred = 0.0;
    if (rule(metric).centres) {
        // Two passes, so that a constant row's centred sum is exactly 0; the
        // dim - nnz entries not stored are zeros, each mean away from it.
        for (std::size_t p = 0; p < nnz; ++p) {
            const double d = static_cast<double>(values[p]) - mean;
            centred += d * d;
        }
        centred += static_cast<double>(dim - nnz) * mean * mean;
    }
    return terms_from_sums(metric, squared, centred, mean, dim);
}

// A dense row is a sparse row that stores every entry.
RowTerms dense_row_terms(Metric metric, const float* row, std::size_t dim) {
    return sparse_row_terms(metric, row, dim, dim);
}

// Under the two Euclidean metrics a score is minus half the squared distance: -12.5 becomes -5 or
// -25. The clamp at 0 keeps a score that rounding pushed above zero from reaching sqrt as a
// negative number.
double value_from_score(Metric metric, double score) {
    switch (metric) {
        case Metric::euclidean: return -std::sqrt(std::fmax(0.0, -2.0 * score));
        case Metric::sqeuclidean: return -std::fmax(0.0, -2.0 * score);
        default: return score;
    }
}

// Inverts the direction so that lower is better: a Euclidean value of -5 becomes distance 5. A
// similarity that is not of unit vectors is left unclamped, so its distance can be negative.
double distance_from_value(Metric metric, double value) {
    const MetricRule r = rule(metric);
    // Rounding can take a unit-vector similarity a little past +-1.
    if (r.unit) return std::clamp(1.0 - value, 0.0, 2.0);
    if (r.similarity) return 1.0 - value;
    return 0.0 - value;  // not -value: a zero distance is +0.0
}

double exact_value(Metric metric, const float* a, const float* b, std::size_t dim) {
    // Empty terms are enough here because the distance branch never reads them, which spares two
    // passes over the rows.
    if (rule(metric).half_norm_offset) return exact_value(metric, a, b, dim, RowTerms{}, RowTerms{});
    return exact_value(metric, a, b, dim, dense_row_terms(metric, a, dim), dense_row_terms(metric, b, dim));
}

double exact_value(Metric metric, const float* a, const float* b, std::size_t dim, const RowTerms& ta,
                   const RowTerms& tb) {
    const MetricRule r = rule(metric);
    // Squares the differences directly instead of combining norms and a dot product, which would
    // lose digits when the rows are close.
    if (r.half_norm_offset) {
        double sum = 0.0;
        for (std::size_t j = 0; j < dim; ++j) {
            const double d = static_cast<double>(a[j]) - static_cast<double>(b[j]);
            sum += d * d;
        }
        return metric == Metric::euclidean ? -std::sqrt(sum) : -sum;
    }
    if (r.unit && (ta.scale == 0.0 || tb.scale == 0.0)) return 0.0;
    double dot = 0.0;
    for (std::size_t j = 0; j < dim; ++j) {
        dot += (static_cast<double>(a[j]) - ta.mean) * (static_cast<double>(b[j]) - tb.mean);
    }
    return ta.scale * tb.scale * dot;
}

// The slack is absolute for unit metrics and proportional to |value| for the others. With dim 1016
// the factor is 1024 * 2^-50, or 2^-40, about 9.1e-13.
double exact_value_slack(Metric metric, std::size_t dim, double value) {
    // Eight times the (dim + 8) roundings of half an ulp each: generous, and
    // still far below the differences of distinct float rows.
    const double roundings = static_cast<double>(dim + 8) * 0x1p-50;
    return rule(metric).unit ? roundings : roundings * std::fabs(value);
}

// Walks both rows in one merge, so each row's columns must be strictly increasing. Columns {0, 3}
// against {3, 5} are visited as 0, 3, 5, and `stored` ends at 3, the number of distinct columns.
double sparse_exact_value(Metric metric, const int32_t* idx_a, const float* vals_a, std::size_t na, const RowTerms& ta,
                          const int32_t* idx_b, const float* vals_b, std::size_t nb, const RowTerms& tb,
                          std::size_t dim) {
    const MetricRule r = rule(metric);
    if (r.unit && (ta.scale == 0.0 || tb.scale == 0.0)) return 0.0;
    const double mean_a = r.centres ? ta.mean : 0.0;
    const double mean_b = r.centres ? tb.mean : 0.0;
    double sum = 0.0;
    std::size_t p = 0, q = 0, stored = 0;
    while (p < na || q < nb) {
        double x = 0.0, y = 0.0;
        // The order of these tests keeps the reads in bounds: idx_b[q] is not read once q reaches
        // nb, and idx_a[p] is not read once p reaches na.
        if (q == nb || (p < na && idx_a[p] < idx_b[q])) {
            x = vals_a[p++];
        } else if (p == na || idx_b[q] < idx_a[p]) {
            y = vals_b[q++];
        } else {
            x = vals_a[p++];
            y = vals_b[q++];
        }
        ++stored;
        if (r.half_norm_offset) {
            const double d = x - y;
            sum += d * d;
        } else {
            sum += (x - mean_a) * (y - mean_b);
        }
    }
    // Returns before the correction below, since a column neither row stores adds nothing to a
    // distance.
    if (r.half_norm_offset) return metric == Metric::euclidean ? -std::sqrt(sum) : -sum;
    // The columns neither row stores each contribute (0 - mean_a)(0 - mean_b).
    sum += static_cast<double>(dim - stored) * mean_a * mean_b;
    return ta.scale * tb.scale * sum;
}

// Undoes value_from_score: a Euclidean -5 and a squared -25 both return to the score -12.5.
double score_from_value(Metric metric, double value) {
    switch (metric) {
        case Metric::euclidean: return -0.5 * value * value;
        case Metric::sqeuclidean: return 0.5 * value;
        default: return value;
    }
}

// Writes dim floats to `out`. Under cosine (3, 4) becomes about (0.6, 0.8), so the dot product of
// two prepared rows is their similarity up to float rounding; a row with scale 0 becomes all
// zeros. An offset is not applied to `out` but returned in the terms, for the caller to combine
// with the dot product.
RowTerms prepare_row(Metric metric, const float* row, std::size_t dim, float* out) {
    const RowTerms terms = dense_row_terms(metric, row, dim);
    const MetricRule r = rule(metric);
    for (std::size_t j = 0; j < dim; ++j) {
        const double x = static_cast<double>(row[j]) - (r.centres ? terms.mean : 0.0);
        out[j] = static_cast<float>(r.unit ? x * terms.scale : x);
    }
    return terms;
}

}  // namespace trelk
