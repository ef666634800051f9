/*
 * Chooses an index's distance: squared L2 where the metric's rule has half_norm_offset, otherwise
 * 1 - dot, each with the system's kernels or hnswlib's.
 */
#include "hnsw/index_space.h"

#include "hnsw/trelk_cosine_space.h"
#include "hnsw/trelk_l2_space.h"

namespace trelk {

std::unique_ptr<hnswlib::SpaceInterface<float>> make_index_space(Metric metric, std::size_t dim, bool use_trelk_space) {
    if (rule(metric).half_norm_offset) {
        if (use_trelk_space) return std::make_unique<detail::TrelkL2Space>(dim);
        return std::make_unique<hnswlib::L2Space>(dim);
    }
    return make_cosine_space(dim, use_trelk_space);
}

}  // namespace trelk
