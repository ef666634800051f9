#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

#include "runtime/call_control.h"

namespace trelk {

// Failure capture for one OpenMP region: exceptions must not cross the region
// boundary, so the first failing iteration records its message, the others
// skip their work, and the calling thread rethrows after the region.
//
//     ParallelError error;               // on the thread that starts the region
//     #pragma omp parallel for ...
//     for (i ...) error.run([&] { work(i); error.advance(1); });
//     error.rethrow_if_failed("HNSW query");
//
// It is also the region's handle on the call's control record, captured from
// the calling thread when it is made (the region's threads have none of
// their own). A cancelled call makes is_set() true as well, so the remaining
// iterations are skipped the same way; rethrow_if_failed then throws
// CallCancelled when no failure was recorded (a failure keeps priority: it is
// the first error).
struct ParallelError {
    // A region that must run to its end whatever the caller asks (one that
    // restores an invariant): it captures no control record.
    struct Uncancellable {};

    ParallelError() noexcept : control_(current_call_control()) {}
    explicit ParallelError(Uncancellable) noexcept : control_(nullptr) {}

    std::atomic<bool> failed{false};
    std::string message;

    bool cancelled() const noexcept { return control_ != nullptr && control_->is_cancelled(); }
    // Whether a cancel can reach this region at all.
    bool cancellable() const noexcept { return control_ != nullptr; }
    bool is_set() const noexcept { return failed.load(std::memory_order_relaxed) || cancelled(); }
    // Counts finished work towards the call's progress.
    void advance(uint64_t units) const noexcept {
        if (control_ != nullptr && units != 0) control_->advance(units);
    }

    // Runs one iteration's work unless a failure or a cancel was already seen.
    template <class Work>
    void run(Work&& work) noexcept {
        if (is_set()) return;
        try {
            work();
        } catch (const std::exception& e) {
            record(e.what());
        } catch (...) {
            failed.store(true);
        }
    }

    // Only the first failure keeps its message.
    void record(const char* what) noexcept;

    // After the region: throws std::runtime_error "{what} failed: {message}",
    // or CallCancelled("{what}") when the call was cancelled.
    void rethrow_if_failed(const char* what) const;

private:
    CallControl* control_;
};

}  // namespace trelk
