#include "persist/index_io.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "hnsw/index_space.h"
#include "persist/atomic_save.h"
#include "persist/graph_body_check.h"
#include "persist/link_target.h"
#include "persist/pair_lock.h"
#include "persist/payload_header.h"
#include "persist/sidecar_format.h"
#include "runtime/call_control.h"

namespace trelk {

void save_index(const HnswIndex& index, const std::string& path) {
    const std::unique_lock<std::mutex> held = index.lock_for_update();
    index.check_extendable();  // a partly applied batch left labels that are not insertion positions
    save_index_pair(index.graph(), path, index.meta(), index.labels());
}

std::unique_ptr<HnswIndex> load_index(const std::string& path, std::size_t ef_search, int num_threads,
                                      std::size_t max_index_bytes, bool use_trelk_space, bool verify_checksum,
                                      std::optional<Metric> expected_metric) {
    // The graph's own M and construction breadth come from the payload; the
    // record keeps its defaults for them.
    HnswParams params;
    params.ef_search = ef_search;
    params.num_threads = num_threads;
    params.max_index_bytes = max_index_bytes;
    params.use_trelk_space = use_trelk_space;
    const std::string meta_path = sidecar_path(path);
    // Opening a FIFO (or a terminal) for reading waits for a writer that
    // may never come; such names are refused as files that cannot be opened.
    if (special_file_kind(follow_links(meta_path)) != nullptr) {
        throw std::runtime_error("cannot open '" + meta_path +
                                 "'. An index saved by this library is a pair of files; the .meta sidecar carries "
                                 "the dimension and metric that make the payload safe to load.");
    }
    const LinkTarget payload = follow_links(path);
    if (special_file_kind(payload) != nullptr) throw std::runtime_error("cannot open index payload '" + path + "'");
    // Held until the labels are read: a save of this pair waits for it, so
    // the files read below come from one commit.
    const PairLock lock(payload.path, PairLock::Mode::shared);

    const IndexMeta meta = read_index_meta(path, max_index_bytes, verify_checksum);
    // The sidecar checks admitted only known codes.
    Metric metric = Metric::cosine;
    (void)metric_from_code(meta.metric, metric);
    // After check 19: an index of another metric would answer every query in the
    // wrong units; the caller who says which one they expect is told first.
    if (expected_metric && *expected_metric != metric) {
        throw std::invalid_argument("load_index: '" + path + "' holds an index of metric '" + metric_name(metric) +
                                    "', not '" + metric_name(*expected_metric) +
                                    "' as the call expects; load it without metric= to use it as it is");
    }
    // hnswlib's loader trusts the header and the link blocks, so both are
    // vetted before it runs and the body after it ran.
    const PayloadHeader header = check_payload_before_load(path, meta);
    throw_if_cancelled("load_index");

    params.metric = metric;
    auto space = make_index_space(metric, meta.dim, use_trelk_space);
    auto graph = std::make_unique<detail::TrelkHnswGraph>(space.get(), path, meta.capacity, num_threads,
                                                          zero_vector_at_unit_distance(metric));
    throw_if_cancelled("load_index");
    check_loaded_graph(*graph, path, header);

    std::vector<std::string> labels = read_index_labels(meta_path, meta);
    return HnswIndex::from_loaded(params, meta, std::move(space), std::move(graph), std::move(labels));
}

}  // namespace trelk
