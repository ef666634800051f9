#include "persist/atomic_save.h"

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "persist/crc32.h"
#include "persist/pair_lock.h"
#include "persist/payload_header.h"
#include "persist/persist_failure.h"
#include "persist/sibling_names.h"
#include "persist/sidecar_format.h"
#include "runtime/parallel_error.h"

namespace trelk {

namespace {

using detail::num;

std::atomic<uint64_t> g_save_counter{0};

// Creates `name` exclusively. 1: reserved; 0: taken by someone else;
// -1: the directory refuses (missing, read-only, name too long, ...).
int reserve(const std::string& name, mode_t mode) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
        ::close(fd);
        return 1;
    }
    return errno == EEXIST ? 0 : -1;
}

// Gives a finished temporary its kept mode and flushes it to disk.
bool finish(const std::string& name, const KeptMode& kept) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    apply_kept_mode(fd, kept);
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Starts writing a finished temporary back to disk without waiting, so the
// disk is busy while the checksum pass reads the file back; the flush before
// the renames (finish) then waits only for what is left. Best effort: where
// the call is missing or refused, that flush does all of it.
void start_write_back(const std::string& name) {
#ifdef __linux__
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
#else
    (void)name;
#endif
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Makes the renames themselves durable. Best effort: some file systems do
// not support syncing a directory, and the pair is consistent either way.
void flush_directory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

enum class Kind { missing, directory, other };

// What is at a final name just before it is replaced; someone may have put
// something else there since the save began.
Kind kind_before_rename(const std::string& shown_as, const std::string& name) {
    const LinkTarget now = follow_links(name);
    refuse_special_file(shown_as, now);
    if (!now.exists) return Kind::missing;
    return S_ISDIR(now.st.st_mode) ? Kind::directory : Kind::other;
}

std::runtime_error cannot_write(const std::string& name) { return std::runtime_error("cannot write '" + name + "'"); }

}  // namespace

uint64_t expected_payload_size(const hnswlib::HierarchicalNSW<float>& g) {
    const uint64_t n = g.cur_element_count.load();
    uint64_t size = kPayloadHeaderBytes + n * g.size_data_per_element_;
    for (uint64_t i = 0; i < n; ++i) {
        const int level = g.element_levels_[i];
        // hnswlib computes the block size in size_t and stores it as a u32.
        const auto block =
            level > 0 ? static_cast<uint32_t>(g.size_links_per_element_ * static_cast<uint64_t>(level)) : 0u;
        size += 4 + uint64_t{block};
    }
    return size;
}

namespace detail {

PairTemporaries::PairTemporaries(const std::string& path)
    : path_(path), meta_path_(sidecar_path(path)), payload_(save_target(path_)), sidecar_(save_target(meta_path_)),
      payload_mode_(mode_to_keep(payload_)), sidecar_mode_(mode_to_keep(sidecar_)) {
    const std::string pid = std::to_string(static_cast<long>(::getpid()));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // Two counter values per attempt, so the two temporaries differ even
        // where their stems are cut to the same bytes.
        const uint64_t k = g_save_counter.fetch_add(2);
        payload_tmp_ = sibling_name(payload_.path, ".tmp-" + pid + "-" + num(k));
        sidecar_tmp_ = sibling_name(sidecar_.path, ".tmp-" + pid + "-" + num(k + 1));
        backup_ = sibling_name(payload_.path, ".prev-" + pid + "-" + num(k));
        const int payload = reserve(payload_tmp_, creation_mode(payload_mode_));
        if (payload < 0) return;
        if (payload == 0) continue;
        const int sidecar = reserve(sidecar_tmp_, creation_mode(sidecar_mode_));
        if (sidecar == 1) return;
        ::unlink(payload_tmp_.c_str());
        if (sidecar < 0) return;
    }
    throw std::runtime_error("cannot write '" + path_ + "': no free temporary name next to it");
}

PairTemporaries::~PairTemporaries() {
    if (committed_) return;
    // The names were reserved for this save alone (or could not be created
    // at all), so removing them can only remove our own leftovers.
    ::unlink(payload_tmp_.c_str());
    ::unlink(sidecar_tmp_.c_str());
}

// Order of the renames. Each rename is atomic, but the pair is two files, so
// there is a window between them. The payload goes first and the sidecar
// last: the sidecar is the record that commits the pair, since it carries the
// size and CRC-32 of the payload it was written for.
//   - A crash before the first rename leaves the old pair untouched (plus
//     temporaries, which no load can pick up: see PairTemporaries).
//   - A crash between the renames leaves the new payload with the old
//     sidecar. The old sidecar's size and CRC-32 refuse it whenever
//     verification is on; without it, the element count, capacity, M and
//     vector width refuse it unless the two graphs agree on all of them (in
//     practice, the same index saved again). The replaced payload survives
//     as "{payload}.prev-{pid}-{k}", so the old pair can be restored by hand.
//     On a first save at `path` it leaves a payload without a sidecar, which
//     the loader refuses with its message that explains the pair.
//   - The opposite order would leave the new sidecar with the old payload in
//     the same window, equally refused, but on a first save a sidecar naming
//     a payload that does not exist; and it would publish the commit record
//     before the data it describes.
// Failures (as opposed to crashes) are undone: the targets are checked
// before anything moves, and if the sidecar rename still fails, the old
// payload is restored from its hard link, so the caller keeps the old pair.
void PairTemporaries::commit() {
    // Without the flush, a power loss shortly after the renames can leave the
    // new names pointing at files whose data never reached the disk.
    if (!finish(payload_tmp_, payload_mode_)) throw std::runtime_error("write error on '" + path_ + "'");
    if (!finish(sidecar_tmp_, sidecar_mode_)) throw std::runtime_error("write error on '" + meta_path_ + "'");
    // Flushing can be the slowest step of a save; a cancel that arrived
    // meanwhile is still honoured, since nothing has been renamed yet.
    throw_if_cancelled("save_index");
    {
        const PairLock lock(payload_.path, PairLock::Mode::exclusive);

        // rename() cannot replace a directory with a file; find out now,
        // while nothing has moved.
        const Kind old_payload = kind_before_rename(path_, payload_.path);
        if (old_payload == Kind::directory) throw cannot_write(path_);
        if (kind_before_rename(meta_path_, sidecar_.path) == Kind::directory) throw cannot_write(meta_path_);

        // A second name for the payload about to be replaced, so that a
        // failing sidecar rename can put it back. Where hard links are
        // unsupported the save goes on without this safety net.
        bool have_backup = false;
        if (old_payload == Kind::other) have_backup = ::link(payload_.path.c_str(), backup_.c_str()) == 0;

        if (::rename(payload_tmp_.c_str(), payload_.path.c_str()) != 0) {
            if (have_backup) ::unlink(backup_.c_str());
            throw cannot_write(path_);
        }
        if (::rename(sidecar_tmp_.c_str(), sidecar_.path.c_str()) != 0) {
            if (have_backup) {
                ::rename(backup_.c_str(), payload_.path.c_str());
            } else if (old_payload == Kind::missing) {
                ::unlink(payload_.path.c_str());
            }
            throw cannot_write(meta_path_);
        }
        committed_ = true;
        if (have_backup) ::unlink(backup_.c_str());
    }
    const std::string payload_dir = directory_of(payload_.path);
    const std::string sidecar_dir = directory_of(sidecar_.path);
    flush_directory(payload_dir);
    if (sidecar_dir != payload_dir) flush_directory(sidecar_dir);
}

}  // namespace detail

void save_index_pair(hnswlib::HierarchicalNSW<float>& g, const std::string& path, const IndexMeta& meta,
                     const std::vector<std::string>& labels) {
    const uint64_t n = g.cur_element_count.load();
    if (!labels.empty() && labels.size() != n) {
        throw std::invalid_argument("save_index: the index holds " + num(n) + " elements but " + num(labels.size()) +
                                    " labels; elements were added after set_labels(). Call set_labels() with one "
                                    "name per element, or with an empty list, before saving.");
    }
    const std::string meta_path = sidecar_path(path);
    detail::PairTemporaries files(path);

    // hnswlib reports nothing; the read-back below finds any failure.
    g.saveIndex(files.payload());
    start_write_back(files.payload());
    throw_if_cancelled("save_index");

    IndexMeta record = meta;
    record.n_elements = n;
    record.n_labels = labels.size();

    const FileChecksum sum = file_crc32(files.payload(), path);
    const uint64_t expected = expected_payload_size(g);
    if (sum.bytes != expected) {
        throw std::runtime_error("save_index: wrote " + num(sum.bytes) + " of " + num(expected) + " bytes to '" + path +
                                 "' (disk full, quota or file-size limit?). No .meta was written, so the partial "
                                 "index cannot be loaded by mistake.");
    }
    record.payload_bytes = sum.bytes;
    record.payload_crc32 = sum.crc;

    write_index_meta(files.sidecar(), meta_path, record, labels);
    // Last point at which a cancel keeps the old pair: nothing has been
    // renamed yet, and the temporaries go with `files`.
    throw_if_cancelled("save_index");
    files.commit();
}

}  // namespace trelk
