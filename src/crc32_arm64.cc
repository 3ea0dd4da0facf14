// CRC-32 with the Armv8 CRC32B/CRC32X instructions.
#include <arm_acle.h>

#include <algorithm>
#include <cstring>

#include "crc32_kernels.h"

namespace wexo::crc32_detail {
namespace {

inline std::uint64_t load_word(const std::uint8_t* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);  // one aligned 8-byte load
    return word;
}

}  // namespace

std::uint32_t update_arm64_crc(std::uint32_t crc, const std::uint8_t* data, std::size_t length) noexcept {
    std::uint32_t c = crc ^ 0xFFFFFFFFu;
    // Head: the bytes before the first 8-byte boundary, or all of them if the
    // range ends first.
    const std::size_t to_boundary = (8 - (reinterpret_cast<std::uintptr_t>(data) & 7)) & 7;
    const std::size_t head = to_boundary < length ? to_boundary : length;
    for (std::size_t i = 0; i < head; ++i) {
        c = __crc32b(c, data[i]);
    }
    data += head;
    length -= head;
    // Body: aligned words, eight per pass. CRC32X consumes a word as eight byte
    // steps in memory order, which a little-endian load gives it.
    std::size_t words = length / 8;
    while (words >= 8) {
        c = __crc32d(c, load_word(data));
        c = __crc32d(c, load_word(data + 8));
        c = __crc32d(c, load_word(data + 16));
        c = __crc32d(c, load_word(data + 24));
        c = __crc32d(c, load_word(data + 32));
        c = __crc32d(c, load_word(data + 40));
        c = __crc32d(c, load_word(data + 48));
        c = __crc32d(c, load_word(data + 56));
        data += 64;
        words -= 8;
    }
    for (; words != 0; --words, data += 8) {
        c = __crc32d(c, load_word(data));
    }
    // Tail: the last 0-7 bytes.
    for (std::size_t i = 0; i < (length & 7); ++i) {
        c = __crc32b(c, data[i]);
    }
    return c ^ 0xFFFFFFFFu;
}

// Chunked for now: the CRC of a chunk, then memcpy of it while it is in L1.
std::uint32_t copy_arm64_crc(std::uint32_t crc, std::uint8_t* dst, const std::uint8_t* src,
                             std::size_t length) noexcept {
    constexpr std::size_t kChunkBytes = 16 * 1024;
    while (length != 0) {
        const std::size_t chunk = std::min(length, kChunkBytes);
        crc = update_arm64_crc(crc, src, chunk);
        std::memcpy(dst, src, chunk);
        src += chunk;
        dst += chunk;
        length -= chunk;
    }
    return crc;
}

}  // namespace wexo::crc32_detail
