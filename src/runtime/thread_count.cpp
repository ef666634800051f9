/*
 * Resolves a thread count by precedence, then clamps it: requested 0 with fallback 5000 gives
 * 1024.
 */
#include "runtime/thread_count.h"

#include <algorithm>

#include <omp.h>

namespace trelk {

int resolve_thread_count(int requested, int fallback) noexcept {
    int threads = requested > 0 ? requested : (fallback > 0 ? fallback : omp_get_max_threads());
    return std::clamp(threads, 1, kMaxThreads);
}

}  // namespace trelk
