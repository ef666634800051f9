/*
 * Keeps one reference sample for a whole build and answers meets() from it: the first call makes
 * the reference, and an estimate that straddles the target extends it at most once. Progress for
 * the growth is counted either when the sample grows or, if growth was never tried, by close().
 */
#include "graph/recall_judge.h"

#include <algorithm>
#include <utility>

#include "runtime/call_control.h"

namespace trelk {

RecallJudge::RecallJudge(std::size_t queries, std::size_t searched, uint64_t seed, double target, MakeReference make)
    : queries_(queries), searched_(searched), seed_(seed), target_(target), make_(std::move(make)) {}

std::size_t RecallJudge::first_rows(std::size_t queries) { return std::min(queries, kRecallSampleRows); }

std::size_t RecallJudge::growth_rows(std::size_t queries) {
    // Zero when the first sample already holds every query row, in which case grow() returns
    // false.
    return std::min(queries, kRecallSampleGrowth * kRecallSampleRows) - first_rows(queries);
}

uint64_t RecallJudge::units(std::size_t queries, std::size_t searched, bool self) {
    // A self-graph's first reference is planned at full size whatever the
    // row count (dense_recall_reference_between).
    const std::size_t first = self ? kRecallSampleRows : first_rows(queries);
    return recall_reference_units(searched, first) + recall_reference_units(searched, growth_rows(queries));
}

void RecallJudge::reference_if_new() {
    if (!reference_) reference_ = make_(recall_sample_rows(queries_, seed_), true);
}

bool RecallJudge::grow() {
    if (grown_) return false;
    grown_ = true;
    const std::size_t more = growth_rows(queries_);
    if (more == 0) return false;
    // Passes false because the next line counts this progress; true would count it twice.
    RecallReference added = make_(recall_more_rows(queries_, seed_, reference_->rows, more), false);
    advance_progress(recall_reference_units(searched_, more));
    reference_ = merge_references(std::move(*reference_), added);
    return true;
}

void RecallJudge::close() {
    if (!grown_) advance_progress(recall_reference_units(searched_, growth_rows(queries_)));
    // A second close() then counts nothing, and a later meets() cannot grow the sample.
    grown_ = true;
}

}  // namespace trelk
