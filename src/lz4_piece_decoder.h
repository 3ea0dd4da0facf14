// Decodes one LZ4 block in pieces of about a given size of output, so that a
// caller can hold only the pages of one piece at a time (a mapped file decoded
// window by window, or a small buffer reused for each piece). Each piece starts
// at a sequence boundary found by a walk of the block (lz4_sequence_walk.h) and
// is decoded by liblz4 with the content before it as its prefix, so that
// matches reach back into earlier pieces as they would in one call. A long run
// of literals that ends the block (what incompressible content at the end of a
// file becomes) is given out as pieces of plain literals to copy.
//
// The outcome is the one call's: liblz4 applies its checks at each piece as it
// would in one pass, and the checks that only the block's end needs (the last
// sequence literals only, matches clear of the end, the exact size) fall to the
// last piece, which always takes the block's last 16 bytes and the content's
// last 64 whole, or to the long run of literals at the end, whose bounds the
// walk checked. A block whose walk breaks down is one that liblz4 refuses.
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
        std::size_t output_end = 0;    // and where it ends; for a block that liblz4
                                       // refuses unseen, at its start: it needs no room
        bool last = false;
        // Literals of the block's last sequence that are the piece's output as
        // they are; empty for a piece that liblz4 decodes.
        std::span<const std::uint8_t> literals;
    };

    // `block` decodes to `content_size` bytes, as its container claims.
    Lz4PieceDecoder(std::span<const std::uint8_t> block, std::size_t content_size) noexcept
        : block_(block), content_size_(content_size) {}

    // The next piece: about `window` bytes of output, more where one sequence
    // makes more. Call only while !done().
    Piece next(std::size_t window) noexcept;

    // Completes the piece next() gave in `out` (its size: output_end -
    // output_begin). For a piece that liblz4 decodes, `out` must follow the
    // content before the piece in memory: at least its last
    // min(output_begin, 64 KiB) bytes, right before `out`. A piece of literals
    // may be given an empty `out` by a caller that keeps no content: nothing
    // is written then, and nothing after such a piece reaches back into it.
    CodecStatus decode(const Piece& piece, std::span<std::uint8_t> out) noexcept;

    bool done() const noexcept { return done_; }
    // How far into the block the pieces completed so far reach.
    std::size_t input_used() const noexcept { return input_; }

private:
    enum class Next { Decoded, Malformed, Tail };

    std::span<const std::uint8_t> block_;
    std::size_t content_size_;
    std::size_t input_ = 0;       // where the next piece starts in the block
    std::size_t output_ = 0;      // and in the content
    std::size_t next_input_ = 0;  // where the piece next() gave ends in the block
    Next next_kind_ = Next::Decoded;
    bool in_tail_ = false;        // giving out the literals that end the block
    std::size_t tail_end_ = 0;    // the output at the block's end, in the tail
    bool done_ = false;
};

// The largest prefix a piece reads.
inline constexpr std::size_t kLz4PrefixSize = 64 * 1024;

}  // namespace wexo
