#include "runtime/parallel_error.h"

#include <stdexcept>

namespace trelk {

void ParallelError::record(const char* what) noexcept {
    bool expected = false;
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
