#pragma once

namespace trelk {

// The largest finite values of the two floating-point types. Written as
// literals rather than through <limits> so that the AVX2 kernels can use
// them without pulling an out-of-line library function into their objects.
// |v| <= kMaxFiniteFloat is false for NaN and both infinities, which is how
// the finiteness checks use it.
inline constexpr float kMaxFiniteFloat = 3.4028234663852886e38f;
inline constexpr double kMaxFiniteDouble = 1.7976931348623157e308;

}  // namespace trelk
