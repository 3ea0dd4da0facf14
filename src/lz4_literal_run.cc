/*
 * Accepts a block only when its first literal run ends exactly at the block's end;
 * continued_length moves the caller's position on to where the literals start.
 */
#include "lz4_literal_run.h"

#include <cstddef>

namespace wexo {

std::optional<std::span<const std::uint8_t>> literal_run(std::span<const std::uint8_t> block) noexcept {
    if (block.empty()) return std::nullopt;
    std::size_t length = block[0] >> 4;
    std::size_t at = 1;
    if (length == 15) {
        const auto continued = continued_length(block, at, block.size(), length);
        if (!continued) return std::nullopt;
        length = *continued;
    }
    // The one-byte block 0x00 passes and gives an empty span, not nothing.
    if (block.size() - at != length) return std::nullopt;
    return block.subspan(at);
}

std::optional<std::size_t> continued_length(std::span<const std::uint8_t> block, std::size_t& at, std::size_t limit,
                                            std::size_t length) noexcept {
    std::uint8_t extra = 0;
    // A 255 needs a byte after it, even 0: 255, 0 turn 15 into 270.
    do {
        if (at >= limit) return std::nullopt;
        extra = block[at++];
        length += extra;
    } while (extra == 255);
    return length;
}

}  // namespace wexo
