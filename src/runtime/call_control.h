#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace trelk {

// What a long call shares with the thread that waits for it: a cancel flag
// the waiting thread raises (Ctrl-C, a failing progress callback) and the
// progress counters it reads. The waiting thread owns the record and installs
// it on the thread that runs the call (CallControlScope).
//
// Native code reaches it two ways only: inside a parallel region through the
// region's ParallelError (parallel_error.h), which captured the record when it
// was made on the calling thread; between regions, on the calling thread,
// through the free functions below.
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

}  // namespace trelk
