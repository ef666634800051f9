/*
 * Keeps a thread-local pointer to the running call's control record and turns a parallel region's
 * failure or cancellation into one exception.
 */
#include "knn/parallel_error.h"

#include <stdexcept>

namespace trelk {

namespace {

thread_local CallControl* t_control = nullptr;

}  // namespace

// The saved pointer lets scopes nest; destroy them in reverse order on the same thread.
CallControlScope::CallControlScope(CallControl& control) noexcept : previous_(t_control) { t_control = &control; }

CallControlScope::~CallControlScope() { t_control = previous_; }

CallControl* current_call_control() noexcept { return t_control; }

void plan_progress(uint64_t total) noexcept {
    if (t_control == nullptr) return;
    // Succeeds only while the total is 0: after a plan of 200, a nested 50 changes nothing.
    uint64_t unplanned = 0;
    t_control->total.compare_exchange_strong(unplanned, total, std::memory_order_relaxed);
}

void advance_progress(uint64_t units) noexcept {
    if (t_control != nullptr) t_control->advance(units);
}

void throw_if_cancelled(const char* what) {
    if (t_control != nullptr && t_control->is_cancelled()) throw CallCancelled(what);
}

void ParallelError::record(const char* what) noexcept {
    bool expected = false;
    // The flag rises before the text is written, so read the message only after the region ends.
    if (!failed.compare_exchange_strong(expected, true)) return;
#pragma omp critical(trelk_parallel_error)
    {
        try {
            message = what;
        } catch (...) {
            // Out of memory for the text: the failure itself is still reported.
        }
    }
}

void ParallelError::rethrow_if_failed(const char* what) const {
    if (failed.load()) {
        throw std::runtime_error(std::string(what) + " failed: " + (message.empty() ? "unknown error" : message));
    }
    if (cancelled()) throw CallCancelled(what);
}

}  // namespace trelk
