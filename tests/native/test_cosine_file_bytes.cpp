// A cosine index's file pair, pinned to the bytes the library wrote before
// indexes had metrics: every saved cosine index must stay loadable by every
// earlier reader and byte-identical to what they wrote, at either kernel level.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hnsw/hnsw_index.h"
#include "persist/crc32.h"
#include "persist/index_io.h"
#include "persist/sidecar_format.h"
#include "test_persist_helpers.h"

namespace {

// Values k/64 - 2 from a fixed integer generator (no library distribution,
// whose output may differ between standard libraries), with a zero row and
// an exact copy among them.
std::vector<float> pinned_rows(std::size_t n, std::size_t dim) {
    std::vector<float> rows(n * dim);
    uint32_t state = 12345u;
    for (float& x : rows) {
        state = state * 1664525u + 1013904223u;
        x = static_cast<float>(state >> 24) / 64.0f - 2.0f;
    }
    for (std::size_t j = 0; j < dim; ++j) rows[5 * dim + j] = 0.0f;
    for (std::size_t j = 0; j < dim; ++j) rows[9 * dim + j] = rows[3 * dim + j];
    return rows;
}

TEST(CosineFileBytes, ACosineIndexSavesTheBytesItAlwaysDid) {
    const std::size_t n = 300, dim = 12;
    const std::vector<float> rows = pinned_rows(n, dim);
    trelk::HnswParams params;
    params.num_threads = 1;  // one insertion thread: the same graph every time
    trelk::HnswIndex index(dim, n + 20, params);
    index.add_dense(rows.data(), n, 1);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i) {
        std::string name = "c";
        name += std::to_string(i);
        names.push_back(name);
    }
    index.set_labels(names);
    trelk::persist_test::ScratchDir dir;
    const std::string path = dir.file("cosine.hnsw");
    trelk::save_index(index, path);
    // (size, CRC-32) of the payload and the sidecar as written before metrics.
    const std::pair<std::size_t, uint32_t> expected[] = {{59328, 0x4524a2c2u}, {3582, 0xebeebd71u}};
    const std::string files[] = {path, trelk::sidecar_path(path)};
    for (int f = 0; f < 2; ++f) {
        const auto bytes = trelk::persist_test::read_file(files[f]);
        EXPECT_EQ(bytes.size(), expected[f].first) << files[f];
        EXPECT_EQ(trelk::crc32_update(0, bytes.data(), bytes.size()), expected[f].second) << files[f];
    }
}

}  // namespace
