/*
 * Tests how the process picks its SIMD level from two environment variables and the processor's
 * features. The rule itself is a function of three arguments, so a table covers it without
 * touching the environment. The tests that do read the environment change it through a scoped
 * guard, which restores the old values on leaving the block. The last test shows that the level,
 * once selected, is kept for the process even when the variables change.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "simd/simd_isa.h"

namespace {

using trelk::SimdIsa;
using trelk::detail::choose_simd_isa;

struct ChoiceCase {
    const char* force_scalar;  // nullptr: variable unset
    const char* force_isa;
    bool cpu_has_avx2_fma;
    SimdIsa expected;
};

// Keeps an unset variable apart from an empty one in failure messages, and avoids building a
// std::string from a null pointer, which is undefined.
std::string show(const char* v) { return v ? "\"" + std::string(v) + "\"" : "unset"; }

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ChoiceCase; without it a failing case would be printed as raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << "scalar_dispatch=" << show(c.force_scalar) << " isa=" << show(c.force_isa) << " cpu=" << c.cpu_has_avx2_fma;
}

class ChooseSimdIsa : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseSimdIsa, Rule) {
    const auto& c = GetParam();
    EXPECT_EQ(choose_simd_isa(c.force_scalar, c.force_isa, c.cpu_has_avx2_fma), c.expected);
}

constexpr SimdIsa S = SimdIsa::scalar;
constexpr SimdIsa A = SimdIsa::avx2;

// An empty value, or one starting with '0', leaves scalar dispatch off and lets the second
// variable decide: "0" with "scalar" gives S through the name, while "0x" with no name gives A
// from the processor. An unknown name falls back to the automatic choice.
INSTANTIATE_TEST_SUITE_P(Table, ChooseSimdIsa,
                         ::testing::Values(
                             // Automatic choice.
                             ChoiceCase{nullptr, nullptr, true, A}, ChoiceCase{nullptr, nullptr, false, S},
                             // Scalar dispatch: only the first character counts, and it wins over
                             // a forced name.
                             ChoiceCase{"1", "avx2", true, S}, ChoiceCase{"yes", nullptr, true, S},
                             ChoiceCase{"no", nullptr, true, S}, ChoiceCase{"false", nullptr, true, S},
                             ChoiceCase{" 0", nullptr, true, S}, ChoiceCase{"0", nullptr, true, A},
                             ChoiceCase{"00", nullptr, true, A}, ChoiceCase{"0x", nullptr, true, A},
                             ChoiceCase{"", nullptr, true, A}, ChoiceCase{"0", "scalar", true, S},
                             ChoiceCase{"", "avx2", true, A},
                             // Exact names only, case-sensitive, no trimming.
                             ChoiceCase{nullptr, "scalar", true, S}, ChoiceCase{nullptr, "avx2", true, A},
                             ChoiceCase{nullptr, "SCALAR", true, A}, ChoiceCase{nullptr, "AVX2", false, S},
                             ChoiceCase{nullptr, " avx2", true, A}, ChoiceCase{nullptr, "scalar ", true, A},
                             ChoiceCase{nullptr, "", true, A}, ChoiceCase{nullptr, "", false, S},
                             // Paths this system does not provide are never chosen.
                             ChoiceCase{nullptr, "avx512", true, A}, ChoiceCase{nullptr, "avx512", false, S},
                             ChoiceCase{nullptr, "neon", true, A}, ChoiceCase{nullptr, "neon", false, S},
                             // A forced avx2 on a processor that cannot run it is ignored.
                             ChoiceCase{nullptr, "avx2", false, S}, ChoiceCase{"0", "avx2", false, S},
                             ChoiceCase{nullptr, "scalar", false, S}));

TEST(SimdIsaName, FixedNames) {
    EXPECT_STREQ(trelk::simd_isa_name(SimdIsa::scalar), "scalar");
    EXPECT_STREQ(trelk::simd_isa_name(SimdIsa::neon), "neon");
    EXPECT_STREQ(trelk::simd_isa_name(SimdIsa::avx2), "avx2");
    EXPECT_STREQ(trelk::simd_isa_name(SimdIsa::avx512), "avx512");
    // Values outside the named levels must still give a usable string.
    EXPECT_STREQ(trelk::simd_isa_name(static_cast<SimdIsa>(4)), "scalar");
    EXPECT_STREQ(trelk::simd_isa_name(static_cast<SimdIsa>(-1)), "scalar");
}

// Sets the two variables for one test and puts the previous values back, so
// that the process-wide level other tests see is not disturbed.
class ScopedSelectionEnv {
public:
    // The initialisers run before the body, so both old values are saved before either variable is
    // overwritten.
    ScopedSelectionEnv(const char* force_scalar, const char* force_isa)
        : saved_scalar_(read("TRELK_FORCE_SCALAR_DISPATCH")), saved_isa_(read("TRELK_FORCE_ISA")) {
        put("TRELK_FORCE_SCALAR_DISPATCH", force_scalar);
        put("TRELK_FORCE_ISA", force_isa);
    }
    // A variable that was unset is removed again, not left as an empty string.
    ~ScopedSelectionEnv() {
        put("TRELK_FORCE_SCALAR_DISPATCH", saved_scalar_ ? saved_scalar_->c_str() : nullptr);
        put("TRELK_FORCE_ISA", saved_isa_ ? saved_isa_->c_str() : nullptr);
    }

private:
    // Copies the text, because the pointer from getenv may stop being valid once setenv or
    // unsetenv runs.
    static std::optional<std::string> read(const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void put(const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    std::optional<std::string> saved_scalar_, saved_isa_;
};

bool cpu_has_avx2_fma() {
    __builtin_cpu_init();
    // Both features are needed, matching the single processor flag that choose_simd_isa takes.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

TEST(ComputeProcessSimdIsa, ReadsEnvironmentAndCpu) {
    const SimdIsa automatic = cpu_has_avx2_fma() ? SimdIsa::avx2 : SimdIsa::scalar;
    {
        // Each guard has its own block, so the environment is restored before the next one saves
        // it.
        ScopedSelectionEnv env(nullptr, nullptr);
        EXPECT_EQ(trelk::detail::compute_process_simd_isa(), automatic);
    }
    {
        ScopedSelectionEnv env("1", "avx2");
        EXPECT_EQ(trelk::detail::compute_process_simd_isa(), SimdIsa::scalar);
    }
    {
        ScopedSelectionEnv env(nullptr, "scalar");
        EXPECT_EQ(trelk::detail::compute_process_simd_isa(), SimdIsa::scalar);
    }
    {
        ScopedSelectionEnv env("0", "avx2");
        // "0" does not force scalar, so avx2 is taken where the processor has it and ignored
        // elsewhere; either way the result equals the automatic one.
        EXPECT_EQ(trelk::detail::compute_process_simd_isa(), automatic);
    }
}

TEST(SelectedSimdIsa, FixedAfterFirstUse) {
    // Must come before the guard below: if this were the first use in the process, the altered
    // variables would fix the level for every later test.
    const SimdIsa first = trelk::selected_simd_isa();
    EXPECT_TRUE(first == SimdIsa::scalar || first == SimdIsa::avx2);
    EXPECT_EQ(trelk::simd_isa(), trelk::simd_isa_name(first));
    // Whatever the environment says now, the level chosen first stays.
    ScopedSelectionEnv env(first == SimdIsa::avx2 ? "1" : nullptr, first == SimdIsa::avx2 ? nullptr : "avx2");
    EXPECT_EQ(trelk::selected_simd_isa(), first);
    EXPECT_EQ(trelk::simd_isa(), trelk::simd_isa_name(first));
}

}  // namespace
