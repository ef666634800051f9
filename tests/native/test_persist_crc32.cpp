/*
 * Compares the CRC-32 update functions with fixed check values and with the slow bitwise_crc32
 * from the helpers, which serves as the reference. The in-memory tests loop over the list from
 * implementations(), so a mismatch is reported with the name of the routine that produced it. The
 * remaining tests run file_crc32 on files in a scratch directory and cover its sums, byte counts
 * and error messages. Random data comes from fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "persist/crc32.h"
#include "test_persist_helpers.h"

namespace trelk::persist_test {
namespace {

using Impl = uint32_t (*)(uint32_t, const void*, std::size_t);

std::vector<std::pair<const char*, Impl>> implementations() {
    std::vector<std::pair<const char*, Impl>> impls = {{"dispatched", &crc32_update},
                                                       {"portable", &detail::crc32_update_portable}};
    // The clmul routine is called directly, so it may be listed only where its availability check
    // passes; elsewhere the tests cover the other two.
    if (detail::crc32_clmul_available()) impls.emplace_back("clmul", &detail::crc32_update_clmul);
    return impls;
}

TEST(PersistCrc32, KnownVectors) {
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    const std::string long_text = fox + fox + fox + fox;  // long enough for the folding path
    const struct {
        std::string text;
        uint32_t crc;
    } cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"abc", 0x352441C2u},
        {"123456789", 0xCBF43926u},
        {fox, 0x414FA339u},
        {std::string(64, '\0'), 0x758D6336u},
        {std::string(100, '\xFF'), 0x03D28681u},
        {long_text, 0x60AC3865u},
    };
    for (const auto& [name, impl] : implementations()) {
        for (const auto& c : cases) {
            // Seed 0 starts a fresh checksum, so the empty text must give 0 back. The message
            // prints the length and not the text, which may hold NUL or 0xFF bytes.
            EXPECT_EQ(impl(0, c.text.data(), c.text.size()), c.crc) << name << " on " << c.text.size() << " bytes";
        }
    }
}

TEST(PersistCrc32, MatchesBitwiseReferenceAtEveryLengthAndAlignment) {
    std::mt19937 rng(11);
    // The furthest read is 65536 bytes from offset 7, which ends at 65543, inside the 65600
    // allocated.
    Bytes buffer((1 << 16) + 64);
    for (auto& b : buffer) b = static_cast<unsigned char>(rng());
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (std::size_t n : {1023u, 1024u, 1025u, 4096u + 7u, 65536u}) lengths.push_back(n);
    for (const auto& [name, impl] : implementations()) {
        for (std::size_t n : lengths) {
            // Eight successive starts cover each address modulo 8, however the buffer itself is
            // aligned.
            for (std::size_t offset = 0; offset < 8; ++offset) {
                const unsigned char* p = buffer.data() + offset;
                ASSERT_EQ(impl(0, p, n), bitwise_crc32(p, n)) << name << " n=" << n << " offset=" << offset;
            }
        }
    }
}

TEST(PersistCrc32, ChainedPiecesEqualOneCall) {
    std::mt19937 rng(3);
    Bytes data(20000);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    const uint32_t whole = bitwise_crc32(data.data(), data.size());
    for (const auto& [name, impl] : implementations()) {
        for (int trial = 0; trial < 20; ++trial) {
            // Each result is the seed of the next call, with 0 for the first piece.
            uint32_t crc = 0;
            std::size_t at = 0;
            while (at < data.size()) {
                // A draw of 0 is possible: that piece must leave crc unchanged, and the loop draws
                // again. The min keeps the last piece inside data.
                const std::size_t piece = std::min<std::size_t>(data.size() - at, rng() % 700);
                crc = impl(crc, data.data() + at, piece);
                at += piece;
            }
            ASSERT_EQ(crc, whole) << name;
        }
    }
}

TEST(PersistCrc32, FileChecksumAcrossPieceBoundaries) {
    ScratchDir dir;
    std::mt19937 rng(5);
    const std::size_t mib = std::size_t{1} << 20;
    // Sizes lie just below, on and just above 1 MiB, then on and past further multiples; the empty
    // file must give CRC 0 over 0 bytes.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, mib - 1, mib, mib + 1, 2 * mib, 3 * mib + 12345}) {
        Bytes data(size);
        for (auto& b : data) b = static_cast<unsigned char>(rng());
        const std::string path = dir.file("f" + std::to_string(size));
        write_file(path, data);
        const FileChecksum sum = file_crc32(path);
        EXPECT_EQ(sum.bytes, size);
        EXPECT_EQ(sum.crc, bitwise_crc32(data.data(), data.size())) << size;
    }
}

TEST(PersistCrc32, FileErrorsNameTheShownPath) {
    ScratchDir dir;
    const std::string missing = dir.file("absent");
    EXPECT_EQ(message_of<std::runtime_error>([&] { file_crc32(missing); }),
              "cannot open '" + missing + "' for checksumming");
    // The second argument replaces the real path in the message.
    EXPECT_EQ(message_of<std::runtime_error>([&] { file_crc32(missing, "/shown/index.bin"); }),
              "cannot open '/shown/index.bin' for checksumming");
    // A directory opens for reading on Linux but fails on the first read.
    const std::string directory = dir.file("sub");
    std::filesystem::create_directory(directory);
    EXPECT_EQ(message_of<std::runtime_error>([&] { file_crc32(directory, "shown"); }), "read error on 'shown'");
}

}  // namespace
}  // namespace trelk::persist_test
