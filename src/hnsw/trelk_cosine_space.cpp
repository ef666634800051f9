/*
 * Supplies hnswlib with a 1 - dot distance, its AVX2 or scalar kernel chosen once when the space
 * is built.
 */
#include "hnsw/trelk_cosine_space.h"

#include "simd/dot_kernels.h"
#include "simd/simd_isa.h"

namespace trelk {
namespace detail {

float cosine_distance_scalar(const void* a, const void* b, const void* dim) {
    const auto n = *static_cast<const std::size_t*>(dim);
    // A dot product of 0.75 gives 0.25; an all-zero operand gives exactly 1, which the graph
    // relies on for zero vectors.
    return 1.0f - static_cast<float>(dense_dot_scalar(static_cast<const float*>(a), static_cast<const float*>(b), n));
}

TrelkCosineSpace::TrelkCosineSpace(std::size_t dim)
    : dim(dim), data_size(dim * sizeof(float)),
      dist_func(selected_simd_isa() == SimdIsa::avx2 ? &trelk::cosine_distance_avx2 : &cosine_distance_scalar) {}

}  // namespace detail

std::unique_ptr<hnswlib::SpaceInterface<float>> make_cosine_space(std::size_t dim, bool use_trelk_space) {
    if (use_trelk_space) return std::make_unique<detail::TrelkCosineSpace>(dim);
    return std::make_unique<hnswlib::InnerProductSpace>(dim);
}

}  // namespace trelk
