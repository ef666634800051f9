#pragma once

#include <cstddef>
#include <memory>

#include <hnswlib/hnswlib.h>

#include "core/metric.h"

namespace trelk {

// The space an index of `metric` searches in: 1 - dot product for the
// similarity metrics (over unit rows for cosine and correlation, raw rows
// for inner product), the squared distance for euclidean and sqeuclidean.
// `use_trelk_space` picks the system's own kernels over the library's.
std::unique_ptr<hnswlib::SpaceInterface<float>> make_index_space(Metric metric, std::size_t dim, bool use_trelk_space);

// Whether the space puts an all-zero vector at distance exactly 1 from every
// vector (1 - 0), so that the graph can keep such vectors out of its links.
inline bool zero_vector_at_unit_distance(Metric metric) { return !rule(metric).half_norm_offset; }

// The sidecar's `normalized` flag of an index of `metric`: 1 when rows are
// stored at unit length.
inline uint32_t stored_rows_normalized(Metric metric) { return rule(metric).unit ? 1u : 0u; }

}  // namespace trelk
