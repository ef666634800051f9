/*
 * Picks the squared-distance kernel by instruction set, with the scalar one for every level other
 * than AVX2.
 */
#include "hnsw/trelk_l2_space.h"

#include "simd/l2_kernels.h"
#include "simd/simd_isa.h"

namespace trelk::detail {

TrelkL2Space::TrelkL2Space(std::size_t dim)
    : dim(dim), data_size(dim * sizeof(float)),
      dist_func(selected_simd_isa() == SimdIsa::avx2 ? &squared_l2_distance_avx2 : &squared_l2_distance_scalar) {}

}  // namespace trelk::detail
