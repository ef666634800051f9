/*
 * Writes and reads the small file that describes an index payload, and refuses a pair that does
 * not fit together. The writer emits a fixed header and then the labels; the reader repeats the
 * same field order. On load, the recorded fields are checked first, then the payload's own header,
 * and last, on request, the checksum over the whole payload. Labels are read by a separate call
 * that reopens the file and relies on the header fields returned by the first.
 */
#include "persist/sidecar_format.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "hnsw/hnsw_limits.h"
#include "hnsw/index_space.h"
#include "persist/crc32.h"
#include "persist/payload_header.h"
#include "persist/persist_failure.h"

namespace trelk {

namespace {

static_assert(std::endian::native == std::endian::little, "sidecar integers are copied as little-endian");

using detail::num;

// Copying through a byte array avoids any alignment demand. Comparing gcount with the field's size
// refuses a read that ends early, so a partly filled value is never returned.
template <typename T>
T read_exact(std::istream& in) {
    unsigned char bytes[sizeof(T)];
    in.read(reinterpret_cast<char*>(bytes), sizeof(T));
    if (static_cast<std::size_t>(in.gcount()) != sizeof(T)) throw std::runtime_error("index metadata is truncated");
    T v;
    std::memcpy(&v, bytes, sizeof(T));
    return v;
}

// The type of the argument decides how many bytes go to the file, so changing the width of a
// struct field would shift whatever follows it. Failures are not checked here; they stay in the
// stream's state until write_index_meta looks at it.
template <typename T>
void write_field(std::ostream& out, T v) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    out.write(bytes, sizeof(T));
}

}  // namespace

std::string sidecar_path(const std::string& path) { return path + ".meta"; }

uint32_t read_u32(std::istream& in) { return read_exact<uint32_t>(in); }

uint64_t read_u64(std::istream& in) { return read_exact<uint64_t>(in); }

void write_index_meta(const std::string& file, const std::string& shown_as, const IndexMeta& meta,
                      const std::vector<std::string>& labels) {
    // Tested before the file is opened, because opening truncates: a wrong count leaves an
    // existing file as it was.
    if (meta.n_labels != labels.size()) {
        throw std::invalid_argument("write_index_meta: n_labels is " + num(meta.n_labels) + " but " +
                                    num(labels.size()) + " labels were given");
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) throw std::runtime_error("cannot write '" + shown_as + "'");

    out.write(kSidecarMagic, sizeof kSidecarMagic);
    // This order is the format: read_index_meta reads the same fields in the same sequence, so the
    // two lists must change together.
    write_field(out, meta.format_version);
    write_field(out, meta.dim);
    write_field(out, meta.n_elements);
    write_field(out, meta.capacity);
    write_field(out, meta.M);
    write_field(out, meta.ef_construction);
    write_field(out, meta.ef_search);
    write_field(out, meta.metric);
    write_field(out, meta.normalized);
    write_field(out, meta.payload_bytes);
    write_field(out, meta.payload_crc32);
    write_field(out, meta.float_layout_tag);
    write_field(out, meta.n_labels);
    // The magic takes 8 bytes and the thirteen fields 68, so these 16 reserved bytes bring the
    // header to the 92 at which read_index_labels starts.
    for (int i = 0; i < 4; ++i) write_field(out, uint32_t{0});
    for (const std::string& label : labels) {
        if (!out) break;  // the stream already failed; the check below reports it
        write_field(out, static_cast<uint64_t>(label.size()));
        out.write(label.data(), static_cast<std::streamsize>(label.size()));
    }
    // Buffered bytes only reach the file (or fail to: disk full, quota,
    // file-size limit) when the stream is flushed by the close.
    const bool written = out.good();
    out.close();
    if (!written || out.fail()) throw std::runtime_error("write error on '" + shown_as + "'");
}

IndexMeta read_index_meta(const std::string& path, std::size_t max_index_bytes, bool verify_checksum) {
    const std::string meta_path = sidecar_path(path);

    // Check 1
    std::ifstream in(meta_path, std::ios::binary);
    if (!in.is_open()) {
        throw std::runtime_error(
            "cannot open '" + meta_path +
            "'. An index saved by this library is a pair of files; the .meta sidecar carries the dimension and "
            "metric that make the payload safe to load.");
    }
    // Check 2
    char magic[sizeof kSidecarMagic];
    in.read(magic, sizeof magic);
    // The length is tested first, so a file shorter than the magic never has its unfilled bytes
    // compared.
    if (static_cast<std::size_t>(in.gcount()) != sizeof magic || std::memcmp(magic, kSidecarMagic, sizeof magic) != 0) {
        throw std::runtime_error("'" + meta_path + "' is not a trelk_matrix index");
    }
    // Check 3
    IndexMeta meta;
    meta.format_version = read_u32(in);
    // Tested before another field is read, because the layout of the bytes that follow depends on
    // the version.
    if (meta.format_version != kSidecarFormatVersion) {
        throw std::runtime_error("index format version " + num(meta.format_version) +
                                 " is not supported by this build (expected 1)");
    }
    // Check 4
    meta.dim = read_u32(in);
    meta.n_elements = read_u64(in);
    meta.capacity = read_u64(in);
    meta.M = read_u32(in);
    meta.ef_construction = read_u32(in);
    meta.ef_search = read_u32(in);
    meta.metric = read_u32(in);
    meta.normalized = read_u32(in);
    meta.payload_bytes = read_u64(in);
    meta.payload_crc32 = read_u32(in);
    meta.float_layout_tag = read_u32(in);
    meta.n_labels = read_u64(in);
    // Their values do not matter but they must be present: a sidecar cut inside them is refused as
    // truncated.
    for (int i = 0; i < 4; ++i) (void)read_u32(in);  // reserved, ignored
    // Check 5
    Metric metric = Metric::cosine;
    // The decoded metric also decides which value of normalized check 6 accepts.
    if (!metric_from_code(meta.metric, metric)) {
        throw std::runtime_error("index uses distance metric " + num(meta.metric) +
                                 ", which this build does not implement");
    }
    // Check 6
    if (meta.normalized != stored_rows_normalized(metric)) {
        if (metric == Metric::cosine) {
            throw std::runtime_error(
                "index was not built with unit-normalised vectors; this build only queries normalised indexes and "
                "would return wrong similarities");
        }
        throw std::runtime_error("index of metric '" + std::string(metric_name(metric)) + "' declares normalized=" +
                                 num(meta.normalized) + ", but that metric stores its vectors " +
                                 (stored_rows_normalized(metric) != 0 ? "unit-normalised (1)" : "as given (0)"));
    }
    // Check 7
    if (meta.float_layout_tag != 0) {
        throw std::runtime_error("index was written with a different float layout (file tag " +
                                 num(meta.float_layout_tag) + ", this host 0); rebuild it on this architecture");
    }
    // Check 8
    if (meta.dim < 1 || meta.dim > kMaxHnswDim)
        throw std::runtime_error("index declares an implausible dimension of " + num(meta.dim));
    // Check 9
    if (meta.M < kMinHnswM || meta.M > kMaxHnswM) {
        throw std::runtime_error("index declares M=" + num(meta.M) + ", outside [2, 10000]");
    }
    // Check 10
    check_capacity_limit(meta.capacity);
    // Check 11
    if (meta.capacity == 0 || meta.capacity < meta.n_elements) {
        throw std::runtime_error("index declares " + num(meta.n_elements) + " elements in a capacity of " +
                                 num(meta.capacity));
    }
    // Check 12
    check_hnsw_memory(meta.capacity, meta.dim, meta.M, max_index_bytes);
    {
        // Checks 13 and 14
        const PayloadHeader header = read_payload_header(path);
        // Checks 15 to 17
        detail::check_header_pairing(header, meta, path);
    }  // Check 18: the payload is closed before its checksum pass
    // Without verify_checksum the payload's size and CRC-32 are not compared here, which spares
    // reading the whole file.
    if (verify_checksum) {
        const FileChecksum sum = file_crc32(path);
        // A payload that is a whole graph of the sidecar's shape is most
        // likely another index's; a damaged file of either kind can look the
        // same, so both are named. Anything else is damage.
        const auto unlike_its_sidecar = [&](const std::string& what) {
            return ": it is a whole index payload of the shape '" + meta_path + "' records, but " + what +
                   "; either the two files do not belong together (another index of that shape) or one of them is "
                   "corrupt";
        };
        // The size goes first so that a shortened payload is reported with both byte counts
        // instead of as a bare checksum failure.
        if (sum.bytes != meta.payload_bytes) {
            throw std::runtime_error("index payload '" + path + "' is " + num(sum.bytes) +
                                     " bytes but the metadata says " + num(meta.payload_bytes) +
                                     (detail::is_whole_payload(path, meta)
                                          ? unlike_its_sidecar("not the size it records")
                                          : " (truncated or overwritten)"));
        }
        // Check 19
        if (sum.crc != meta.payload_crc32) {
            throw std::runtime_error(
                "index payload '" + path + "' fails its checksum" +
                (detail::is_whole_payload(path, meta) ? unlike_its_sidecar("not the bytes it records") : " (corrupt)"));
        }
    }
    return meta;
}

// Takes the path of the sidecar itself, not of the payload as read_index_meta does. The label
// count is first compared with the element count here: it must be equal to it, or 0 for an index
// without labels.
std::vector<std::string> read_index_labels(const std::string& meta_path, const IndexMeta& meta) {
    // Check 27 (a)
    if (meta.n_labels == 0) return {};
    // Check 27 (b)
    if (meta.n_labels != meta.n_elements) {
        throw std::runtime_error("index carries " + num(meta.n_labels) + " labels for " + num(meta.n_elements) +
                                 " elements");
    }
    // Check 27 (c)
    std::ifstream in(meta_path, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("cannot reopen '" + meta_path + "'");
    // Check 27 (d). Every record takes at least its 8-byte length, so a file can hold no
    // more records than that; reserving beyond it would only let a damaged
    // count ask for memory before the truncation is noticed.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(static_cast<std::streamoff>(kSidecarHeaderBytes), std::ios::beg);
    // A 172-byte sidecar leaves 80 bytes after the header, so at most 10 records are reserved
    // whatever count it claims. When tellg fails it gives -1, and room becomes 0.
    const uint64_t room = size > static_cast<std::streamoff>(kSidecarHeaderBytes)
                              ? (static_cast<uint64_t>(size) - kSidecarHeaderBytes) / 8
                              : 0;
    std::vector<std::string> labels;
    labels.reserve(static_cast<std::size_t>(std::min(meta.n_labels, room)));
    // Check 27 (e)
    for (uint64_t i = 0; i < meta.n_labels; ++i) {
        const uint64_t length = read_u64(in);
        // The limit is applied before the string is allocated, so a damaged length cannot ask for
        // more than 1048576 bytes; exactly that many still pass.
        if (length > kMaxLabelBytes)
            throw std::runtime_error("index label " + num(i) + " declares an implausible length");
        std::string label(static_cast<std::size_t>(length), '\0');
        // A length of 0 reads nothing, matches a gcount of 0 and gives an empty label.
        in.read(label.data(), static_cast<std::streamsize>(length));
        if (static_cast<uint64_t>(in.gcount()) != length)
            throw std::runtime_error("index metadata is truncated in its labels");
        labels.push_back(std::move(label));
    }
    return labels;
}

}  // namespace trelk
