#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <hnswlib/hnswlib.h>

#include "hnsw/index_records.h"

namespace trelk {

// Size in bytes of the payload hnswlib's saveIndex writes for `g`:
// 96 + n * size_data_per_element_ + sum over elements of (4 + B(i)), with
// B(i) = level(i) * size_links_per_element_ as hnswlib's u32 (0 on level 0).
uint64_t expected_payload_size(const hnswlib::HierarchicalNSW<float>& g);

// Writes the file pair for `g` at `path` and `path`.meta without ever
// destroying the pair already there unless the new one is complete: payload
// and sidecar are written under temporary names in the same directory, the
// payload is measured and checksummed, and only then are both renamed into
// place. Runs the save's checks in order, with messages naming `path` and
// its sidecar:
//   - labels non-empty and not one per element: std::invalid_argument
//     "save_index: the index holds {n} elements but {m} labels; ...";
//   - "cannot open '{path}' for checksumming" / "read error on '{path}'";
//   - "save_index: wrote {written} of {expected} bytes to '{path}' ...";
//   - "cannot write '{meta}'" / "write error on '{meta}'";
//   - "cannot write '{path}'" / "write error on '{path}'" when the finished
//     payload cannot be flushed or moved into place (a directory bears its
//     name, for example).
// `meta` supplies format_version, dim, capacity, M, ef_construction,
// ef_search, metric, normalized and float_layout_tag; n_elements,
// payload_bytes, payload_crc32 and n_labels are computed here and written to
// the sidecar only. The caller holds the index lock.
void save_index_pair(hnswlib::HierarchicalNSW<float>& g, const std::string& path, const IndexMeta& meta,
                     const std::vector<std::string>& labels);

namespace detail {

// Temporary names for one save of the pair at `path`, reserved on creation
// (O_EXCL) so that concurrent saves, in this process or another, never share
// them:
//   payload  "{path}.tmp-{pid}-{k}"
//   sidecar  "{path}.meta.tmp-{pid}-{k}"
// Neither ends in ".meta", so neither is taken for anyone's sidecar, and the
// sidecar temporary is not the payload temporary plus ".meta", so a pair of
// leftovers never forms a loadable pair. When the directory does not accept
// the reservation (missing, not writable), the names are kept unreserved and
// the save's own steps report the failure under the caller's names.
//
// Whatever has not been committed is removed by the destructor, so every
// failure path leaves the directory as it was.
class PairTemporaries {
public:
    explicit PairTemporaries(const std::string& path);
    ~PairTemporaries();
    PairTemporaries(const PairTemporaries&) = delete;
    PairTemporaries& operator=(const PairTemporaries&) = delete;

    const std::string& payload() const { return payload_tmp_; }
    const std::string& sidecar() const { return sidecar_tmp_; }

    // Flushes both temporaries to stable storage, then renames the payload
    // and then the sidecar into place. If the sidecar cannot be moved, the
    // previous payload is put back, so a failure never mixes a new payload
    // with an old sidecar. Throws std::runtime_error "cannot write '{name}'"
    // or "write error on '{name}'" with the caller's names.
    void commit();

private:
    std::string path_;
    std::string meta_path_;
    std::string payload_tmp_;
    std::string sidecar_tmp_;
    std::string backup_;  // "{path}.prev-{pid}-{k}", a hard link to the replaced payload
    bool committed_ = false;
};

}  // namespace detail

}  // namespace trelk
