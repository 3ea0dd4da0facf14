// Decoding into storage that the caller owns and sized itself, as plain steps:
// nothing is written to that storage until every check that can be made
// without decoding has passed, so a refused container leaves it as it was.
// A caller runs them in this order:
//
//   read_container        length, magic, payload size
//   check_crc             the CRC over the payload as stored
//   plan_content          the type, then the size the footer claims; a claim
//                         that no block can meet is shown by decode_capped
//   check_output          the caller's storage: its size, then any overlap
//                         with the input
//   write_content         the content written into the caller's storage
//
// decode_into() below is that sequence in one call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "codec_error.h"
#include "decoder.h"

namespace wexo {

// Storage of another size than the content's.
struct OutputSizeMismatch {
    std::size_t content_size;
    std::size_t output_size;
    bool operator==(const OutputSizeMismatch&) const = default;
    std::string message() const;
};

// Storage that shares bytes with the input.
struct OutputOverlapsInput {
    bool operator==(const OutputOverlapsInput&) const = default;
    std::string message() const;
};

using OutputRefusal = std::variant<OutputSizeMismatch, OutputOverlapsInput>;

// How the content is made once the checks have passed.
struct ContentPlan {
    enum class Kind {
        Copy,    // `content` is the content, as stored or as the literals of a block
        Block,   // the payload is an LZ4 block to decompress
        Capped,  // a claim no block can meet: decode_capped(container, cap) tells what it yields
    };
    Kind kind = Kind::Block;
    std::size_t size = 0;                  // Copy and Block: the content's size
    std::span<const std::uint8_t> content; // Copy
    std::uint64_t cap = 0;                 // Capped
};

// After check_crc: the type and the claimed size, without decoding.
std::variant<ContentPlan, CodecError> plan_content(const Container& container);

// The caller's storage against the plan's size, then against the input.
std::optional<OutputRefusal> check_output(std::size_t content_size, std::span<const std::uint8_t> input,
                                          std::span<std::uint8_t> out) noexcept;

// Copy or Block into `out`, which check_output accepted. A block for storage
// of up to 4 MiB is decoded in scratch space and copied into `out` once it is
// known good. A larger one is walked first: one that would not yield exactly
// `out`'s size is decoded aside, and `out` stays untouched; one whose walk is
// sound but that liblz4 refuses (an offset reaching before the content, a
// match too close to its end) can only have been made to do so, and may leave
// part of its output in `out`.
CodecStatus write_content(const Container& container, const ContentPlan& plan, std::span<std::uint8_t> out);

using DecodeIntoFailure = std::variant<CodecFailure, OutputRefusal>;

// The whole sequence; nothing on success.
std::optional<DecodeIntoFailure> decode_into(std::span<const std::uint8_t> input, std::span<std::uint8_t> out);

}  // namespace wexo
