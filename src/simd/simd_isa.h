#pragma once

#include <string>

namespace trelk {

// Kernel level; the numbering is reported to users and must not change.
enum class SimdIsa : int { scalar = 0, neon = 1, avx2 = 2, avx512 = 3 };

namespace detail {

// The selection rule itself, kept pure so every branch can be tested without
// restarting the process. `force_scalar` and `force_isa` are the raw
// environment values (nullptr when unset).
SimdIsa choose_simd_isa(const char* force_scalar, const char* force_isa, bool cpu_has_avx2_fma);

SimdIsa compute_process_simd_isa();

}  // namespace detail

// The level chosen once per process; the first caller decides for everybody.
inline SimdIsa selected_simd_isa() {
    static const SimdIsa level = detail::compute_process_simd_isa();
    return level;
}

const char* simd_isa_name(SimdIsa level);

std::string simd_isa();

}  // namespace trelk
