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

// "{subject}, more than the 2147483647 that int32 neighbour ids can name".
std::invalid_argument id_range_error(const std::string& subject);

// Throws id_range_error("{call}: the input has {rows} rows") past kMaxIdRows.
void check_id_range(const char* call, std::size_t rows);

// Throws std::invalid_argument "{what} would need ~{need} MB for {n} points x
// {dim} dims, over the {limit} MB limit. Reduce dimensionality (PCA/HVG) or
// raise max_index_bytes." when `need` exceeds `max_index_bytes` (sizes in
// whole mebibytes, rounded down; an estimate equal to the ceiling passes).
void check_memory_ceiling(const char* what, std::size_t need, std::size_t n, std::size_t dim,
                          std::size_t max_index_bytes);

}  // namespace trelk
