// libFuzzer target for loading an index file pair: every byte of the payload
// and, in one mode, of the sidecar comes from the fuzzer. A pair is loaded by
// load_index itself, the call behind HnswIndex.load_index (pair lock, special
// file refusal, sidecar and header checks, link pre-scan, hnswlib's loader
// with its link slack, body checks, labels); a refusal is fine, anything that
// crashes or trips a sanitizer is a finding. An accepted index must then
// answer a query and take one insertion, after which its graph must still
// pass the body checks.
//
// Input: byte 0 holds flags (bit 0: verify the checksum; bit 1: the sidecar is
// part of the input; bit 2: load with hnswlib's own spaces instead of the
// library's; bits 3 to 5: the metric code of a written sidecar, codes 5 to 7
// being unknown; bit 6: that sidecar's normalized flag contradicts its metric).
// Without bit 1 the rest is the payload and a sidecar that agrees with its
// header is written for it, so the fuzzer spends its time on the graph body,
// searched in the space of the metric the flags name. With bit 1, bytes 1..4
// are the sidecar's length (u32, little-endian), then the sidecar, then the
// payload.
//
// Replaying a corpus with TRELK_FUZZ_VERBOSE set prints every accepted graph,
// which shows how much of the corpus gets past the refusals.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/knn_graph.h"
#include "hnsw/hnsw_index.h"
#include "hnsw/index_space.h"
#include "persist/crc32.h"
#include "persist/graph_body_check.h"
#include "persist/index_io.h"
#include "persist/payload_header.h"
#include "persist/sidecar_format.h"

namespace {

using Graph = hnswlib::HierarchicalNSW<float>;

// Small enough that no accepted input makes a load allocate much.
constexpr std::size_t kMaxIndexBytes = std::size_t{64} << 20;

std::string g_path;

void write_bytes(const std::string& path, const uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "finding: %s: %s\n", what, detail.c_str());
    std::abort();
}

// A sidecar that agrees with whatever the payload's header says, under
// metric code `metric` with the normalized flag of that metric (or, with
// `flip_normalized`, the other one).
void write_matching_sidecar(const uint8_t* payload, std::size_t size, bool verify, uint32_t metric,
                            bool flip_normalized) {
    trelk::IndexMeta meta;
    meta.metric = metric;
    trelk::Metric known = trelk::Metric::cosine;
    const uint32_t own = trelk::metric_from_code(metric, known) ? trelk::stored_rows_normalized(known) : 1u;
    meta.normalized = flip_normalized ? 1u - own : own;
    meta.dim = 8;
    if (size >= trelk::kPayloadHeaderBytes) {
        const trelk::PayloadHeader h = trelk::parse_payload_header(payload);
        const uint64_t stride = h.label_offset - h.offset_data;
        if (h.label_offset >= h.offset_data && stride % 4 == 0 && stride / 4 >= 1 && stride / 4 <= 1048576) {
            meta.dim = static_cast<uint32_t>(stride / 4);
        }
        meta.n_elements = h.cur_element_count;
        meta.capacity = h.max_elements;
        meta.M = static_cast<uint32_t>(h.m);
    }
    meta.payload_bytes = size;
    meta.payload_crc32 = verify ? trelk::crc32_update(0, payload, size) : 0;
    trelk::write_index_meta(trelk::sidecar_path(g_path), trelk::sidecar_path(g_path), meta, {});
}

// hnswlib 0.8.0's insertion reads one id past the end of a list it walks
// (a prefetch in searchBaseLayer), which overruns the allocation when a
// top-level list is full. That is a fault of the library on any full graph,
// not of the loaded data, so insertion is only tried where it cannot happen.
bool insertion_reads_past_a_list(const Graph& g) {
    for (std::size_t i = 0; i < g.cur_element_count; ++i) {
        const int level = g.element_levels_[i];
        if (level > 0 && g.getListCount(g.get_linklist(static_cast<hnswlib::tableint>(i), level)) >= g.maxM_) {
            return true;
        }
    }
    return false;
}

void exercise(trelk::HnswIndex& index) {
    const std::size_t n = index.size();
    std::vector<float> query(index.dim(), 1.0f);
    try {
        const trelk::KnnGraph result = index.query_dense(query.data(), 1, 5, 1, trelk::HnswIndex::kNoSelf);
        for (int32_t id : result.neighbours) {
            if (id >= 0 && static_cast<std::size_t>(id) >= n)
                finding("a query returned a label beyond the graph", std::to_string(id));
        }
        if (n < index.capacity() && !insertion_reads_past_a_list(index.graph())) {
            index.add_dense(query.data(), 1, 1);
            trelk::check_loaded_graph(index.graph(), g_path);
        }
    } catch (const std::exception& e) {
        finding("an accepted index failed in use", e.what());
    }
}

void load(bool verify, bool trelk_space) {
    std::unique_ptr<trelk::HnswIndex> index;
    try {
        index = trelk::load_index(g_path, 0, 1, kMaxIndexBytes, trelk_space, verify);
    } catch (const std::exception&) {
        return;  // refused
    }
    if (std::getenv("TRELK_FUZZ_VERBOSE") != nullptr) {
        std::fprintf(stderr, "accepted: %zu elements, top level %d\n", index->size(), index->graph().maxlevel_);
    }
    exercise(*index);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    const std::string dir = std::string(base) + "/trelk-fuzz-" + std::to_string(getpid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) std::abort();
    g_path = dir + "/index.bin";
    std::atexit([] {
        std::remove(g_path.c_str());
        std::remove(trelk::sidecar_path(g_path).c_str());
        std::remove(g_path.substr(0, g_path.rfind('/')).c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool verify = (data[0] & 1) != 0;
    const bool with_sidecar = (data[0] & 2) != 0;
    const bool trelk_space = (data[0] & 4) == 0;
    const uint32_t metric = (data[0] >> 3) & 7u;
    const bool flip_normalized = (data[0] & 64) != 0;
    ++data;
    --size;
    if (with_sidecar) {
        if (size < 4) return 0;
        uint32_t sidecar_size;
        std::memcpy(&sidecar_size, data, 4);
        data += 4;
        size -= 4;
        if (sidecar_size > size) return 0;
        write_bytes(trelk::sidecar_path(g_path), data, sidecar_size);
        write_bytes(g_path, data + sidecar_size, size - sidecar_size);
    } else {
        write_bytes(g_path, data, size);
        write_matching_sidecar(data, size, verify, metric, flip_normalized);
    }
    load(verify, trelk_space);
    return 0;
}
