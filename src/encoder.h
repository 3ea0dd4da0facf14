// Wraps raw content into a container of the requested compression type, as plain
// steps: none of them allocates the result, calls back or needs anything of its
// caller but the bytes it is given. A caller runs them in this order:
//
//   COMP_NONE: stored_size, the result made, write_stored
//   LZ4 types: a BlockEncoder (which refuses unknown types and inputs liblz4
//     refuses), then either compress_to_scratch, the result made of the size it
//     gives, copy_from_scratch; or the result made with room for the worst
//     case, compress_into, and the result shortened to the size it gives
//
// encode() below is that sequence into an owned buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "byte_buffer.h"
#include "codec_error.h"
#include "lz4_adapter.h"
#include "scratch_pool.h"

namespace wexo {

// The size of the COMP_NONE container of `input`, or the refusal of content its
// footer cannot describe.
std::variant<std::size_t, ContentTooLarge> stored_size(std::span<const std::uint8_t> input) noexcept;

// The COMP_NONE container written into `out` (exactly stored_size bytes): the
// content copied and checksummed in one pass, then the footer.
void write_stored(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) noexcept;

// One LZ4 block and its footer. Blocks with large room for the worst case are
// compressed into scratch space kept between calls and copied out with their CRC
// into a result of their exact size; smaller ones straight into the result.
class BlockEncoder {
public:
    BlockEncoder(std::span<const std::uint8_t> input, std::uint32_t comp_type);
    BlockEncoder(const BlockEncoder&) = delete;
    BlockEncoder& operator=(const BlockEncoder&) = delete;

    // An unknown type, or an input liblz4 refuses; nothing else may be called then.
    const std::optional<CodecError>& refusal() const noexcept { return refusal_; }

    // The block's room for the worst case: the measure of the compression work.
    std::size_t room() const noexcept { return room_; }
    bool uses_scratch() const noexcept { return scratch_.has_value(); }

    // With scratch space: compresses into it; the container's size.
    std::variant<std::size_t, CodecError> compress_to_scratch();
    // Then the block copied into `out` (exactly that size) with its CRC, and the footer.
    void copy_from_scratch(std::span<std::uint8_t> out) noexcept;

    // Without: the size of the result to make for compress_into.
    std::size_t in_place_size() const noexcept;
    // Compresses into `out` (in_place_size() bytes) and writes the
    // footer after the block; the container's size, which the caller keeps.
    std::variant<std::size_t, CodecError> compress_into(std::span<std::uint8_t> out);

private:
    std::span<const std::uint8_t> input_;
    std::uint32_t comp_type_;
    CompressMode mode_;
    std::optional<CodecError> refusal_;
    std::size_t room_ = 0;
    std::size_t block_size_ = 0;
    std::optional<ScratchLease> scratch_;
};

// The whole sequence into an owned buffer.
std::variant<ByteBuffer, CodecFailure> encode(std::span<const std::uint8_t> input, std::uint32_t comp_type);

}  // namespace wexo
