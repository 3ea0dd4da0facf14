// Checks a complete container held in memory and recovers the original content,
// as plain steps: none of them allocates the result, calls back or needs anything
// of its caller but the bytes it is given. A caller runs them in this order:
//
//   read_container        length, magic, payload size
//   route_of              which way the payload becomes the content
//   Copy and Sparse: the result is made first (its size is known and bounded by
//     the payload's), then copy_checked, or decode_sparse and, when it stopped
//     short, decode_rest_of_sparse; storage_refused when the result cannot be made
//   Checked: check_crc, then check_result (the type, then the result size), then
//     decode_capped for a claim no block can meet, or the result made and
//     decode_block
//
// decode() below is that sequence into an owned buffer.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "byte_buffer.h"
#include "codec_error.h"

namespace wexo {

// A container whose length, magic and payload size agree: its payload and what
// its footer claims of it.
struct Container {
    std::span<const std::uint8_t> payload;
    std::uint32_t original_size = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t comp_type = 0;
};

// The length, the magic and the payload size, checked in that order.
std::variant<Container, CodecError> read_container(std::span<const std::uint8_t> input);

struct DecodeRoute {
    enum class Kind {
        Copy,     // the content lies in the payload as it is (`content`)
        Sparse,   // an LZ4 block of long literal runs, about as large as its content
        Checked,  // everything else: the CRC decides before anything is made
    };
    Kind kind;
    std::size_t result_size = 0;              // Copy and Sparse: the size of the result to make
    std::span<const std::uint8_t> content;    // Copy
};

// Reads no more than a block's first bytes.
DecodeRoute route_of(const Container& container) noexcept;

// Copy and Sparse, when storage for `size` bytes was refused: a damaged container
// reports its damage (the CRC over the payload), a sound one the shortage.
CodecFailure storage_refused(const Container& container, std::size_t size);

// Copy: the content copied into `out` (exactly its size) and checksummed in one
// pass; a CRC that differs from the footer's is the error.
CodecStatus copy_checked(const Container& container, std::span<const std::uint8_t> content,
                         std::span<std::uint8_t> out);

// Sparse: the long literal runs decoded into `out` (exactly the claimed size)
// with the CRC of the block. True when the block is complete; false when the
// pass stopped in it and decode_rest_of_sparse must finish it.
std::variant<bool, CodecError> decode_sparse(const Container& container, std::span<std::uint8_t> out);
CodecStatus decode_rest_of_sparse(const Container& container, std::span<std::uint8_t> out);

// Checked: the CRC over the payload as stored.
CodecStatus check_crc(const Container& container);

// What check_result found: the result's size, or a claim no block of this size
// can meet, to be shown by decode_capped.
struct ResultSize {
    std::size_t size = 0;
    std::uint64_t cap = 0;  // non-zero: decode_capped(cap), and nothing is made
};

// Checked, after check_crc: the type, then the size the footer claims.
std::variant<ResultSize, CodecError> check_result(const Container& container);

// The block decoded into scratch space of `cap` bytes, to report what it really
// yields: a hostile footer costs memory in proportion to the input only. Always
// a failure.
CodecFailure decode_capped(const Container& container, std::uint64_t cap);

// The block decompressed into `out` (exactly the claimed size).
CodecStatus decode_block(const Container& container, std::span<std::uint8_t> out);

// The whole sequence into an owned buffer.
std::variant<ByteBuffer, CodecFailure> decode(std::span<const std::uint8_t> input);

}  // namespace wexo
