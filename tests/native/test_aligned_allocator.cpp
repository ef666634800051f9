/*
 * Checks that AlignedAllocator hands out blocks on 64-byte boundaries, rounds request sizes up to
 * whole 64-byte lines, and answers impossible lengths with a standard exception.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/aligned_allocator.h"
#include "core/block_csr.h"

namespace {

using trelk::AlignedAllocator;

TEST(AlignedAllocator, BlocksStartOnCacheLinesAndRoundUpToWholeLines) {
    AlignedAllocator<float, 64> alloc;
    for (std::size_t n : {1u, 15u, 16u, 17u, 1000u}) {
        float* p = alloc.allocate(n);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u) << n;
        alloc.deallocate(p, n);
    }
    EXPECT_EQ((AlignedAllocator<float, 64>::rounded_bytes(1)), 64u);
    EXPECT_EQ((AlignedAllocator<float, 64>::rounded_bytes(16)), 64u);
    // Seventeen floats take 68 bytes, 4 more than one line holds, so a second line is needed.
    EXPECT_EQ((AlignedAllocator<float, 64>::rounded_bytes(17)), 128u);
    EXPECT_EQ((AlignedAllocator<int32_t, 64>::rounded_bytes(0)), 0u);
}

TEST(AlignedAllocator, IsStatelessAndVectorsUseIt) {
    EXPECT_TRUE((AlignedAllocator<float, 64>{} == AlignedAllocator<int, 64>{}));
    trelk::aligned_vector<int32_t> v(3, 7);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % 64, 0u);
}

TEST(AlignedAllocator, ImpossibleLengthsThrowStandardErrors) {
    trelk::aligned_vector<float> v;
    EXPECT_THROW(v.resize(std::numeric_limits<std::size_t>::max() / 2), std::length_error);
    // max / 4 floats take max - 3 bytes, which still fits in size_t; it is the rounding up to 64
    // that would wrap to a tiny size.
    EXPECT_THROW((AlignedAllocator<float, 64>::rounded_bytes(std::numeric_limits<std::size_t>::max() / 4)),
                 std::bad_alloc);
}

}  // namespace
