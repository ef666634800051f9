#pragma once

#include <cmath>
#include <cstddef>

#include "core/metric.h"

// Textbook definitions of each metric's stored value in double (higher is
// better), written independently of the library's score form: what the
// graph tests check values and neighbour sets against. A row without a
// direction (all zero under cosine, constant under correlation) has value 0
// with every row.
namespace trelk::test {

inline double textbook_value(Metric metric, const float* a, const float* b, std::size_t d) {
    double ma = 0, mb = 0;
    for (std::size_t j = 0; j < d; ++j) ma += a[j], mb += b[j];
    ma /= static_cast<double>(d), mb /= static_cast<double>(d);
    double dot = 0, na = 0, nb = 0, sq = 0, cd = 0, ca = 0, cb = 0;
    for (std::size_t j = 0; j < d; ++j) {
        const double x = a[j], y = b[j];
        dot += x * y;
        na += x * x;
        nb += y * y;
        sq += (x - y) * (x - y);
        cd += (x - ma) * (y - mb);
        ca += (x - ma) * (x - ma);
        cb += (y - mb) * (y - mb);
    }
    switch (metric) {
        case Metric::cosine: return na * nb > 0 ? dot / std::sqrt(na * nb) : 0.0;
        case Metric::euclidean: return -std::sqrt(sq);
        case Metric::sqeuclidean: return -sq;
        case Metric::correlation: return ca * cb > 0 ? cd / std::sqrt(ca * cb) : 0.0;
        case Metric::inner_product: return dot;
    }
    return 0.0;
}

}  // namespace trelk::test
