/*
 * Pins the exact text and kind of codec errors, and the text of the separate content-size error,
 * by comparing whole strings.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "codec_error.h"

namespace wexo {
namespace {

struct MessageCase {
    CodecError error;
    CodecError::Kind kind;
    std::string message;
};

TEST(CodecErrorTest, RendersEveryKindExactly) {
    using Kind = CodecError::Kind;
    // The magic rows include the edges of the printable range: 0x20 and 0x7E appear as themselves,
    // 0x1F and 0x7F as two lowercase hex digits after \x. Quote and backslash stay unescaped, and
    // in \x0da the a is the next byte, 0x61. CRCs are padded to eight digits, so 0x1F reads
    // 0x0000001f. 4294967296 is 2 to the 32nd, which would not fit a 32-bit size. The SIZE_MAX row
    // expects a 64-bit size_t. In the last row, percent signs and braces must come through as
    // plain text.
    const MessageCase cases[] = {
        {CodecError::too_small(0), Kind::TooSmall, "File too small (0 bytes)"},
        {CodecError::too_small(1), Kind::TooSmall, "File too small (1 bytes)"},
        {CodecError::bad_magic({0x41, 0x42, 0x43, 0x44}), Kind::BadMagic, R"(Bad magic: expected WEXO, got b"ABCD")"},
        {CodecError::bad_magic({0x00, 0x0A, 0x7F, 0xFF}), Kind::BadMagic,
         R"(Bad magic: expected WEXO, got b"\x00\x0a\x7f\xff")"},
        {CodecError::bad_magic({0x22, 0x5C, 0x20, 0x7E}), Kind::BadMagic, R"(Bad magic: expected WEXO, got b""\ ~")"},
        {CodecError::bad_magic({0x09, 0x0D, 0x61, 0x80}), Kind::BadMagic,
         R"(Bad magic: expected WEXO, got b"\x09\x0da\x80")"},
        {CodecError::bad_magic({0x1F, 0x20, 0x7E, 0x7F}), Kind::BadMagic,
         R"(Bad magic: expected WEXO, got b"\x1f ~\x7f")"},
        {CodecError::size_mismatch(100, 101), Kind::SizeMismatch, "Size mismatch: footer says 100, got 101"},
        {CodecError::size_mismatch(0, 4294967296), Kind::SizeMismatch, "Size mismatch: footer says 0, got 4294967296"},
        {CodecError::crc_mismatch(0x352441C2, 0), Kind::CrcMismatch,
         "CRC32 mismatch: expected 0x352441c2, got 0x00000000"},
        {CodecError::crc_mismatch(0xFFFFFFFF, 0x1F), Kind::CrcMismatch,
         "CRC32 mismatch: expected 0xffffffff, got 0x0000001f"},
        {CodecError::decompressed_size_mismatch(4, 3), Kind::DecompressedSizeMismatch,
         "Decompressed size mismatch: expected 4, got 3"},
        {CodecError::decompressed_size_mismatch(SIZE_MAX, 0), Kind::DecompressedSizeMismatch,
         "Decompressed size mismatch: expected 18446744073709551615, got 0"},
        {CodecError::unknown_compression(3), Kind::UnknownCompression, "Unknown compression type: 3"},
        {CodecError::unknown_compression(0xFFFFFFFF), Kind::UnknownCompression,
         "Unknown compression type: 4294967295"},
        {CodecError::lz4("Decompression failed. Input invalid or too long?"), Kind::Lz4,
         "lz4 error: Decompression failed. Input invalid or too long?"},
        {CodecError::lz4("100% {} \"raw\""), Kind::Lz4, "lz4 error: 100% {} \"raw\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        // The text names the row when the kind differs, since a failed EXPECT does not stop the
        // loop.
        EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    }
}

TEST(CodecErrorTest, ContentTooLargeStatesSizeThenLimit) {
    // The inner parentheses keep the macro from splitting its arguments at the comma in the
    // braces. The size is one above the limit.
    EXPECT_EQ((ContentTooLarge{4294967296, 4294967295}.message()),
              "COMP_NONE content too large: 4294967296 bytes, the limit is 4294967295 bytes");
}

}  // namespace
}  // namespace wexo
