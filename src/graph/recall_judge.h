#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/knn_graph.h"
#include "graph/recall_estimate.h"

namespace trelk {

// Judges the graphs of one build against its target recall, on a seeded
// sample of the query rows that every graph of the build shares. The sample
// starts at kRecallSampleRows; when a graph's interval straddles the target,
// the sample grows once to kRecallSampleGrowth times that and the same graph
// is judged again, so a build refines only on the word of an estimate that
// can tell a shortfall from sampling noise.
class RecallJudge {
public:
    // The reference of the given query rows (ascending, distinct); it counts
    // its progress when told to.
    using MakeReference = std::function<RecallReference(std::vector<std::size_t> rows, bool counts_progress)>;

    // `queries` rows are sampled; each reference row is compared with
    // `searched` rows.
    RecallJudge(std::size_t queries, std::size_t searched, uint64_t seed, double target, MakeReference make);

    // Estimates a graph's recall with `recall(reference)`, growing the sample
    // first when needed, and returns whether the estimate meets the target.
    template <class Recall>
    bool meets(Recall&& recall) {
        reference_if_new();
        estimate_ = recall(static_cast<const RecallReference&>(*reference_));
        if (straddles_target(estimate_, target_) && grow()) estimate_ = recall(*reference_);
        return meets_target(estimate_, target_);
    }

    const RecallEstimate& estimate() const noexcept { return estimate_; }
    // Puts the last estimate, its interval and the target on `graph`.
    void record(KnnGraph& graph) const { record_recall(graph, estimate_, target_); }
    // Counts the growth a build did not need as done: call once, at the end.
    void close();

    // Progress a judge may spend: its first reference, and the growth;
    // `self` when the queries are the searched rows.
    static uint64_t units(std::size_t queries, std::size_t searched, bool self);

private:
    void reference_if_new();
    bool grow();
    static std::size_t first_rows(std::size_t queries);
    static std::size_t growth_rows(std::size_t queries);

    std::size_t queries_, searched_;
    uint64_t seed_;
    double target_;
    MakeReference make_;
    std::optional<RecallReference> reference_;
    bool grown_ = false;
    RecallEstimate estimate_;
};

}  // namespace trelk
