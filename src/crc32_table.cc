// The portable CRC-32 path: slicing by 16 over tables computed at build time.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crc32.h"

namespace wexo {
namespace {

// The CRC polynomial 0x04C11DB7, bit-reflected, as the low-bit-first update uses it.
constexpr std::uint32_t kReflectedPolynomial = 0xEDB88320u;

using SliceTables = std::array<std::array<std::uint32_t, 256>, 16>;

// T0 is the ordinary byte-at-a-time table; Tk carries a byte's contribution k
// more bytes down the stream, so 16 bytes can be looked up independently.
constexpr SliceTables make_slice_tables() {
    SliceTables tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1u) ? (c >> 1) ^ kReflectedPolynomial : c >> 1;
        }
        tables[0][i] = c;
    }
    for (std::size_t k = 1; k < 16; ++k) {
        for (std::size_t i = 0; i < 256; ++i) {
            const std::uint32_t previous = tables[k - 1][i];
            tables[k][i] = (previous >> 8) ^ tables[0][previous & 0xFFu];
        }
    }
    return tables;
}

constexpr SliceTables CRC32_SLICE_TABLES = make_slice_tables();

static_assert(CRC32_SLICE_TABLES[0][1] == 0x77073096u);
static_assert(CRC32_SLICE_TABLES[0][128] == 0xEDB88320u);
static_assert(CRC32_SLICE_TABLES[0][255] == 0x2D02EF8Du);
static_assert(CRC32_SLICE_TABLES[1][1] == 0x191B3141u);
static_assert(CRC32_SLICE_TABLES[15][1] == 0xAE689191u);

// One 16-byte slice: byte j goes through table 15 - j, the CRC's four bytes
// (least significant first) are folded into slice bytes 0 to 3.
inline std::uint32_t fold_slice(std::uint32_t c, const std::uint8_t* s) noexcept {
    const auto& t = CRC32_SLICE_TABLES;
    if constexpr (std::endian::native == std::endian::little) {
        // Four word loads instead of sixteen byte loads (the table reads alone
        // keep the load ports busy); only the first word waits for c.
        std::uint32_t w[4];
        std::memcpy(w, s, sizeof w);
        const std::uint32_t w0 = w[0] ^ c;
        const auto byte = [](std::uint32_t word, int index) { return (word >> (8 * index)) & 0xFFu; };
        return (t[11][byte(w[1], 0)] ^ t[10][byte(w[1], 1)] ^ t[9][byte(w[1], 2)] ^ t[8][byte(w[1], 3)] ^
                t[7][byte(w[2], 0)] ^ t[6][byte(w[2], 1)] ^ t[5][byte(w[2], 2)] ^ t[4][byte(w[2], 3)] ^
                t[3][byte(w[3], 0)] ^ t[2][byte(w[3], 1)] ^ t[1][byte(w[3], 2)] ^ t[0][byte(w[3], 3)]) ^
               (t[15][byte(w0, 0)] ^ t[14][byte(w0, 1)] ^ t[13][byte(w0, 2)] ^ t[12][byte(w0, 3)]);
    } else {
        return t[15][s[0] ^ (c & 0xFFu)] ^ t[14][s[1] ^ ((c >> 8) & 0xFFu)] ^
               t[13][s[2] ^ ((c >> 16) & 0xFFu)] ^ t[12][s[3] ^ (c >> 24)] ^  //
               t[11][s[4]] ^ t[10][s[5]] ^ t[9][s[6]] ^ t[8][s[7]] ^          //
               t[7][s[8]] ^ t[6][s[9]] ^ t[5][s[10]] ^ t[4][s[11]] ^          //
               t[3][s[12]] ^ t[2][s[13]] ^ t[1][s[14]] ^ t[0][s[15]];
    }
}

}  // namespace

std::uint32_t update_table(std::uint32_t crc, const std::uint8_t* data, std::size_t length) noexcept {
    std::uint32_t c = crc ^ 0xFFFFFFFFu;
    // Four slices written out per pass keep the loop overhead at one branch per 64 bytes.
    while (length >= 64) {
        c = fold_slice(c, data);
        c = fold_slice(c, data + 16);
        c = fold_slice(c, data + 32);
        c = fold_slice(c, data + 48);
        data += 64;
        length -= 64;
    }
    for (; length != 0; --length, ++data) {
        c = CRC32_SLICE_TABLES[0][(c ^ *data) & 0xFFu] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

}  // namespace wexo
