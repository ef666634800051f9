#pragma once

#include <algorithm>
#include <cstdint>

#include "runtime/call_control.h"

namespace trelk {

// One phase of a call's progress plan, for the calling thread between
// parallel regions. The phase was given `planned` units in the call's total
// before it started; what it spends counts up to that and no further, and
// what it leaves unspent (rounds that converged early, a refinement the
// target did not need) counts as done when it closes. So the total never
// changes once planned and the count only ever moves forward.
class PhaseProgress {
public:
    explicit PhaseProgress(uint64_t planned) noexcept : left_(planned) {}
    ~PhaseProgress() { close(); }
    PhaseProgress(const PhaseProgress&) = delete;
    PhaseProgress& operator=(const PhaseProgress&) = delete;

    void spend(uint64_t units) noexcept {
        units = std::min(units, left_);
        left_ -= units;
        advance_progress(units);
    }
    // Units the phase's parallel regions counted themselves (through their
    // ParallelError): taken off what is left without counting them again.
    void counted(uint64_t units) noexcept { left_ -= std::min(units, left_); }
    void close() noexcept { spend(left_); }
    uint64_t left() const noexcept { return left_; }

private:
    uint64_t left_;
};

}  // namespace trelk
