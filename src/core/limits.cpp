/*
 * Holds the shared refusals for row norms, id ranges and memory use. The checks return silently
 * when the input is within bounds and throw std::invalid_argument otherwise. Memory checks work on
 * byte estimates alone: knn_result_bytes produces one, check_result_memory picks the limit, and
 * check_memory_ceiling compares the two and words the message.
 */
#include "core/limits.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace trelk {

void check_row_norm(std::size_t row, double squared_norm) {
    if (squared_norm > kMaxSquaredRowNorm) {
        char norm[400];  // "%f" of any finite double fits in 317 characters
        std::snprintf(norm, sizeof norm, "%f", squared_norm);
        throw std::invalid_argument("row " + std::to_string(row) + " has squared norm " + norm +
                                    ", above the 1e34 ceiling, beyond which the SIMD dot kernels' float accumulator "
                                    "saturates and the similarity of two identical rows falls back to an exact but "
                                    "slow double recomputation. Rescale the matrix (these magnitudes do not occur in "
                                    "expression data).");
    }
}

void check_dense_row_norms(const float* data, std::size_t n, std::size_t dim) {
    for (std::size_t i = 0; i < n; ++i) {
        const float* row = data + i * dim;
        double sum = 0.0;
        // The cast makes the whole product double, so an entry of 1e20 adds 1e40 instead of
        // overflowing float.
        for (std::size_t j = 0; j < dim; ++j) sum += static_cast<double>(row[j]) * row[j];
        check_row_norm(i, sum);
    }
}

// Returns the exception instead of throwing it, so the throw stays at the call site.
std::invalid_argument id_range_error(const std::string& subject) {
    return std::invalid_argument(subject + ", more than the 2147483647 that int32 neighbour ids can name");
}

void check_id_range(const char* call, std::size_t rows) {
    if (rows > kMaxIdRows)
        throw id_range_error(std::string(call) + ": the input has " + std::to_string(rows) + " rows");
}

// The shift drops the remainder: 3000000 bytes print as "2 MB".
std::string ceiling_megabytes(std::size_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

void check_memory_ceiling(std::size_t need, std::size_t limit, const std::string& what, const std::string& shape,
                          const char* advice) {
    if (limit < need) {
        throw std::invalid_argument(what + " would need ~" + ceiling_megabytes(need) + " for " + shape + ", over the " +
                                    ceiling_megabytes(limit) + " limit. " + advice);
    }
}

std::size_t knn_result_bytes(std::size_t n_rows, std::size_t k) {
    constexpr std::size_t kSlot = sizeof(int32_t) + sizeof(float);
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // Dividing by k and then by the slot size avoids forming a product that could wrap. The
    // saturated SIZE_MAX then fails against any lower limit. In the normal case 1000 rows with k =
    // 15 take 120000 bytes.
    if (k != 0 && n_rows > kMax / k / kSlot) return kMax;
    return n_rows * k * kSlot;
}

void check_result_memory(std::size_t n_rows, std::size_t k, std::size_t max_index_bytes, bool builds_index) {
    // Without an index, a max_index_bytes of 1 GiB still gives the default 8 GiB limit, while 16
    // GiB gives 16.
    const std::size_t limit = builds_index ? max_index_bytes : std::max(max_index_bytes, kDefaultMaxIndexBytes);
    check_memory_ceiling(knn_result_bytes(n_rows, k), limit, "k-NN result",
                         std::to_string(n_rows) + " rows x k=" + std::to_string(k),
                         "Ask for fewer neighbours or raise max_index_bytes.");
}

}  // namespace trelk
