// Writes the seed corpus of fuzz_load_payload: real file pairs of a few small
// graphs (empty, one element, several levels, with and without labels), in
// both input modes, both verification settings and both spaces, and, in the
// written-sidecar mode, under every metric code. Built
// without sanitizers: it grows graphs with hnswlib's own random levels, and
// hnswlib 0.8.0's insertion over-reads full upper-level lists (see
// fuzz_load_payload.cpp), which is not what the fuzz run is about.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <hnswlib/hnswlib.h>

#include "hnsw/index_records.h"
#include "persist/atomic_save.h"
#include "persist/sidecar_format.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Shape {
    std::size_t n, dim, M, capacity;
    bool labels;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SEED_DIR SCRATCH_DIR\n", argv[0]);
        return 2;
    }
    const std::string out_dir = argv[1];
    const std::string scratch = std::string(argv[2]) + "/seed-pair-" + std::to_string(getpid());
    const Shape shapes[] = {{0, 4, 2, 4, false}, {1, 3, 2, 2, true}, {12, 4, 2, 16, true}, {24, 2, 3, 24, false}};
    int written = 0;
    for (std::size_t s = 0; s < std::size(shapes); ++s) {
        const Shape& shape = shapes[s];
        hnswlib::InnerProductSpace space(shape.dim);
        hnswlib::HierarchicalNSW<float> graph(&space, shape.capacity, shape.M, 20, 100, false);
        std::mt19937 rng(static_cast<unsigned>(s + 1));
        std::normal_distribution<float> normal;
        std::vector<std::string> labels;
        for (std::size_t i = 0; i < shape.n; ++i) {
            std::vector<float> v(shape.dim);
            double norm = 0;
            for (float& x : v) {
                x = normal(rng);
                norm += double{x} * x;
            }
            for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
            graph.addPoint(v.data(), i);
            if (shape.labels) labels.push_back("c" + std::to_string(i));
        }
        trelk::IndexMeta meta;
        meta.dim = static_cast<uint32_t>(shape.dim);
        meta.capacity = shape.capacity;
        meta.M = static_cast<uint32_t>(shape.M);
        meta.ef_construction = 20;
        trelk::save_index_pair(graph, scratch, meta, labels);
        const Bytes payload = read_all(scratch);
        const Bytes sidecar = read_all(trelk::sidecar_path(scratch));
        std::vector<unsigned char> all_flags;
        for (unsigned char flags = 0; flags < 8; ++flags) all_flags.push_back(flags);
        // Metric codes 1 to 4 (bits 3 to 5) with the checksum verified, one
        // more with a contradicting normalized flag (bit 6).
        for (unsigned char code = 1; code <= 4; ++code) all_flags.push_back(static_cast<unsigned char>(code << 3 | 1));
        all_flags.push_back(static_cast<unsigned char>(1 << 3 | 64 | 1));
        for (const unsigned char flags : all_flags) {
            Bytes seed{flags};
            if (flags & 2) {
                const auto n = static_cast<uint32_t>(sidecar.size());
                for (int b = 0; b < 4; ++b) seed.push_back(static_cast<unsigned char>(n >> (8 * b)));
                seed.insert(seed.end(), sidecar.begin(), sidecar.end());
            }
            seed.insert(seed.end(), payload.begin(), payload.end());
            write_all(out_dir + "/seed-" + std::to_string(s) + "-" + std::to_string(flags), seed);
            ++written;
        }
    }
    std::remove(scratch.c_str());
    std::remove(trelk::sidecar_path(scratch).c_str());
    std::printf("wrote %d seeds to %s\n", written, out_dir.c_str());
    return 0;
}
