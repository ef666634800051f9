#pragma once

#include <cstddef>

#include <hnswlib/hnswlib.h>

namespace trelk::detail {

// Squared euclidean distance computed by the system's own kernels at the
// process-wide kernel level, fixed at construction. It ranks exactly as the
// euclidean distance does, so both metrics share it.
class TrelkL2Space : public hnswlib::SpaceInterface<float> {
public:
    explicit TrelkL2Space(std::size_t dim);

    std::size_t get_data_size() override { return data_size; }
    hnswlib::DISTFUNC<float> get_dist_func() override { return dist_func; }
    void* get_dist_func_param() override { return &dim; }

private:
    std::size_t dim;
    std::size_t data_size;
    hnswlib::DISTFUNC<float> dist_func;
};

}  // namespace trelk::detail
