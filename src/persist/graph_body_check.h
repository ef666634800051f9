#pragma once

#include <string>

#include <hnswlib/hnswlib.h>

#include "persist/payload_header.h"

namespace trelk {

// Checks a graph that hnswlib's loader has just read from `path`, before the
// graph is used: record geometry, entry point and top level, every element's
// level, every link count against maxM0_ (level 0) or maxM_ (upper levels),
// every neighbour id below the element count and, on an upper level, naming
// an element that reaches that level; the stored labels are exactly 0..n-1,
// each once; no element carries the deleted mark. hnswlib's search and
// insertion follow these fields without bounds checks. Throws
// std::runtime_error "index payload '{path}' ..." naming the first fault.
void check_loaded_graph(const hnswlib::HierarchicalNSW<float>& g, const std::string& path);

// Same, and the graph must also carry exactly the header that was checked
// before the load: the payload is opened by name several times, and a file
// replaced in between must not slip through with the older file's checks.
void check_loaded_graph(const hnswlib::HierarchicalNSW<float>& g, const std::string& path,
                        const PayloadHeader& checked);

}  // namespace trelk
