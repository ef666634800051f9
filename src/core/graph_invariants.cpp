/*
 * Scans a k-NN graph row by row and returns a description of the first broken rule it meets. Slot
 * layout is judged first, then the value by its metric's rule, and duplicate ids once the row has
 * been read. The graph itself is never changed.
 */
#include "core/graph_invariants.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace trelk {

namespace {

// Cosines of unit vectors, with room for the rounding of a long dot product.
constexpr float kMostSimilar = 1.001f;

// Why a stored value cannot be one of the metric's, or nullptr.
const char* value_fault(Metric metric, float value) {
    const MetricRule r = rule(metric);
    const char* what = r.unit ? (r.centres ? "not a correlation" : "not a cosine")
                              : (r.half_norm_offset ? "not a negated distance" : "not finite");
    if (!std::isfinite(value)) return what;
    // The margin is absolute: 1.0005 passes for a unit metric, 1.01 does not.
    if (r.unit && std::fabs(value) > kMostSimilar) return what;
    if (r.half_norm_offset && value > 0.0f) return what;
    return nullptr;
}

}  // namespace

// The test on k guards the division. Similarities are read at the same index as the ids, so both
// arrays need the same length.
std::string graph_fault(const KnnGraph& graph) {
    const std::size_t k = graph.k;
    std::vector<int32_t> row;
    for (std::size_t r = 0; k != 0 && r < graph.neighbours.size() / k; ++r) {
        row.clear();
        for (std::size_t s = 0; s < k; ++s) {
            const std::size_t i = r * k + s;
            const int32_t id = graph.neighbours[i];
            const float sim = graph.similarities[i];
            const std::string where = "slot " + std::to_string(i);
            if (id < -1) return where + " holds a negative id";
            if (id == -1) {
                if (sim != 0.0f) return where + " is empty but holds a similarity";
                continue;
            }
            // `row` holds the ids seen so far, so its size equals s only while no slot was
            // skipped. For ids {4, -1, 7}, slot 2 finds one id and is refused.
            if (row.size() != s) return where + " is filled after an empty slot of its row";
            if (const char* fault = value_fault(graph.metric, sim)) {
                return where + (rule(graph.metric).similarity ? " holds similarity " : " holds value ") +
                       std::to_string(sim) + ", " + fault;
            }
            row.push_back(id);
        }
        // Sorting the scratch copy brings equal ids together and leaves the graph's best-first
        // order alone.
        std::sort(row.begin(), row.end());
        if (std::adjacent_find(row.begin(), row.end()) != row.end()) {
            return "row " + std::to_string(r) + " lists an id twice";
        }
    }
    return "";
}

}  // namespace trelk
