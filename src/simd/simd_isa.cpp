#include "simd/simd_isa.h"

#include <cstdlib>
#include <cstring>

namespace trelk {

namespace detail {

SimdIsa choose_simd_isa(const char* force_scalar, const char* force_isa, bool cpu_has_avx2_fma) {
    // Only the first character counts, so "1", "yes" and even "no" force scalar
    // while "", "0" and "00" leave the choice to the remaining rules.
    if (force_scalar != nullptr && force_scalar[0] != '\0' && force_scalar[0] != '0') {
        return SimdIsa::scalar;
    }
    if (force_isa != nullptr) {
        if (std::strcmp(force_isa, "scalar") == 0) {
            return SimdIsa::scalar;
        }
        // A forced avx2 on a processor without AVX2 and FMA is ignored rather
        // than honoured: the first kernel call would die with an illegal
        // instruction. The automatic rule below then answers scalar.
        if (std::strcmp(force_isa, "avx2") == 0 && cpu_has_avx2_fma) {
            return SimdIsa::avx2;
        }
    }
    return cpu_has_avx2_fma ? SimdIsa::avx2 : SimdIsa::scalar;
}

SimdIsa compute_process_simd_isa() {
    // The runtime normally fills in the feature bits from a load-time
    // constructor; initialising again is cheap and keeps this correct when
    // called from another constructor that runs first.
    __builtin_cpu_init();
    const bool cpu_has_avx2_fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return choose_simd_isa(std::getenv("TRELK_FORCE_SCALAR_DISPATCH"), std::getenv("TRELK_FORCE_ISA"),
                           cpu_has_avx2_fma);
}

}  // namespace detail

const char* simd_isa_name(SimdIsa level) {
    switch (level) {
        case SimdIsa::scalar: return "scalar";
        case SimdIsa::neon: return "neon";
        case SimdIsa::avx2: return "avx2";
        case SimdIsa::avx512: return "avx512";
    }
    return "scalar";
}

std::string simd_isa() { return simd_isa_name(selected_simd_isa()); }

}  // namespace trelk
