// CRC-32 while copying, reading the source from main memory once.
#include <algorithm>
#include <cstring>

#include "crc32.h"

namespace wexo {
namespace {

// Small enough that a chunk the CRC has just pulled in is still in L1/L2 when
// memcpy reads it again; large enough that the per-chunk calls cost nothing.
constexpr std::size_t kChunkBytes = 16 * 1024;

}  // namespace

std::uint32_t crc32_copy(std::uint32_t crc, std::uint8_t* dst, const std::uint8_t* src,
                         std::size_t length) noexcept {
    while (length != 0) {
        const std::size_t chunk = std::min(length, kChunkBytes);
        // update_hardware is the fastest path there is; it falls back to the table itself.
        crc = update_hardware(crc, src, chunk);
        std::memcpy(dst, src, chunk);
        src += chunk;
        dst += chunk;
        length -= chunk;
    }
    return crc;
}

}  // namespace wexo
