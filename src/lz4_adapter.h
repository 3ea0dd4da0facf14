// The codec's only contact with liblz4: single LZ4 blocks (no frame, no size
// prefix), with argument checks and a fixed English text for every failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include <lz4.h>

#include "byte_buffer.h"
#include "out_of_memory.h"

// LZ4_MAX_INPUT_SIZE comes from liblz4 itself (as a macro, so it cannot be
// redeclared here): the largest input liblz4 compresses and the largest
// decompressed size the adapter accepts.
static_assert(LZ4_MAX_INPUT_SIZE == 0x7E000000);

namespace wexo {

struct CompressMode {
    enum class Kind { Default, HighCompression };
    Kind kind = Kind::Default;
    std::int32_t level = 0;  // HighCompression only

    static CompressMode fast() noexcept { return {Kind::Default, 0}; }
    static CompressMode high_compression(std::int32_t level) noexcept { return {Kind::HighCompression, level}; }
};

enum class AdapterErrorKind { InvalidInput, InvalidData, Other };

struct AdapterError {
    AdapterErrorKind kind;
    const char* text;  // one of the fixed texts below; static storage
    bool operator==(const AdapterError& o) const noexcept;
};

// A buffer that could not be allocated is an OutOfMemory, never an AdapterError.
template <class T>
using AdapterResult = std::variant<T, AdapterError, OutOfMemory>;

namespace lz4_text {
inline constexpr const char* kInputTooLong = "Compression input too long.";
inline constexpr const char* kCompressionFailed = "Compression failed";
inline constexpr const char* kNegativeSize = "Size parameter must not be negative.";
inline constexpr const char* kSizeTooBig = "Given size parameter is too big";
inline constexpr const char* kOutputTooSmall = "buffer isn't large enough to hold decompressed data";
inline constexpr const char* kDecompressionFailed = "Decompression failed. Input invalid or too long?";
}  // namespace lz4_text

namespace Lz4Adapter {

// LZ4_compressBound of a length given as any size: 0 when liblz4 would refuse it.
std::int32_t compress_bound(std::size_t length) noexcept;

// The size checks of decompress and decompress_into, in their order.
const AdapterError* check_decompressed_size(std::int32_t size) noexcept;

AdapterResult<ByteBuffer> compress(std::span<const std::uint8_t> input, CompressMode mode) noexcept;
std::variant<std::size_t, AdapterError> compress_into(std::span<const std::uint8_t> input, CompressMode mode,
                                                      std::span<std::uint8_t> output) noexcept;
AdapterResult<ByteBuffer> decompress(std::span<const std::uint8_t> block, std::int32_t size) noexcept;
std::variant<std::size_t, AdapterError> decompress_into(std::span<const std::uint8_t> block, std::int32_t size,
                                                        std::span<std::uint8_t> output) noexcept;

// Whether this liblz4 decodes a block in pieces (decompress_piece): 1.9.4 and
// later. Older ones decode every block whole.
inline constexpr bool kDecodesInPieces = LZ4_VERSION_NUMBER >= 10904;

// One piece of a block whose output follows `prefix` bytes of the same
// content already in memory right before `output` (at most 64 KiB are read):
// the sequences from the start of `rest` (the block from a sequence boundary to
// its end) that make exactly output.size() bytes. A piece that makes fewer, or
// that liblz4 refuses, is a failure.
const AdapterError* decompress_piece(std::span<const std::uint8_t> rest, std::span<std::uint8_t> output,
                                     std::size_t prefix) noexcept;
// The last piece: everything from the start of `rest` to the block's end, into
// at most output.size() bytes after `prefix` bytes of the content; the bytes it made.
std::variant<std::size_t, AdapterError> decompress_rest(std::span<const std::uint8_t> rest,
                                                        std::span<std::uint8_t> output, std::size_t prefix) noexcept;

}  // namespace Lz4Adapter

}  // namespace wexo
