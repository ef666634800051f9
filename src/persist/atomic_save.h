#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <hnswlib/hnswlib.h>

#include "hnsw/index_records.h"
#include "persist/kept_mode.h"
#include "persist/link_target.h"

namespace trelk {

// Size in bytes of the payload hnswlib's saveIndex writes for `g`:
// 96 + n * size_data_per_element_ + sum over elements of (4 + B(i)), with
// B(i) = level(i) * size_links_per_element_ as hnswlib's u32 (0 on level 0).
uint64_t expected_payload_size(const hnswlib::HierarchicalNSW<float>& g);

// Writes the file pair for `g` at `path` and `path`.meta without ever
// destroying the pair already there unless the new one is complete: payload
// and sidecar are written under temporary names in the same directory, the
// payload is measured and checksummed, and only then are both renamed into
// place. A name that is a symbolic link is written through: the file at the
// end of the chain is replaced, beside it, and the link stays. Replaced files
// keep their permission bits (and, where the saver may, owner and group).
// Runs the save's checks in order, with messages naming `path` and its
// sidecar:
//   - labels non-empty and not one per element: std::invalid_argument
//     "save_index: the index holds {n} elements but {m} labels; ...";
//   - "save_index: '{name}' is a FIFO, not a regular file; nothing was
//     written" (or "... leads to '{target}', a character device, ...", or a
//     loop of links) when either name leads to something that is not a
//     regular file or a directory: refused before anything is written;
//   - "cannot open '{path}' for checksumming" / "read error on '{path}'";
//   - "save_index: wrote {written} of {expected} bytes to '{path}' ...";
//   - "cannot write '{meta}'" / "write error on '{meta}'";
//   - "cannot write '{path}'" / "write error on '{path}'" when the finished
//     payload cannot be flushed or moved into place (a directory bears its
//     name, for example).
// `meta` supplies format_version, dim, capacity, M, ef_construction,
// ef_search, metric, normalized and float_layout_tag; n_elements,
// payload_bytes, payload_crc32 and n_labels are computed here and written to
// the sidecar only. The caller holds the index lock; the renames run under
// the pair's file lock (PairLock), so concurrent saves of one path, from any
// thread or process, each replace the pair whole.
void save_index_pair(hnswlib::HierarchicalNSW<float>& g, const std::string& path, const IndexMeta& meta,
                     const std::vector<std::string>& labels);

namespace detail {

// Temporary names for one save of the pair at `path`, beside the files they
// will replace (the ends of any symbolic links), reserved on creation
// (O_EXCL) so that concurrent saves, in this process or another, never share
// them:
//   payload  "{payload}.tmp-{pid}-{k}"
//   sidecar  "{sidecar}.tmp-{pid}-{k+1}"
// where each counter value is used once per process. Near the file-name
// limit the stem is cut (see sibling_name) so that a temporary is never
// longer than the name it replaces: whenever the pair fits, so do its
// temporaries. Neither ends in ".meta", so neither is taken for anyone's
// sidecar, and the sidecar temporary is not the payload temporary plus
// ".meta", so a pair of leftovers never forms a loadable pair. When the
// directory does not accept the reservation (missing, not writable), the
// names are kept unreserved and the save's own steps report the failure
// under the caller's names. A temporary replacing an existing file is
// created owner-only and given that file's mode when it is complete.
//
// Whatever has not been committed is removed by the destructor, so every
// failure path leaves the directory as it was.
class PairTemporaries {
public:
    // Throws the refusals of save_target for either name before creating
    // anything.
    explicit PairTemporaries(const std::string& path);
    ~PairTemporaries();
    PairTemporaries(const PairTemporaries&) = delete;
    PairTemporaries& operator=(const PairTemporaries&) = delete;

    const std::string& payload() const { return payload_tmp_; }
    const std::string& sidecar() const { return sidecar_tmp_; }

    // Gives both temporaries their kept modes and flushes them to stable
    // storage, then, holding the pair's lock, renames the payload and then
    // the sidecar into place. If the sidecar cannot be moved, the
    // previous payload is put back, so a failure never mixes a new payload
    // with an old sidecar. Throws std::runtime_error "cannot write '{name}'"
    // or "write error on '{name}'" with the caller's names.
    void commit();

private:
    std::string path_;  // the caller's names, for messages
    std::string meta_path_;
    LinkTarget payload_;  // the files the renames replace
    LinkTarget sidecar_;
    KeptMode payload_mode_;
    KeptMode sidecar_mode_;
    std::string payload_tmp_;
    std::string sidecar_tmp_;
    std::string backup_;  // "{payload}.prev-{pid}-{k}", a hard link to the replaced payload
    bool committed_ = false;
};

}  // namespace detail

}  // namespace trelk
