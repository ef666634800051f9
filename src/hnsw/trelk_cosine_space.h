#pragma once

#include <cstddef>
#include <memory>

#include <hnswlib/hnswlib.h>

namespace trelk {
namespace detail {

// Cosine distance (1 - a.b over unit vectors) computed by the system's own
// dense kernels at the process-wide kernel level, fixed at construction.
class TrelkCosineSpace : public hnswlib::SpaceInterface<float> {
public:
    explicit TrelkCosineSpace(std::size_t dim);

    std::size_t get_data_size() override { return data_size; }
    hnswlib::DISTFUNC<float> get_dist_func() override { return dist_func; }
    void* get_dist_func_param() override { return &dim; }

private:
    std::size_t dim;
    std::size_t data_size;
    hnswlib::DISTFUNC<float> dist_func;
};

float cosine_distance_scalar(const void* a, const void* b, const void* dim);

}  // namespace detail

// The space an index uses: ours, or the library's inner-product space.
std::unique_ptr<hnswlib::SpaceInterface<float>> make_cosine_space(std::size_t dim, bool use_trelk_space);

}  // namespace trelk
