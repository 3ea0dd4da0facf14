#include "lz4_piece_decoder.h"

#include "lz4_adapter.h"
#include "lz4_sequence_walk.h"

namespace wexo {

namespace {

// How far from the block's end and from the content's end a piece other than
// the last must stop: liblz4's end-of-block checks look at most 12 bytes of
// the content and 8 of the block back from the ends.
constexpr std::size_t kBlockTail = 16;
constexpr std::size_t kContentTail = 64;

}  // namespace

Lz4PieceDecoder::Piece Lz4PieceDecoder::next(std::size_t window) noexcept {
    Piece piece{output_, content_size_, true};
    if (!Lz4Adapter::kDecodesInPieces || window == 0) return piece;
    Lz4SequenceWalk walk(block_.subspan(input_));
    const std::size_t target = window;
    const auto stop = walk.advance_to(target);
    if (stop == Lz4SequenceWalk::Stop::Malformed) {
        // Nothing is written for it: it needs no room.
        malformed_ = true;
        piece.output_end = piece.output_begin;
        return piece;
    }
    const std::size_t end_input = input_ + walk.input();
    const std::size_t end_output = output_ + walk.output();
    if (stop == Lz4SequenceWalk::Stop::BlockEnd || end_input + kBlockTail > block_.size() ||
        end_output + kContentTail > content_size_) {
        return piece;
    }
    next_input_ = end_input;
    return Piece{output_, end_output, false};
}

CodecStatus Lz4PieceDecoder::decode(const Piece& piece, std::span<std::uint8_t> out) noexcept {
    const auto rest = block_.subspan(input_);
    if (!piece.last) {
        if (Lz4Adapter::decompress_piece(rest, out, piece.output_begin)) {
            done_ = true;
            return CodecError::lz4(lz4_text::kDecompressionFailed);
        }
        input_ = next_input_;
        output_ = piece.output_end;
        return std::nullopt;
    }
    done_ = true;
    // A walk that broke down found a sequence running past the block, or a
    // block ending in a match: liblz4 refuses such a block.
    if (malformed_) return CodecError::lz4(lz4_text::kDecompressionFailed);
    auto produced = Lz4Adapter::decompress_rest(rest, out, piece.output_begin);
    if (const auto* error = std::get_if<AdapterError>(&produced)) return CodecError::lz4(error->text);
    const std::size_t total = piece.output_begin + std::get<std::size_t>(produced);
    if (total != content_size_) return CodecError::decompressed_size_mismatch(content_size_, total);
    return std::nullopt;
}

}  // namespace wexo
