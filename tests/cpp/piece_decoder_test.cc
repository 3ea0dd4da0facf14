// Decoding an LZ4 block in pieces must give exactly what one liblz4 call gives:
// the same content, or the same error with the same numbers, for sound blocks
// of every shape and for damaged ones, whatever the window. The one-call
// reference is liblz4 itself, into storage of the claimed size.
#include <gtest/gtest.h>

#include <lz4.h>

#include <cstring>
#include <string>

#include "lz4_adapter.h"
#include "lz4_piece_decoder.h"
#include "lz4_sequence_walk.h"
#include "test_support.h"

namespace wexo {
namespace {

using test::Bytes;
using test::random_bytes;

Bytes text_bytes(std::size_t length, std::uint32_t seed) {
    static const char* const kWords[] = {"piece ", "window ", "sequence ", "literal ", "match ", "prefix ",
                                         "the ", "of ", "block ", "\n"};
    std::mt19937 engine(seed);
    Bytes out;
    while (out.size() < length) {
        const char* word = kWords[engine() % 10];
        out.insert(out.end(), word, word + std::strlen(word));
    }
    out.resize(length);
    return out;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes compress(const Bytes& content) {
    Bytes block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(content.size()))));
    const int size = LZ4_compress_default(reinterpret_cast<const char*>(content.data()),
                                          reinterpret_cast<char*>(block.data()), static_cast<int>(content.size()),
                                          static_cast<int>(block.size()));
    block.resize(static_cast<std::size_t>(size));
    return block;
}

// "ok" and the content, or the error's message, as one call of liblz4 decides.
std::string one_call(const Bytes& block, std::size_t claim) {
    Bytes out(claim, 0);
    const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                             reinterpret_cast<char*>(out.data()), static_cast<int>(block.size()),
                                             static_cast<int>(claim));
    if (produced < 0) return CodecError::lz4(lz4_text::kDecompressionFailed).message();
    if (static_cast<std::size_t>(produced) != claim) {
        return CodecError::decompressed_size_mismatch(claim, static_cast<std::size_t>(produced)).message();
    }
    return "ok " + std::string(out.begin(), out.end());
}

// The same in pieces, each decoded straight after the one before (as into a
// mapped file), with every piece's size checked against the window.
std::string in_pieces(const Bytes& block, std::size_t claim, std::size_t window) {
    Bytes out(claim, 0);
    Lz4PieceDecoder decoder(block, claim);
    std::size_t expected_begin = 0;
    while (!decoder.done()) {
        const auto piece = decoder.next(window);
        if (piece.output_begin != expected_begin || piece.output_end < piece.output_begin ||
            piece.output_end > claim) {
            return "bad piece";
        }
        auto status = decoder.decode(piece, std::span(out).subspan(piece.output_begin,
                                                                    piece.output_end - piece.output_begin));
        if (status) return std::get<CodecError>(*status).message();
        expected_begin = piece.output_end;
    }
    return "ok " + std::string(out.begin(), out.end());
}

struct Shape {
    const char* name;
    Bytes content;
};

std::vector<Shape> shapes() {
    return {
        {"empty", {}},
        {"one byte", {'x'}},
        {"short text", text_bytes(100, 1)},
        {"text", text_bytes(300'000, 2)},
        {"random", random_bytes(200'000, 3)},
        {"zeros", Bytes(400'000, 0)},
        {"text then random", concat(text_bytes(150'000, 4), random_bytes(1'200'000, 5))},
        {"random then text", concat(random_bytes(1'200'000, 6), text_bytes(150'000, 7))},
        {"text, zeros, text", concat(concat(text_bytes(70'000, 8), Bytes(2'000'000, 0)), text_bytes(90'000, 9))},
    };
}

TEST(Lz4SequenceWalkTest, WalksSoundBlocksToTheirContentSize) {
    for (const auto& shape : shapes()) {
        const Bytes block = compress(shape.content);
        Lz4SequenceWalk walk(block);
        EXPECT_EQ(walk.advance_to(SIZE_MAX), Lz4SequenceWalk::Stop::BlockEnd) << shape.name;
        EXPECT_EQ(walk.output(), shape.content.size()) << shape.name;
        EXPECT_EQ(walk.input(), block.size()) << shape.name;
    }
}

TEST(Lz4SequenceWalkTest, RefusesBlocksThatRunPastTheirEnd) {
    // A literal run longer than the block; a match whose offset is cut off; a
    // block ending in a match; nothing at all.
    const Bytes cases[] = {{0x50, 'a', 'b'}, {0x10, 'a', 0x01}, {0x10, 'a', 0x01, 0x00}, {}};
    for (const Bytes& block : cases) {
        Lz4SequenceWalk walk(block);
        EXPECT_EQ(walk.advance_to(SIZE_MAX), Lz4SequenceWalk::Stop::Malformed);
        EXPECT_EQ(walk.input(), 0u);
    }
}

TEST(Lz4PieceDecoderTest, SoundBlocksDecodeAsInOneCall) {
    for (const auto& shape : shapes()) {
        const Bytes block = compress(shape.content);
        const std::string expected = one_call(block, shape.content.size());
        ASSERT_EQ(expected.substr(0, 2), "ok") << shape.name;
        for (std::size_t window : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}, std::size_t{1} << 20}) {
            EXPECT_EQ(in_pieces(block, shape.content.size(), window), expected) << shape.name << ", window " << window;
        }
    }
}

TEST(Lz4PieceDecoderTest, WrongClaimsFailAsInOneCall) {
    for (const auto& shape : shapes()) {
        const Bytes block = compress(shape.content);
        const std::size_t size = shape.content.size();
        for (std::size_t claim : {size + 1, size + 100'000, size > 0 ? size - 1 : 0, size / 2}) {
            for (std::size_t window : {std::size_t{777}, std::size_t{1} << 18}) {
                EXPECT_EQ(in_pieces(block, claim, window), one_call(block, claim))
                    << shape.name << ", claim " << claim << ", window " << window;
            }
        }
    }
}

TEST(Lz4PieceDecoderTest, DamagedBlocksFailOrDecodeAsInOneCall) {
    // Bytes flipped and blocks cut short anywhere: liblz4 refuses most, decodes
    // some to other content or sizes; pieces must agree every time.
    std::mt19937 engine(11);
    for (const auto& shape : shapes()) {
        if (shape.content.size() < 16) continue;
        const Bytes block = compress(shape.content);
        for (int round = 0; round < 40; ++round) {
            Bytes damaged = block;
            if (round % 2 == 0) {
                damaged[engine() % damaged.size()] ^= static_cast<std::uint8_t>(1 + engine() % 255);
            } else {
                damaged.resize(engine() % damaged.size());
            }
            const std::size_t window = round % 4 < 2 ? 4096 : 100'000;
            EXPECT_EQ(in_pieces(damaged, shape.content.size(), window), one_call(damaged, shape.content.size()))
                << shape.name << ", round " << round;
        }
    }
}

// A block made by hand: `count` sequences of eight literals and a match of
// 100 bytes at offset 8, the one at `bad` with offset `bad_offset` instead,
// then ten literals.
Bytes hand_made_block(int count, int bad, std::uint16_t bad_offset) {
    Bytes block;
    for (int i = 0; i < count; ++i) {
        block.push_back(0x8F);  // 8 literals, a match length continued
        for (char c : std::string("abcdefgh")) block.push_back(static_cast<std::uint8_t>(c));
        const std::uint16_t offset = i == bad ? bad_offset : 8;
        block.push_back(static_cast<std::uint8_t>(offset));
        block.push_back(static_cast<std::uint8_t>(offset >> 8));
        block.push_back(100 - 4 - 15);
    }
    block.push_back(0xA0);
    for (int i = 0; i < 10; ++i) block.push_back('z');
    return block;
}

TEST(Lz4PieceDecoderTest, OffsetsBeforeTheContentAreRefusedInLaterPieces) {
    // The 300th sequence starts 32,400 bytes in and reaches back 60,000: the
    // pieces before it decode, the one holding it is refused, as one call
    // refuses the block. The same offset at the 900th is sound.
    const std::size_t size = 1000 * 108 + 10;
    for (int bad : {300, 900}) {
        const Bytes block = hand_made_block(1000, bad, 60'000);
        const std::string expected = one_call(block, size);
        EXPECT_EQ(expected.substr(0, 2) == "ok", bad == 900);
        for (std::size_t window : {std::size_t{1}, std::size_t{1000}, std::size_t{50'000}}) {
            EXPECT_EQ(in_pieces(block, size, window), expected) << bad << ", window " << window;
        }
    }
}

TEST(Lz4PieceDecoderTest, LiteralsEndingTheBlockAreGivenOutAsTheyAre) {
    // Incompressible content at the end decodes as pieces of plain literals,
    // none longer than the window, each the block's own bytes.
    const Bytes content = concat(text_bytes(50'000, 13), random_bytes(3'000'000, 14));
    const Bytes block = compress(content);
    Lz4PieceDecoder decoder(block, content.size());
    Bytes out(content.size());
    std::size_t literal_pieces = 0;
    while (!decoder.done()) {
        const auto piece = decoder.next(1 << 18);
        if (!piece.literals.empty()) {
            ++literal_pieces;
            EXPECT_LE(piece.literals.size(), std::size_t{1} << 18);
            EXPECT_GE(piece.literals.data(), block.data());
            EXPECT_LE(piece.literals.data() + piece.literals.size(), block.data() + block.size());
        }
        ASSERT_FALSE(decoder.decode(piece, std::span(out).subspan(piece.output_begin,
                                                                   piece.output_end - piece.output_begin)));
    }
    EXPECT_GE(literal_pieces, 11u);
    EXPECT_EQ(out, content);
}

}  // namespace
}  // namespace wexo
