#pragma once

namespace trelk {

// The most threads any parallel region starts. A larger request (an explicit
// num_threads, an index's stored count, or OMP_NUM_THREADS) is lowered to it:
// the OpenMP runtime ends the whole process when it cannot create the threads
// it was asked for, and no machine this serves runs more cores than this.
inline constexpr int kMaxThreads = 1024;

// The thread count of one parallel region: `requested` when positive, else
// `fallback` when positive, else the OpenMP default (omp_get_max_threads());
// always in [1, kMaxThreads]. Every region resolves its count here.
int resolve_thread_count(int requested, int fallback = 0) noexcept;

}  // namespace trelk
