// CRC-32 with the Armv8 CRC32B/CRC32X instructions. The plain update and the
// copy share one head/body/tail loop; a sink decides where the bytes go, if
// anywhere, as the x86 kernels do.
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

// Every byte or word loaded from the source at some offset is handed to the
// sink for that offset of the destination: the register that feeds the CRC is
// the one stored, so each byte is read once.
template <bool Copy>
struct Sink;

template <>
struct Sink<false> {
    void put_byte(std::size_t, std::uint8_t) const noexcept {}
    void put_word(std::size_t, std::uint64_t) const noexcept {}
};

template <>
struct Sink<true> {
    std::uint8_t* dst;

    void put_byte(std::size_t at, std::uint8_t byte) const noexcept { dst[at] = byte; }
    // May straddle an 8-byte boundary, which Armv8 allows on ordinary memory.
    void put_word(std::size_t at, std::uint64_t word) const noexcept { std::memcpy(dst + at, &word, sizeof word); }
};

// The CRC of src[0, length) continued from `crc` (both in final form), the
// bytes copied to the sink's destination on the way when Copy.
template <bool Copy>
std::uint32_t crc_arm64(std::uint32_t crc, const std::uint8_t* src, std::size_t length, Sink<Copy> sink) noexcept {
    std::uint32_t c = crc ^ 0xFFFFFFFFu;
    std::size_t at = 0;
    // Head: the bytes before the source's first 8-byte boundary, or all of them
    // if the range ends first. Only the source reads are aligned.
    const std::size_t to_boundary = (8 - (reinterpret_cast<std::uintptr_t>(src) & 7)) & 7;
    const std::size_t head = to_boundary < length ? to_boundary : length;
    for (; at < head; ++at) {
        const std::uint8_t byte = src[at];
        c = __crc32b(c, byte);
        sink.put_byte(at, byte);
    }
    // Body: aligned words, eight per pass. CRC32X consumes a word as eight byte
    // steps in memory order, which a little-endian load gives it. A pass loads
    // its 64 bytes as four pairs of words (LDP), folds them in memory order and,
    // when copying, stores the four pairs (STP).
    for (; length - at >= 64; at += 64) {
        std::uint64_t w[8];
        for (std::size_t i = 0; i < 8; ++i) {
            w[i] = load_word(src + at + 8 * i);
        }
        for (std::size_t i = 0; i < 8; ++i) {
            c = __crc32d(c, w[i]);
        }
        for (std::size_t i = 0; i < 8; ++i) {
            sink.put_word(at + 8 * i, w[i]);
        }
    }
    for (; length - at >= 8; at += 8) {
        const std::uint64_t w = load_word(src + at);
        c = __crc32d(c, w);
        sink.put_word(at, w);
    }
    // Tail: the last 0-7 bytes.
    for (; at < length; ++at) {
        const std::uint8_t byte = src[at];
        c = __crc32b(c, byte);
        sink.put_byte(at, byte);
    }
    return c ^ 0xFFFFFFFFu;
}

}  // namespace

std::uint32_t update_arm64_crc(std::uint32_t crc, const std::uint8_t* data, std::size_t length) noexcept {
    return crc_arm64(crc, data, length, Sink<false>{});
}

std::uint32_t copy_arm64_crc(std::uint32_t crc, std::uint8_t* dst, const std::uint8_t* src,
                             std::size_t length) noexcept {
    return crc_arm64(crc, src, length, Sink<true>{dst});
}

}  // namespace wexo::crc32_detail
