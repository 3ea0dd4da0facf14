// CRC-32 with the Armv8 CRC32B/CRC32X instructions.
#include <arm_acle.h>

#include <cstring>

#include "crc32_kernels.h"

namespace wexo::crc32_detail {
namespace {

inline std::uint64_t load_word(const std::uint8_t* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);  // one aligned 8-byte load
    return word;
}

inline void store_word(std::uint8_t* p, std::uint64_t word) noexcept {
    std::memcpy(p, &word, sizeof word);  // may be unaligned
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

// Copies while it checksums, split as update_arm64_crc splits: every byte or
// word is loaded from the source once, and the register that feeds the CRC is
// the one stored. A pass loads its 64 bytes as four pairs of words (LDP), folds
// the eight words in memory order and stores the four pairs (STP). Only the
// source reads are aligned; the stores may straddle an 8-byte boundary, which
// Armv8 allows on ordinary memory.
std::uint32_t copy_arm64_crc(std::uint32_t crc, std::uint8_t* dst, const std::uint8_t* src,
                             std::size_t length) noexcept {
    std::uint32_t c = crc ^ 0xFFFFFFFFu;
    const std::size_t to_boundary = (8 - (reinterpret_cast<std::uintptr_t>(src) & 7)) & 7;
    const std::size_t head = to_boundary < length ? to_boundary : length;
    for (std::size_t i = 0; i < head; ++i) {
        const std::uint8_t byte = src[i];
        c = __crc32b(c, byte);
        dst[i] = byte;
    }
    src += head;
    dst += head;
    length -= head;
    std::size_t words = length / 8;
    while (words >= 8) {
        const std::uint64_t w0 = load_word(src);
        const std::uint64_t w1 = load_word(src + 8);
        const std::uint64_t w2 = load_word(src + 16);
        const std::uint64_t w3 = load_word(src + 24);
        const std::uint64_t w4 = load_word(src + 32);
        const std::uint64_t w5 = load_word(src + 40);
        const std::uint64_t w6 = load_word(src + 48);
        const std::uint64_t w7 = load_word(src + 56);
        c = __crc32d(c, w0);
        c = __crc32d(c, w1);
        c = __crc32d(c, w2);
        c = __crc32d(c, w3);
        c = __crc32d(c, w4);
        c = __crc32d(c, w5);
        c = __crc32d(c, w6);
        c = __crc32d(c, w7);
        store_word(dst, w0);
        store_word(dst + 8, w1);
        store_word(dst + 16, w2);
        store_word(dst + 24, w3);
        store_word(dst + 32, w4);
        store_word(dst + 40, w5);
        store_word(dst + 48, w6);
        store_word(dst + 56, w7);
        src += 64;
        dst += 64;
        words -= 8;
    }
    for (; words != 0; --words, src += 8, dst += 8) {
        const std::uint64_t w = load_word(src);
        c = __crc32d(c, w);
        store_word(dst, w);
    }
    for (std::size_t i = 0; i < (length & 7); ++i) {
        const std::uint8_t byte = src[i];
        c = __crc32b(c, byte);
        dst[i] = byte;
    }
    return c ^ 0xFFFFFFFFu;
}

}  // namespace wexo::crc32_detail
