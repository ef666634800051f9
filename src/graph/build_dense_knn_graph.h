#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/knn_graph.h"
#include "hnsw/index_records.h"
#include "nndescent/nndescent_params.h"

namespace trelk {

// k-NN graph of the rows of a dense row-major (n, dim) array by `method`:
// "hnsw" (a temporary index, queried with its own rows) or "nndescent".
// With recall_sample > 0 the graph also carries its recall measured on that
// many rows against an exact search.
//
// With a target_recall the graph carries its recall estimated on a seeded
// sample of rows (graph/recall_estimate.h), and while the lower end of the
// estimate's interval is below the target the build refines, within a fixed
// budget (kNnDescentDegreeSteps, kHnswRequeries): NN-descent widens its lists
// and descends again from them, HNSW re-queries every row at a doubled breadth.
// What is refined, and when, depends on the data and the seed alone.
KnnGraph build_dense_knn_graph(const float* data, std::size_t n, std::size_t dim, std::size_t k,
                               const std::string& method, const HnswParams& hnsw, const NnDescentParams& nndescent,
                               std::size_t recall_sample, std::optional<double> target_recall = std::nullopt);

// The refinement budget. NN-descent: widens its lists to these multiples of
// the first internal degree, descending again after each (the work of a round
// grows with the square of the degree, and a widened graph starts from lists
// that are mostly right, so each step costs less than a build at its degree:
// at most about 1 + 2.25 + 4 times the first build's).
inline constexpr double kNnDescentDegreeSteps[] = {1.5, 2.0};
// How fast widening closes the gap: the share of neighbours NN-descent's
// lists miss falls about as degree^-exponent. Measured 2.3-3.4 between the
// steps above on clustered and PCA-like data at a million rows; the low end
// is taken, so a step is passed over only when it is expected to fall short
// by a clear margin. A step expected to leave the lists below the target is
// passed over for the next one.
inline constexpr double kShortfallExponent = 2.5;
// Estimated peak bytes of NN-descent's widest refinement step for a build of
// k neighbours over n rows of dim columns at `params`: above
// params.max_index_bytes, the memory ceiling is what stops the refinement
// short of its budget (and raising it, not the degree, is what helps).
std::size_t nndescent_refinement_bytes(std::size_t n, std::size_t dim, std::size_t k, const NnDescentParams& params);
// HNSW: re-queries of every row, each at twice the breadth of the last (a
// query's work grows about linearly with it: at most 2 + 4 times the first query).
inline constexpr std::size_t kHnswRequeries = 2;

// Whether a target is a recall a build can aim for: in (0, 1]. Every target
// in that range can be met (meets_target, graph/recall_estimate.h).
void check_target_recall(std::optional<double> target_recall);
// "target_recall must lie in (0, 1] or be None, got {given}"
std::invalid_argument target_recall_error(const std::string& given);

}  // namespace trelk
