#include "persist/crc32.h"

#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <immintrin.h>

#include "runtime/parallel_error.h"

namespace trelk {

namespace {

static_assert(std::endian::native == std::endian::little, "the slicing tables assume little-endian loads");

constexpr uint32_t kReflectedPoly = 0xEDB88320u;

// Eight tables: table[k][b] is the CRC contribution of byte b followed by k
// zero bytes, which lets the portable path fold eight bytes per step.
using SliceTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr SliceTables make_slice_tables() {
    SliceTables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t c = b;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ kReflectedPoly : c >> 1;
        t[0][b] = c;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
    }
    return t;
}

constexpr SliceTables kTables = make_slice_tables();

// Works on the raw register (not inverted at either end).
uint32_t portable_state(uint32_t state, const unsigned char* p, std::size_t n) {
    while (n >= 8) {
        uint32_t lo;
        uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= state;
        state = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^ kTables[5][(lo >> 16) & 0xFFu] ^
                kTables[4][lo >> 24] ^ kTables[3][hi & 0xFFu] ^ kTables[2][(hi >> 8) & 0xFFu] ^
                kTables[1][(hi >> 16) & 0xFFu] ^ kTables[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) state = kTables[0][(state ^ *p++) & 0xFFu] ^ (state >> 8);
    return state;
}

inline __m128i load(const unsigned char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); }

// One fold step: carry the 128 bits of `acc` forward by the distance encoded
// in `k` and add the next 16 bytes.
__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i acc, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Folding by carry-less multiplication (the PCLMULQDQ method for reflected
// CRCs): four 128-bit lanes absorb 64 bytes per step, are folded into one,
// then reduced to 32 bits by a Barrett step. The constants are powers of x
// modulo the bit-reflected polynomial for the fold distances used here
// (512+64/512, 128+64/128, 64, then P' and mu for the reduction).
// Requires n >= 64 and n a multiple of 16; works on the raw register.
__attribute__((target("pclmul,sse2"))) uint32_t clmul_state(uint32_t state, const unsigned char* p, std::size_t n) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596LL, 0x0154442bd4LL);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009eLL, 0x01751997d0LL);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124LL);
    const __m128i poly_mu = _mm_set_epi64x(0x01f7011641LL, 0x01db710641LL);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

    __m128i a0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i a1 = load(p + 16);
    __m128i a2 = load(p + 32);
    __m128i a3 = load(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        a0 = fold(a0, k1k2, load(p));
        a1 = fold(a1, k1k2, load(p + 16));
        a2 = fold(a2, k1k2, load(p + 32));
        a3 = fold(a3, k1k2, load(p + 48));
        p += 64;
        n -= 64;
    }
    __m128i acc = fold(a0, k3k4, a1);
    acc = fold(acc, k3k4, a2);
    acc = fold(acc, k3k4, a3);
    while (n >= 16) {
        acc = fold(acc, k3k4, load(p));
        p += 16;
        n -= 16;
    }

    // 128 -> 64 bits.
    __m128i t = _mm_clmulepi64_si128(acc, k3k4, 0x10);
    acc = _mm_xor_si128(_mm_srli_si128(acc, 8), t);
    // 64 -> 32 bits (plus the carry above them).
    t = _mm_srli_si128(acc, 4);
    acc = _mm_clmulepi64_si128(_mm_and_si128(acc, low32), k5, 0x00);
    acc = _mm_xor_si128(acc, t);
    // Barrett reduction to the 32-bit remainder.
    t = _mm_clmulepi64_si128(_mm_and_si128(acc, low32), poly_mu, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly_mu, 0x00);
    acc = _mm_xor_si128(acc, t);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(acc, 4)));
}

bool detect_clmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}

constexpr std::size_t kFilePiece = std::size_t{1} << 20;

}  // namespace

namespace detail {

bool crc32_clmul_available() {
    static const bool available = detect_clmul();
    return available;
}

uint32_t crc32_update_portable(uint32_t crc, const void* data, std::size_t n) {
    return ~portable_state(~crc, static_cast<const unsigned char*>(data), n);
}

uint32_t crc32_update_clmul(uint32_t crc, const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t state = ~crc;
    if (n >= 64) {
        const std::size_t bulk = n & ~std::size_t{15};
        state = clmul_state(state, p, bulk);
        p += bulk;
        n -= bulk;
    }
    return ~portable_state(state, p, n);
}

}  // namespace detail

uint32_t crc32_update(uint32_t crc, const void* data, std::size_t n) {
    if (n >= 64 && detail::crc32_clmul_available()) return detail::crc32_update_clmul(crc, data, n);
    return detail::crc32_update_portable(crc, data, n);
}

FileChecksum file_crc32(const std::string& path) { return file_crc32(path, path); }

FileChecksum file_crc32(const std::string& path, const std::string& shown_as) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("cannot open '" + shown_as + "' for checksumming");
    // One buffer for the whole file keeps memory flat whatever the index size.
    std::unique_ptr<char[]> buffer(new char[kFilePiece]);
    FileChecksum sum{0, 0};
    std::error_code size_error;
    const auto size = std::filesystem::file_size(path, size_error);
    if (!size_error) plan_progress(size);
    while (in.good()) {
        // A long pass over a big payload stays interruptible; only reads
        // happen here, so stopping leaves nothing behind.
        throw_if_cancelled("checksumming");
        in.read(buffer.get(), static_cast<std::streamsize>(kFilePiece));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        sum.crc = crc32_update(sum.crc, buffer.get(), got);
        sum.bytes += got;
        advance_progress(got);
    }
    if (in.bad()) throw std::runtime_error("read error on '" + shown_as + "'");
    return sum;
}

}  // namespace trelk
