/*
 * Keeps one control pointer per thread, which a scope installs and its destructor puts back, so
 * scopes nest. With no pointer installed, the progress and cancel functions do nothing.
 */
#include "runtime/call_control.h"

namespace trelk {

namespace {

thread_local CallControl* t_control = nullptr;

}  // namespace

CallControlScope::CallControlScope(CallControl& control) noexcept : previous_(t_control) { t_control = &control; }

CallControlScope::~CallControlScope() { t_control = previous_; }

CallControl* current_call_control() noexcept { return t_control; }

void plan_progress(uint64_t total) noexcept {
    if (t_control == nullptr) return;
    // Only a total still at 0 is replaced: after a plan of 100, a nested plan of 30 leaves 100.
    uint64_t unplanned = 0;
    t_control->total.compare_exchange_strong(unplanned, total, std::memory_order_relaxed);
}

void advance_progress(uint64_t units) noexcept {
    if (t_control != nullptr) t_control->advance(units);
}

void throw_if_cancelled(const char* what) {
    if (t_control != nullptr && t_control->is_cancelled()) throw CallCancelled(what);
}

}  // namespace trelk
