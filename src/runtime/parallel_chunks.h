#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "runtime/parallel_error.h"

namespace trelk::detail {

// Every parallel loop of the builder walks fixed chunks of this many items:
// the chunk boundaries never depend on the thread count, and each chunk is
// one ParallelError::run, so a failure (or a cancellation recorded there)
// stops the others at the next chunk.
inline constexpr std::size_t kChunkItems = 1024;

inline std::size_t chunk_count(std::size_t n, std::size_t per_chunk = kChunkItems) noexcept {
    return (n + per_chunk - 1) / per_chunk;
}

// Runs work(chunk, begin, end) (or work(chunk, begin, end, error), for work
// that counts progress through the region's capture) over [0, n) in chunks,
// in parallel on
// `threads` threads (a count from resolve_thread_count), and
// rethrows the first failure as "{what} failed: {message}".
template <class Work>
void for_each_chunk(std::size_t n, int threads, const char* what, Work&& work, std::size_t per_chunk = kChunkItems) {
    const auto chunks = static_cast<long long>(chunk_count(n, per_chunk));
    ParallelError error;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (long long c = 0; c < chunks; ++c) {
        error.run([&] {
            const auto chunk = static_cast<std::size_t>(c);
            const std::size_t begin = chunk * per_chunk;
            const std::size_t end = std::min(n, begin + per_chunk);
            if constexpr (std::is_invocable_v<Work&, std::size_t, std::size_t, std::size_t, const ParallelError&>) {
                work(chunk, begin, end, static_cast<const ParallelError&>(error));
            } else {
                work(chunk, begin, end);
            }
        });
    }
    error.rethrow_if_failed(what);
}

}  // namespace trelk::detail
