#include "core/limits.h"

namespace trelk {

std::invalid_argument id_range_error(const std::string& subject) {
    return std::invalid_argument(subject + ", more than the 2147483647 that int32 neighbour ids can name");
}

void check_id_range(const char* call, std::size_t rows) {
    if (rows > kMaxIdRows) throw id_range_error(std::string(call) + ": the input has " + std::to_string(rows) + " rows");
}

void check_memory_ceiling(const char* what, std::size_t need, std::size_t n, std::size_t dim,
                          std::size_t max_index_bytes) {
    if (max_index_bytes >= need) return;
    throw std::invalid_argument(std::string(what) + " would need ~" + std::to_string(need >> 20) + " MB for " +
                                std::to_string(n) + " points x " + std::to_string(dim) + " dims, over the " +
                                std::to_string(max_index_bytes >> 20) +
                                " MB limit. Reduce dimensionality (PCA/HVG) or raise max_index_bytes.");
}

}  // namespace trelk
