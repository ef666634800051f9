#pragma once

#include <string>

#include "core/knn_graph.h"

namespace trelk {

// Why `graph` breaks what every producer guarantees of a graph's values, or
// "" when it keeps all of it: ids of -1 or more, each row's filled slots
// first (an empty slot holds -1 and 0.0), no id twice in a row, finite values
// in the metric's range. A graph that comes from outside (a pickle state,
// merged arrays) is checked with it before anything reads it.
std::string graph_fault(const KnnGraph& graph);

}  // namespace trelk
