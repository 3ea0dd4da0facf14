// CRC-32 while copying on the portable path, for processors without a kernel
// that does both in one pass.
#include <algorithm>
#include <cstring>

#include "crc32.h"

namespace wexo {
namespace {

// Small enough that a chunk the table has just read is still in L1 when memcpy
// reads it again, so the source comes from main memory once; large enough that
// the per-chunk calls cost nothing.
constexpr std::size_t kChunkBytes = 16 * 1024;

}  // namespace

std::uint32_t copy_table(std::uint32_t crc, std::uint8_t* dst, const std::uint8_t* src, std::size_t length) noexcept {
    while (length != 0) {
        const std::size_t chunk = std::min(length, kChunkBytes);
        crc = update_table(crc, src, chunk);
        std::memcpy(dst, src, chunk);
        src += chunk;
        dst += chunk;
        length -= chunk;
    }
    return crc;
}

}  // namespace wexo
