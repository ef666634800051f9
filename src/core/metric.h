#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace trelk {

// The measures of closeness every method can rank by. The numbers are the
// `metric` code of an index file's sidecar (0 has always meant cosine).
enum class Metric : uint8_t {
    cosine = 0,
    euclidean = 1,
    sqeuclidean = 2,
    correlation = 3,  // 1 - Pearson: the cosine of mean-centred rows
    inner_product = 4,
};

inline constexpr Metric kMetrics[] = {Metric::cosine, Metric::euclidean, Metric::sqeuclidean, Metric::correlation,
                                      Metric::inner_product};

// Every method ranks candidates by one score, higher is better:
//
//     score(a, b) = dot(prep(a), prep(b)) - offset(a) - offset(b)
//
// where prep centres a row on its mean (`centres`) and scales it to unit
// length (`unit`), and offset is half the row's squared norm when
// `half_norm_offset` (so the score is -|a - b|^2 / 2), else 0. A method needs
// nothing else from a metric, so the definitions below are the only place
// one is written.
struct MetricRule {
    const char* name;
    bool centres;
    bool unit;
    bool half_norm_offset;
    // Whether the value a graph stores is a similarity (distance = 1 - value)
    // rather than a negated distance.
    bool similarity;
    // Whether a row's nearest other rows are a sound thing to approximate from
    // the rows alone: not for inner product, under which a row need not be
    // its own best match and "closer" is not symmetric in any useful sense.
    bool approximate_self_graph;
};

constexpr MetricRule rule(Metric metric) {
    switch (metric) {
        case Metric::cosine: return {"cosine", false, true, false, true, true};
        case Metric::euclidean: return {"euclidean", false, false, true, false, true};
        case Metric::sqeuclidean: return {"sqeuclidean", false, false, true, false, true};
        case Metric::correlation: return {"correlation", true, true, false, true, true};
        case Metric::inner_product: return {"inner_product", false, false, false, true, false};
    }
    return {"cosine", false, true, false, true, true};
}

inline const char* metric_name(Metric metric) { return rule(metric).name; }

// "'cosine', 'euclidean', 'sqeuclidean', 'correlation', 'inner_product'"
std::string supported_metric_names();

// The metric called `name`, or by scikit-learn's alias of it ('l2' for
// euclidean); std::invalid_argument listing the supported ones for any other
// name.
Metric metric_from_name(const std::string& name);

// The metric of sidecar code `code`, false for a code no metric has.
bool metric_from_code(uint32_t code, Metric& metric);

// "{method} cannot serve metric '{name}': {why}"
std::invalid_argument unsupported_metric_error(const std::string& method, Metric metric, const std::string& why);

// Throws unsupported_metric_error for inner product in an approximate
// self-graph built by `method`.
void check_approximate_self_graph(const std::string& method, Metric metric);

// What one row contributes to the score of any pair it is in:
//     score = scale_a * scale_b * (dot(a, b) - centre_a * centre_b) - offset_a - offset_b
// (for correlation, centre is sqrt(dim) * mean, since the centred dot product
// is dot(a, b) - dim * mean_a * mean_b). A row without a direction (all zero
// under cosine, constant under correlation) has scale 0: its similarity to
// every row is 0, its distance 1.
struct RowTerms {
    double scale = 1.0;
    double centre = 0.0;
    double offset = 0.0;
    double mean = 0.0;  // what prep subtracts (correlation only)
};

RowTerms dense_row_terms(Metric metric, const float* row, std::size_t dim);
// A sparse row of `dim` columns whose nonzeros are `values` (the rest zero).
RowTerms sparse_row_terms(Metric metric, const float* values, std::size_t nnz, std::size_t dim);

inline double score_from_dot(double dot, const RowTerms& a, const RowTerms& b) {
    return a.scale * b.scale * (dot - a.centre * b.centre) - a.offset - b.offset;
}

// The value a graph stores for a pair of score `score`: the similarity for
// similarity metrics, -|a - b| for euclidean, -|a - b|^2 for sqeuclidean.
// Higher is better for every metric.
double value_from_score(Metric metric, double score);

// The stored value's distance in the metric's own units, scikit-learn's for
// euclidean and sqeuclidean; 1 - similarity for the others, clipped to
// [0, 2] for cosine and correlation.
double distance_from_value(Metric metric, double value);

// The stored value of a pair computed directly in double precision, without
// the cancellation of the score's norm-and-dot form: what exact searches and
// recall references settle close candidates with.
double exact_value(Metric metric, const float* a, const float* b, std::size_t dim);
// The same with the rows' terms (dense_row_terms) already at hand: one pass.
double exact_value(Metric metric, const float* a, const float* b, std::size_t dim, const RowTerms& ta,
                   const RowTerms& tb);

// How far apart exact_value (and sparse_exact_value) can put two pairs whose
// values tie exactly, near `value`: the rounding of dim products and sums in
// double, relative to the value for the distances and to 1 for the
// similarities of unit rows. Checks against an exact reference count a value
// within this of the reference's as equal to it.
double exact_value_slack(Metric metric, std::size_t dim, double value);

// The stored value of a pair of sparse rows of `dim` columns (their stored
// columns ascending, `ta` and `tb` their sparse_row_terms), computed directly
// in double precision as exact_value computes a dense pair: one merge of the
// two rows, with no norm-and-dot cancellation.
double sparse_exact_value(Metric metric, const int32_t* idx_a, const float* vals_a, std::size_t na, const RowTerms& ta,
                          const int32_t* idx_b, const float* vals_b, std::size_t nb, const RowTerms& tb,
                          std::size_t dim);

// The score whose value_from_score is `value`, for a value the metric can
// produce: a search turns its lists' worst kept values into scores with it.
double score_from_value(Metric metric, double value);

// prep(row) written to `out` (dim floats), computed in double and narrowed
// once; returns the row's terms (its offset is what the score subtracts).
RowTerms prepare_row(Metric metric, const float* row, std::size_t dim, float* out);

}  // namespace trelk
