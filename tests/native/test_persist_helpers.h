#pragma once

// Shared scaffolding of the persistence tests: scratch directories, small
// real hnswlib graphs, byte patching and a complete checked load.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <hnswlib/hnswlib.h>

#include "hnsw/index_records.h"
#include "persist/crc32.h"
#include "persist/graph_body_check.h"
#include "persist/payload_header.h"
#include "persist/sidecar_format.h"

namespace trelk::persist_test {

using Bytes = std::vector<unsigned char>;
using Graph = hnswlib::HierarchicalNSW<float>;

class ScratchDir {
public:
    ScratchDir() {
        static int counter = 0;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "trelk-persist-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        if (info != nullptr) name += std::string("-") + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        dir_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string file(const std::string& name) const { return (dir_ / name).string(); }
    const std::filesystem::path& path() const { return dir_; }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path dir_;
};

inline Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

template <typename T>
void patch(Bytes& bytes, std::size_t offset, T value) {
    ASSERT_LE(offset + sizeof(T), bytes.size());
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

template <typename T>
T peek(const Bytes& bytes, std::size_t offset) {
    T v{};
    std::memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}

// CRC-32 one bit at a time, straight from the definition (reflected
// polynomial 0xEDB88320, register preset and final complement).
inline uint32_t bitwise_crc32(const unsigned char* p, std::size_t n, uint32_t crc = 0) {
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline std::vector<float> unit_vector(std::mt19937& rng, std::size_t dim) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(dim);
    double norm = 0;
    for (float& x : v) {
        x = normal(rng);
        norm += double{x} * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
}

// A real hnswlib graph over unit vectors, labelled by insertion position.
//
// Levels are assigned rather than drawn: at most M elements rise above level
// 0 (spread over the insertion order, up to level 3), so no upper-level list
// ever fills. hnswlib 0.8.0's insertion prefetches the id after the last one
// of a list (searchBaseLayer, datal[j + 1]), which reads past the allocation
// of a full top-level list and stops every sanitizer build; the graphs here
// keep upper levels, entry points away from element 0 and the exact hnswlib
// layout without tripping it.
struct SmallGraph {
    std::size_t dim = 0;
    std::unique_ptr<hnswlib::InnerProductSpace> space;
    std::unique_ptr<Graph> graph;
    std::vector<std::vector<float>> points;
};

inline SmallGraph build_graph(std::size_t n, std::size_t dim, std::size_t M, std::size_t capacity, unsigned seed = 7,
                              std::size_t ef_construction = 40) {
    SmallGraph s;
    s.dim = dim;
    s.space = std::make_unique<hnswlib::InnerProductSpace>(dim);
    s.graph = std::make_unique<Graph>(s.space.get(), capacity, M, ef_construction, 100, false);
    std::mt19937 rng(seed);
    const std::size_t stride = std::max<std::size_t>(1, n / M);
    const int pattern[] = {1, 3, 2, 1};
    // A zero multiplier makes every drawn level 0; the real one is restored
    // before anything is saved.
    const double mult = s.graph->mult_;
    s.graph->mult_ = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        s.points.push_back(unit_vector(rng, dim));
        const bool raised = i % stride == 0 && i / stride < M;
        s.graph->addPoint(s.points.back().data(), i, raised ? pattern[(i / stride) % 4] : -1);
    }
    s.graph->mult_ = mult;
    return s;
}

// The record an index would keep for `s` (before the save fills in the
// payload's size, CRC and the counts).
inline IndexMeta meta_for(const SmallGraph& s, uint32_t ef_search = 0) {
    IndexMeta m;
    m.dim = static_cast<uint32_t>(s.dim);
    m.capacity = s.graph->max_elements_;
    m.M = static_cast<uint32_t>(s.graph->M_);
    m.ef_construction = 40;
    m.ef_search = ef_search;
    return m;
}

// Writes a pair the way a save does, without the temporaries: payload by
// hnswlib, sidecar by write_index_meta with the payload's real size and CRC.
inline IndexMeta write_pair(const SmallGraph& s, const std::string& path, const std::vector<std::string>& labels = {}) {
    s.graph->saveIndex(path);
    IndexMeta m = meta_for(s);
    m.n_elements = s.graph->cur_element_count;
    const FileChecksum sum = file_crc32(path);
    m.payload_bytes = sum.bytes;
    m.payload_crc32 = sum.crc;
    m.n_labels = labels.size();
    write_index_meta(sidecar_path(path), sidecar_path(path), m, labels);
    return m;
}

// A load as the index performs it: sidecar and header checks, pre-scan,
// hnswlib's loader, body checks, labels.
struct LoadedPair {
    IndexMeta meta;
    std::unique_ptr<hnswlib::InnerProductSpace> space;
    std::unique_ptr<Graph> graph;
    std::vector<std::string> labels;
};

inline LoadedPair load_checked(const std::string& path, bool verify,
                               std::size_t max_index_bytes = std::size_t{1} << 33) {
    LoadedPair p;
    p.meta = read_index_meta(path, max_index_bytes, verify);
    const PayloadHeader h = check_payload_before_load(path, p.meta);
    p.space = std::make_unique<hnswlib::InnerProductSpace>(p.meta.dim);
    p.graph = std::make_unique<Graph>(p.space.get(), path, false, p.meta.capacity, false);
    check_loaded_graph(*p.graph, path, h);
    p.labels = read_index_labels(sidecar_path(path), p.meta);
    return p;
}

// Runs `call` and returns the message of the exception of type E it throws;
// fails the test when it throws nothing or something else.
template <typename E>
std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception type: " << e.what();
        return "<wrong exception type>";
    }
    ADD_FAILURE() << "no exception";
    return "<no exception>";
}

// Offset of element i's u32 link-block size in a payload (walks the blocks).
inline std::size_t link_block_offset(const Bytes& payload, std::size_t element) {
    const PayloadHeader h = parse_payload_header(payload.data());
    std::size_t at = kPayloadHeaderBytes + h.cur_element_count * h.size_data_per_element;
    for (std::size_t i = 0; i < element; ++i) at += 4 + peek<uint32_t>(payload, at);
    return at;
}

}  // namespace trelk::persist_test
