#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace trelk {

// What a long call shares with the thread that waits for it: a cancel flag
// the waiting thread raises (Ctrl-C, a failing progress callback) and the
// progress counters it reads. The waiting thread owns the record and installs
// it on the thread that runs the call (CallControlScope); every ParallelError
// created on that thread picks it up, so each loop that already goes through
// ParallelError::run stops between iterations once the flag is raised.
struct CallControl {
    std::atomic<bool> cancelled{false};
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0};

    void cancel() noexcept { cancelled.store(true, std::memory_order_release); }
    bool is_cancelled() const noexcept { return cancelled.load(std::memory_order_acquire); }
    void advance(uint64_t units) noexcept { done.fetch_add(units, std::memory_order_relaxed); }
};

// Makes `control` the current thread's call control for the scope's life.
class CallControlScope {
public:
    explicit CallControlScope(CallControl& control) noexcept;
    ~CallControlScope();
    CallControlScope(const CallControlScope&) = delete;
    CallControlScope& operator=(const CallControlScope&) = delete;

private:
    CallControl* previous_;
};

// The control record installed on this thread, or null (the call cannot be
// cancelled and reports no progress).
CallControl* current_call_control() noexcept;

// Thrown where a cancelled call stops. Distinct from failures so that the
// waiting thread can tell "stopped on request" from "went wrong".
class CallCancelled : public std::runtime_error {
public:
    explicit CallCancelled(const std::string& what) : std::runtime_error(what + ": cancelled") {}
};

// For the calling thread's sequential steps (file passes, between phases).
// Sets the call's progress total unless an enclosing step already did, so an
// operation made of several steps reports against the outermost plan.
void plan_progress(uint64_t total) noexcept;
void advance_progress(uint64_t units) noexcept;
// Throws CallCancelled("{what}") when the current call was cancelled; call it
// only where stopping leaves everything consistent.
void throw_if_cancelled(const char* what);

// Failure capture for one OpenMP region: exceptions must not cross the region
// boundary, so the first failing iteration records its message, the others
// skip their work, and the calling thread rethrows after the region.
//
//     ParallelError error;               // on the thread that starts the region
//     #pragma omp parallel for ...
//     for (i ...) error.run([&] { work(i); error.advance(1); });
//     error.rethrow_if_failed("HNSW query");
//
// A cancelled call makes is_set() true as well, so the remaining iterations
// are skipped the same way; rethrow_if_failed then throws CallCancelled when
// no failure was recorded (a failure keeps priority: it is the first error).
struct ParallelError {
    explicit ParallelError(CallControl* control = current_call_control()) noexcept : control_(control) {}

    std::atomic<bool> failed{false};
    std::string message;

    bool cancelled() const noexcept { return control_ != nullptr && control_->is_cancelled(); }
    bool is_set() const noexcept { return failed.load(std::memory_order_relaxed) || cancelled(); }
    // The call's control record (null when the call cannot be cancelled).
    CallControl* control() const noexcept { return control_; }
    // Counts finished work towards the call's progress.
    void advance(uint64_t units) const noexcept {
        if (control_ != nullptr) control_->advance(units);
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
