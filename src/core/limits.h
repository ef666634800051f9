#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace trelk {

// Neighbour ids are int32 in every result: a search over more rows than this
// could hand back a wrapped id.
inline constexpr std::size_t kMaxIdRows = 2147483647;

// The memory ceiling every builder and index checks its estimate against
// unless the caller passes max_index_bytes: 8 GiB.
inline constexpr std::size_t kDefaultMaxIndexBytes = std::size_t{1} << 33;

// Above this squared row norm the float accumulators of the SIMD dot kernels
// can saturate for two identical rows (and distances overflow float). Every
// row a search takes is held to it, whatever the metric: a sparse row when
// its BlockCSR is validated, a dense one where a dense search or index
// receives it.
inline constexpr double kMaxSquaredRowNorm = 1e34;

// Throws std::invalid_argument "row {row} has squared norm {norm}, above the
// 1e34 ceiling, ..." when `squared_norm` exceeds kMaxSquaredRowNorm.
void check_row_norm(std::size_t row, double squared_norm);

// check_row_norm for every row of a dense n x dim block, each row's squares
// summed in double; the first row over the ceiling is the one named.
void check_dense_row_norms(const float* data, std::size_t n, std::size_t dim);

// "{subject}, more than the 2147483647 that int32 neighbour ids can name".
std::invalid_argument id_range_error(const std::string& subject);

// Throws id_range_error("{call}: the input has {rows} rows") past kMaxIdRows.
void check_id_range(const char* call, std::size_t rows);

// The memory ceiling's refusals share these. A size in a message: whole
// mebibytes, rounded down ("{bytes >> 20} MB").
std::string ceiling_megabytes(std::size_t bytes);

// Throws std::invalid_argument "{what} would need ~{need} MB for {shape}, over
// the {limit} MB limit. {advice}" when `need` exceeds `limit` (an estimate
// equal to the ceiling passes).
inline constexpr const char* kReduceDimensionality = "Reduce dimensionality (PCA/HVG) or raise max_index_bytes.";
void check_memory_ceiling(std::size_t need, std::size_t limit, const std::string& what, const std::string& shape,
                          const char* advice = kReduceDimensionality);

// Bytes of a k-NN result of n_rows x k slots (an int32 id and a float
// similarity each), saturating.
std::size_t knn_result_bytes(std::size_t n_rows, std::size_t k);

// Refuses, before anything is allocated, a result that alone would exceed the
// ceiling (a k far above the row count asks for n x k slots all the same).
// A call that builds no index (the exact search, or nothing to index) has no
// index for the ceiling to govern: a lower max_index_bytes leaves it alone
// (the default ceiling still holds), a higher one lets a larger result through.
void check_result_memory(std::size_t n_rows, std::size_t k, std::size_t max_index_bytes, bool builds_index = true);

}  // namespace trelk
