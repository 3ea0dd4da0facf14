#include "lz4_piece_decoder.h"

#include <cstring>

#include "lz4_adapter.h"
#include "lz4_sequence_walk.h"

namespace wexo {

namespace {

// How far from the block's end and from the content's end a piece other than
// the last must stop: liblz4's end-of-block checks look at most 12 bytes of
// the content and 8 of the block back from the ends.
constexpr std::size_t kBlockTail = 16;
constexpr std::size_t kContentTail = 64;

// From this length the literals that end a block are given out as pieces of
// their own. So long a run keeps every end-of-block check clear of the
// sequences before it.
constexpr std::size_t kLongTail = std::size_t{1} << 20;

}  // namespace

Lz4PieceDecoder::Piece Lz4PieceDecoder::next(std::size_t window) noexcept {
    if (in_tail_) {
        // The tail's next window of literals; input_ and output_ move with it.
        const std::size_t left = tail_end_ - output_;
        const std::size_t length = left < window ? left : window;
        return Piece{output_, output_ + length, length == left, block_.subspan(input_, length)};
    }
    Piece piece{output_, content_size_, true, {}};
    next_kind_ = Next::Decoded;
    if (!Lz4Adapter::kDecodesInPieces || window == 0) return piece;
    Lz4SequenceWalk walk(block_.subspan(input_));
    const auto stop = walk.advance_to(window);
    if (stop == Lz4SequenceWalk::Stop::Malformed) {
        next_kind_ = Next::Malformed;
        piece.output_end = piece.output_begin;
        return piece;
    }
    if (stop == Lz4SequenceWalk::Stop::BlockEnd) {
        const std::size_t tail = block_.size() - (input_ + walk.last_literals());
        const std::size_t end_output = output_ + walk.output();
        // Literals that overrun the claim go to liblz4 with the rest.
        if (tail < kLongTail || end_output > content_size_) return piece;
        // The sequences before the last are a piece that ends in a match, far
        // from both ends; the literals follow as pieces of their own.
        const std::size_t tail_begin = end_output - tail;
        next_input_ = input_ + walk.last_literals();
        next_kind_ = Next::Tail;
        tail_end_ = end_output;
        if (tail_begin == output_) {
            // Nothing before the literals: straight to them.
            input_ = next_input_;
            in_tail_ = true;
            return next(window);
        }
        return Piece{output_, tail_begin, false, {}};
    }
    const std::size_t end_input = input_ + walk.input();
    const std::size_t end_output = output_ + walk.output();
    if (end_input + kBlockTail > block_.size() || end_output + kContentTail > content_size_) return piece;
    next_input_ = end_input;
    return Piece{output_, end_output, false, {}};
}

CodecStatus Lz4PieceDecoder::decode(const Piece& piece, std::span<std::uint8_t> out) noexcept {
    if (in_tail_) {
        // The literals end the block: one call copies them, and reports a
        // content shorter than its claim.
        if (!out.empty()) std::memcpy(out.data(), piece.literals.data(), piece.literals.size());
        input_ += piece.literals.size();
        output_ = piece.output_end;
        if (!piece.last) return std::nullopt;
        done_ = true;
        if (tail_end_ != content_size_) return CodecError::decompressed_size_mismatch(content_size_, tail_end_);
        return std::nullopt;
    }
    const auto rest = block_.subspan(input_);
    if (!piece.last) {
        if (Lz4Adapter::decompress_piece(rest, out, piece.output_begin)) {
            done_ = true;
            return CodecError::lz4(lz4_text::kDecompressionFailed);
        }
        output_ = piece.output_end;
        // After the piece before the tail: past the last token and its
        // lengths, to the literals.
        in_tail_ = next_kind_ == Next::Tail;
        input_ = next_input_;
        return std::nullopt;
    }
    done_ = true;
    // A walk that broke down found a sequence running past the block, or a
    // block ending in a match: liblz4 refuses such a block.
    if (next_kind_ == Next::Malformed) return CodecError::lz4(lz4_text::kDecompressionFailed);
    auto produced = Lz4Adapter::decompress_rest(rest, out, piece.output_begin);
    if (const auto* error = std::get_if<AdapterError>(&produced)) return CodecError::lz4(error->text);
    const std::size_t total = piece.output_begin + std::get<std::size_t>(produced);
    if (total != content_size_) return CodecError::decompressed_size_mismatch(content_size_, total);
    return std::nullopt;
}

}  // namespace wexo
