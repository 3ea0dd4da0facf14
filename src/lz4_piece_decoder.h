// Decodes one LZ4 block in pieces of about a given size of output, so that a
// caller can hold only the pages of one piece at a time (a mapped file decoded
// window by window, or a small buffer reused for each piece). Each piece starts
// at a sequence boundary found by a walk of the block (lz4_sequence_walk.h) and
// is decoded by liblz4 with the content before it as its prefix, so that
// matches reach back into earlier pieces as they would in one call.
//
// The outcome is the one call's: liblz4 applies its checks at each piece as it
// would in one pass, and the checks that only the block's end needs (the last
// sequence literals only, matches clear of the end, the exact size) fall to the
// last piece, which always takes the block's last 16 bytes and the content's
// last 64 whole. A block whose walk breaks down is one that liblz4 refuses.
//
// A plain codec step: it calls nothing back and keeps no storage of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec_error.h"

namespace wexo {

class Lz4PieceDecoder {
public:
    struct Piece {
        std::size_t output_begin = 0;  // where the piece's output starts in the content
        std::size_t output_end = 0;    // and ends: for the last, the content's claimed size, or
                                       // its start for a block that liblz4 refuses unseen
        bool last = false;
    };

    // `block` decodes to `content_size` bytes, as its container claims.
    Lz4PieceDecoder(std::span<const std::uint8_t> block, std::size_t content_size) noexcept
        : block_(block), content_size_(content_size) {}

    // The next piece: at least `window` bytes of output unless it is the last.
    // Call only while !done().
    Piece next(std::size_t window) noexcept;

    // Decodes the piece next() gave into `out` (its size: output_end -
    // output_begin), which must follow the content before the piece in memory:
    // at least its last min(output_begin, 64 KiB) bytes, right before `out`.
    CodecStatus decode(const Piece& piece, std::span<std::uint8_t> out) noexcept;

    bool done() const noexcept { return done_; }
    // How far into the block the pieces decoded so far reach.
    std::size_t input_used() const noexcept { return input_; }

private:
    std::span<const std::uint8_t> block_;
    std::size_t content_size_;
    std::size_t input_ = 0;      // where the next piece starts in the block
    std::size_t output_ = 0;     // and in the content
    std::size_t next_input_ = 0; // where the piece next() gave ends in the block
    bool malformed_ = false;     // the walk broke down in the last piece
    bool done_ = false;
};

// The largest prefix a piece reads.
inline constexpr std::size_t kLz4PrefixSize = 64 * 1024;

}  // namespace wexo
