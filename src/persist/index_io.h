#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "hnsw/hnsw_index.h"

namespace trelk {

// Writes `index` as its file pair: the graph at `path`, the sidecar at
// sidecar_path(path). Holds the index's lock for the whole save, and keeps the
// previous pair when anything fails (atomic_save.h).
void save_index(const HnswIndex& index, const std::string& path);

// Reads an index back from its file pair after checking the sidecar, the
// payload's header and links and, with `verify_checksum`, its size and CRC-32.
// The graph's M and construction breadth come from the files; `ef_search`
// (0: the stored breadth), `num_threads`, `max_index_bytes` and
// `use_trelk_space` are this session's choices. With an `expected_metric`, a
// pair of another metric is refused (std::invalid_argument) before its graph
// is read.
std::unique_ptr<HnswIndex> load_index(const std::string& path, std::size_t ef_search, int num_threads,
                                      std::size_t max_index_bytes, bool use_trelk_space, bool verify_checksum,
                                      std::optional<Metric> expected_metric = std::nullopt);

}  // namespace trelk
