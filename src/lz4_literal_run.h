// Recognises the LZ4 block that is nothing but one run of literals: what
// liblz4's compressors make of content in which they find no repeat (random or
// already compressed bytes). Decoding it is a copy of its literals, which the
// decoder can make in the same pass as the CRC-32 of the block. The lengths
// that the format continues past a token are read here for every such pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace wexo {

// The literals of `block` when it is one token, the extra bytes of its literal
// length, and exactly that many literals; otherwise nothing. The token's
// match-length half is not looked at: a block's last sequence has no match, and
// liblz4 ignores it there too.
std::optional<std::span<const std::uint8_t>> literal_run(std::span<const std::uint8_t> block) noexcept;

// A length that a token's half of 15 continues in the block's bytes from `at`,
// each adding its value until one below 255, read no further than `limit`; `at`
// ends past them. Nothing when they run out first. Sums stay below 256 times
// the block's size, so they cannot overflow.
std::optional<std::size_t> continued_length(std::span<const std::uint8_t> block, std::size_t& at, std::size_t limit,
                                            std::size_t length) noexcept;

}  // namespace wexo
