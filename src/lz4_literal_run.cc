#include "lz4_literal_run.h"

#include <cstddef>

namespace wexo {

std::optional<std::span<const std::uint8_t>> literal_run(std::span<const std::uint8_t> block) noexcept {
    if (block.empty()) return std::nullopt;
    // A literal length of 15 in the token continues in the bytes after it, each
    // adding its value, until one below 255. The sum stays below 256 times the
    // block's size, so it cannot overflow.
    std::size_t length = block[0] >> 4;
    std::size_t at = 1;
    if (length == 15) {
        std::uint8_t extra = 0;
        do {
            if (at == block.size()) return std::nullopt;
            extra = block[at++];
            length += extra;
        } while (extra == 255);
    }
    if (block.size() - at != length) return std::nullopt;
    return block.subspan(at);
}

}  // namespace wexo
