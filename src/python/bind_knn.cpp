/*
 * Binds k-nearest-neighbour graphs and their builder to Python. A graph is held by a shared
 * handle, and its flat id and similarity vectors go out as NumPy views that hold the handle too,
 * so no data is copied and memory lasts as long as any view. Distances are instead computed into a
 * fresh array at each read. Pickling writes the vectors as raw bytes, and unpickling checks types,
 * then sizes, then the graph as a whole before a handle is returned. Negative ids mark empty slots
 * throughout.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph_invariants.h"
#include "core/knn_graph.h"
#include "core/metric.h"
#include "graph/build_knn_graph.h"
#include "graph/recall_estimate.h"
#include "python/target_recall_argument.h"
#include "hnsw/index_records.h"
#include "python/docstrings.h"
#include "python/interruptible_call.h"
#include "python/matrix_argument.h"
#include "python/registration.h"
#include "python/uninitialised_guard.h"

namespace trelk::python {

namespace {

using GraphHandle = std::shared_ptr<KnnGraph>;

// The array's base: a heap copy of the graph's handle, released with the
// array, so the view outlives the Python KnnGraph object if need be.
py::capsule graph_keepalive(const GraphHandle& graph) {
    // The capsule owns a separate shared_ptr on the heap, which adds one to the graph's use count.
    // NumPy drops the capsule when the last array based on it goes, and the deleter then gives
    // that count back.
    return py::capsule(new GraphHandle(graph), [](void* p) { delete static_cast<GraphHandle*>(p); });
}

// Row count of a graph; a graph with k = 0 keeps no trace of its rows.
std::size_t graph_rows(const KnnGraph& graph) { return graph.k == 0 ? 0 : graph.neighbours.size() / graph.k; }

// An (n_rows, k) view of one of the graph's arrays, sharing ownership of the
// graph like the flat views of to_numpy().
template <typename T>
py::array_t<T> graph_matrix_view(const GraphHandle& graph, std::vector<T>& values) {
    // With k = 0 this gives an array of shape (0, 0), because graph_rows answers 0 rather than
    // dividing by zero.
    const auto rows = static_cast<py::ssize_t>(graph_rows(*graph));
    const auto k = static_cast<py::ssize_t>(graph->k);
    const auto item = static_cast<py::ssize_t>(sizeof(T));
    // Strides are in bytes: for float and k = 15 the next row starts 60 bytes on and the next
    // neighbour 4 bytes on. Passing a base is what makes this a view, since pybind11 copies the
    // data when no base is given.
    return py::array_t<T>({rows, k}, {k * item, item}, values.data(), graph_keepalive(graph));
}

// Empty slots are counted afresh on each call, so the cost of a repr grows with the number of
// slots.
std::string graph_repr(const KnnGraph& graph) {
    std::size_t empty = 0;
    for (const int32_t id : graph.neighbours) empty += id < 0 ? 1 : 0;
    return "<KnnGraph n_rows=" + std::to_string(graph_rows(graph)) + " k=" + std::to_string(graph.k) +
           " empty_slots=" + std::to_string(empty) + " metric='" + metric_name(graph.metric) + "'>";
}

// Both branches are wrapped in py::object because the conditional operator needs one common type
// for float and None.
py::object optional_float(const std::optional<double>& value) {
    return value ? py::object(py::float_(*value)) : py::object(py::none());
}

// Pickled state: (k, id bytes, similarity (stored value) bytes, sampled recall
// or None, recall estimate or None, its (low, high) interval or None, recall
// target or None, metric name), native little-endian; the states written before
// graphs carried a metric (the first seven items: cosine) or an estimate (the
// first four) are read too. The state may come from anywhere, so it is checked
// as strictly as a file.
py::tuple graph_state(const KnnGraph& graph) {
    // The interval is written as a plain tuple of two floats, the form none_or_pair looks for when
    // the state is read back.
    const py::object interval =
        graph.recall_interval ? py::object(py::make_tuple(graph.recall_interval->first, graph.recall_interval->second))
                              : py::object(py::none());
    // The position of each item is the format: graph_from_state reads by index, so a new item can
    // only go at the end, with a new accepted length. Byte counts are element counts times the
    // element size, so 2 rows of k = 3 give 24 bytes of ids and 24 of similarities.
    return py::make_tuple(
        graph.k,
        py::bytes(reinterpret_cast<const char*>(graph.neighbours.data()), graph.neighbours.size() * sizeof(int32_t)),
        py::bytes(reinterpret_cast<const char*>(graph.similarities.data()), graph.similarities.size() * sizeof(float)),
        optional_float(graph.sampled_recall), optional_float(graph.recall_estimate), interval,
        optional_float(graph.recall_target), metric_name(graph.metric));
}

// The estimate, its interval and target of a 7-item state: all three or none,
// the interval around the estimate, every value a recall.
template <class Error>
void read_recall_estimate(KnnGraph& graph, const py::tuple& state, const Error& state_error) {
    // With all three absent the graph's optional fields stay unset, which is how a graph without
    // an estimate comes back.
    if (state[4].is_none() && state[5].is_none() && state[6].is_none()) return;
    if (state[4].is_none() || state[5].is_none() || state[6].is_none()) {
        throw state_error("the recall estimate, its interval and its target come together or not at all");
    }
    // These casts rely on graph_from_state having already checked that the items are floats and
    // the interval is a pair, so call this only after that check.
    const double estimate = state[4].cast<double>();
    const auto pair = state[5].cast<py::tuple>();
    const double low = pair[0].cast<double>();
    const double high = pair[1].cast<double>();
    const double target = state[6].cast<double>();
    // The test is written as a negated chain so that a NaN in any place is refused too, as every
    // comparison with NaN is false. An estimate of 0.95 within (0.90, 0.97) passes; 0.98 with the
    // same interval does not.
    if (!(0.0 <= low && low <= estimate && estimate <= high && high <= 1.0)) {
        throw state_error("recall interval (" + std::to_string(low) + ", " + std::to_string(high) +
                          ") does not hold the estimate " + std::to_string(estimate) + " within [0, 1]");
    }
    // Zero is refused and one is allowed, unlike the estimate, which may be zero. NaN fails here
    // as well.
    if (!(target > 0.0 && target <= 1.0))
        throw state_error("recall target " + std::to_string(target) + " is not in (0, 1]");
    // The fields are set only after every check has passed, so a refused state never leaves part
    // of an estimate on the graph.
    graph.recall_estimate = estimate;
    graph.recall_interval = std::make_pair(low, high);
    graph.recall_target = target;
}

GraphHandle graph_from_state(const py::tuple& state) {
    // pybind11 turns std::invalid_argument into a Python ValueError, and the prefix tells the user
    // that the fault lies in the pickled state.
    const auto state_error = [](const std::string& why) { return std::invalid_argument("KnnGraph state: " + why); };
    // An index past the end counts as None, so one set of checks serves states of 4, 7 and 8
    // items.
    const auto none_or_float = [&](std::size_t i) {
        return state.size() <= i || state[i].is_none() || py::isinstance<py::float_>(state[i]);
    };
    const auto none_or_pair = [&](std::size_t i) {
        if (state.size() <= i || state[i].is_none()) return true;
        if (!py::isinstance<py::tuple>(state[i])) return false;
        const auto pair = state[i].cast<py::tuple>();
        return pair.size() == 2 && py::isinstance<py::float_>(pair[0]) && py::isinstance<py::float_>(pair[1]);
    };
    // The length is tested first, so the item tests that follow it never index past a short tuple.
    // Types are settled here, before any cast, to give one message that spells out the whole
    // layout.
    if ((state.size() != 4 && state.size() != 7 && state.size() != 8) || !py::isinstance<py::int_>(state[0]) ||
        !py::isinstance<py::bytes>(state[1]) || !py::isinstance<py::bytes>(state[2]) || !none_or_float(3) ||
        !none_or_float(4) || !none_or_pair(5) || !none_or_float(6) ||
        (state.size() == 8 && !py::isinstance<py::str>(state[7]))) {
        throw state_error(
            "expected a tuple (k, id bytes, similarity bytes, sampled recall or None, recall estimate "
            "or None, recall interval (low, high) or None, recall target or None, metric name)");
    }
    const auto k = state[0].cast<std::size_t>();
    // The views borrow the memory of the bytes objects, which the state tuple keeps alive until
    // the copies below are made.
    const std::string_view ids = state[1].cast<std::string_view>();
    const std::string_view sims = state[2].cast<std::string_view>();
    // Equal byte sizes mean equal slot counts here, because an id and a similarity both take 4
    // bytes.
    if (ids.size() != sims.size() || ids.size() % sizeof(int32_t) != 0) {
        throw state_error("the id and similarity buffers differ in size or are not whole 4-byte values");
    }
    const std::size_t slots = ids.size() / sizeof(int32_t);
    // The k == 0 case is split off so that the modulo never divides by zero. Six slots with k = 3
    // make two rows; six with k = 4 leave two over and are refused.
    if ((k == 0 && slots != 0) || (k != 0 && slots % k != 0)) {
        throw state_error(std::to_string(slots) + " slots do not form rows of k=" + std::to_string(k));
    }
    // The size is thrown away: the call is made for the exception it raises on a shape it does not
    // accept, which is passed on with the state prefix.
    try {
        (void)result_size(k == 0 ? 0 : slots / k, k);
    } catch (const std::invalid_argument& e) {
        throw state_error(e.what());
    }
    auto graph = std::make_shared<KnnGraph>();
    // Shorter states carry no name, so the graph keeps the metric that a default-constructed
    // KnnGraph has.
    if (state.size() == 8) {
        try {
            graph->metric = metric_from_name(state[7].cast<std::string>());
        } catch (const std::invalid_argument& e) {
            throw state_error(e.what());
        }
    }
    graph->k = k;
    graph->neighbours.resize(slots);
    graph->similarities.resize(slots);
    // An empty vector may give a null data pointer, and memcpy must not be given one even for zero
    // bytes. Copying bytes also avoids relying on the alignment of the Python buffers.
    if (slots != 0) {
        std::memcpy(graph->neighbours.data(), ids.data(), ids.size());
        std::memcpy(graph->similarities.data(), sims.data(), sims.size());
    }
    // This comes after the metric, k and both vectors are in place because the check takes the
    // whole graph. An empty string means no fault was found.
    if (const std::string fault = graph_fault(*graph); !fault.empty()) throw state_error(fault);
    if (!state[3].is_none()) {
        const double recall = state[3].cast<double>();
        // Stated as a negation so that NaN is refused along with values outside the range.
        if (!(recall >= 0.0 && recall <= 1.0)) {
            throw state_error("sampled recall " + py::repr(state[3]).cast<std::string>() + " is not in [0, 1]");
        }
        graph->sampled_recall = recall;
    }
    // Items 4 to 6 exist only from seven items on, and read_recall_estimate indexes them without
    // looking at the length.
    if (state.size() >= 7) read_recall_estimate(*graph, state, state_error);
    return graph;
}

py::tuple graph_to_numpy(const GraphHandle& graph) {
    // Both arrays take the id count, which equals the similarity count.
    const auto m = static_cast<py::ssize_t>(graph->neighbours.size());
    // Each array gets a capsule of its own, so either one may be dropped first while the other
    // still keeps the graph alive.
    py::array_t<int32_t> ids({m}, {static_cast<py::ssize_t>(sizeof(int32_t))}, graph->neighbours.data(),
                             graph_keepalive(graph));
    py::array_t<float> sims({m}, {static_cast<py::ssize_t>(sizeof(float))}, graph->similarities.data(),
                            graph_keepalive(graph));
    return py::make_tuple(std::move(ids), std::move(sims), graph->k);
}

// (n_rows, k) float64 distances in the metric's units; inf in empty slots.
py::array_t<double> graph_distances(const KnnGraph& graph) {
    // The result has its own memory, so changing it does not touch the graph, and each read of the
    // property computes it again. Its row-by-row layout matches the flat vectors, so one index
    // serves both.
    const auto rows = static_cast<py::ssize_t>(graph_rows(graph));
    py::array_t<double> out({rows, static_cast<py::ssize_t>(graph.k)});
    double* d = out.mutable_data();
    for (std::size_t i = 0; i < graph.neighbours.size(); ++i) {
        // The id is tested first because the value stored in an empty slot belongs to no neighbour
        // and must not be turned into a distance.
        d[i] = graph.neighbours[i] < 0 ? std::numeric_limits<double>::infinity()
                                       : distance_from_value(graph.metric, graph.similarities[i]);
    }
    return out;
}

py::array_t<float> graph_similarities(const GraphHandle& graph) {
    // The same vector stores distances under some metrics, so the name of the property would
    // mislead there; the error sends the caller to the property that works for each metric.
    if (!rule(graph->metric).similarity) {
        throw py::value_error(std::string("KnnGraph.similarities: a graph under metric '") +
                              metric_name(graph->metric) +
                              "' holds distances, not similarities; read KnnGraph.distances");
    }
    return graph_matrix_view(graph, graph->similarities);
}

// The matrix comes as a pointer because pybind11 passes None as a null pointer, which a reference
// parameter could not take.
std::shared_ptr<KnnGraph> build_knn_graph_entry(const Block_CSR<float>* matrix, std::size_t k,
                                                const std::string& method, std::size_t M, std::size_t ef_construction,
                                                std::size_t ef_search, int num_threads, std::size_t max_index_bytes,
                                                bool use_trelk_space, TargetRecall target_recall,
                                                const py::object& progress, const std::string& metric) {
    const Block_CSR<float>& rows = matrix_argument(matrix);
    // The name is resolved before the build starts, so an unknown metric raises at once and no
    // work is lost.
    const Metric chosen = metric_from_name(metric);
    // The lambda captures by reference, so these locals must stay in place until the call is over.
    // It uses only C++ values; the Python progress object is handed over separately.
    return run_interruptible(
        [&] {
            return build_knn_graph(rows, k, method, M, ef_construction, ef_search, num_threads, max_index_bytes,
                                   use_trelk_space, target_recall.value, chosen);
        },
        progress, "build_knn_graph");
}

}  // namespace

// The holder type must be the shared_ptr itself: the getters that take a GraphHandle share its
// count with the Python object, which is what lets their views outlive it.
void register_knn_graph(py::module_& m) {
    py::class_<KnnGraph, GraphHandle>(m, "KnnGraph", doc::knn_graph)
        .def_readonly("k", &KnnGraph::k, doc::graph_k)
        .def("to_numpy", &graph_to_numpy, doc::graph_to_numpy)
        .def_property_readonly(
            "sampled_recall", [](const KnnGraph& g) { return g.sampled_recall; }, doc::graph_sampled_recall)
        .def_property_readonly(
            "recall_estimate", [](const KnnGraph& g) { return g.recall_estimate; }, doc::graph_recall_estimate)
        .def_property_readonly(
            "recall_interval", [](const KnnGraph& g) { return g.recall_interval; }, doc::graph_recall_interval)
        .def_property_readonly(
            "recall_target", [](const KnnGraph& g) { return g.recall_target; }, doc::graph_recall_target)
        // Beside the flat views: the shapes the Python ecosystem expects.
        .def_property_readonly("n_rows", &graph_rows, doc::graph_n_rows)
        .def("__len__", &graph_rows)
        .def_property_readonly(
            "ids", [](const GraphHandle& graph) { return graph_matrix_view(graph, graph->neighbours); }, doc::graph_ids)
        .def_property_readonly("similarities", &graph_similarities, doc::graph_similarities)
        .def_property_readonly("distances", &graph_distances, doc::graph_distances)
        .def_property_readonly(
            "metric", [](const KnnGraph& g) { return std::string(metric_name(g.metric)); }, doc::graph_metric)
        .def("__repr__", &graph_repr)
        .def(py::pickle(&graph_state, &graph_from_state));
    // No constructor is bound, yet KnnGraph.__new__ can still make a Python object with no graph
    // behind it, hence this guard.
    refuse_use_before_init<KnnGraph>();

    // Defaults are read from HnswParams and turned into Python objects once, at registration, so
    // the Python signature follows the C++ defaults when those change.
    m.def("build_knn_graph", &build_knn_graph_entry, py::arg("matrix"), py::arg("k"), py::arg("method") = "brute",
          py::arg("M") = HnswParams{}.M, py::arg("ef_construction") = HnswParams{}.ef_construction,
          py::arg("ef_search") = HnswParams{}.ef_search, py::arg("num_threads") = HnswParams{}.num_threads,
          py::arg("max_index_bytes") = HnswParams{}.max_index_bytes,
          py::arg("use_trelk_space") = HnswParams{}.use_trelk_space,
          py::arg("target_recall") = TargetRecall{kDefaultTargetRecall}, py::arg("progress") = py::none(),
          py::arg("metric") = metric_name(HnswParams{}.metric), doc::build_knn_graph);
}

}  // namespace trelk::python
