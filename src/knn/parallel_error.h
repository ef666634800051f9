#pragma once

#include <atomic>
#include <exception>
#include <string>

namespace trelk {

// Failure capture for one OpenMP region: exceptions must not cross the region
// boundary, so the first failing iteration records its message, the others
// skip their work, and the calling thread rethrows after the region.
struct ParallelError {
    std::atomic<bool> failed{false};
    std::string message;

    bool is_set() const noexcept { return failed.load(std::memory_order_relaxed); }

    // Runs one iteration's work unless a failure was already recorded.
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

    // After the region: throws std::runtime_error "{what} failed: {message}".
    void rethrow_if_failed(const char* what) const;
};

}  // namespace trelk
