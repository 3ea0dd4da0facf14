// Wraps raw content into a container of the requested compression type.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "byte_buffer.h"
#include "codec_error.h"
#include "output_provider.h"

namespace wexo {

// Writes the whole container (payload and footer) through `output`; on failure
// nothing is left there.
[[nodiscard]] CodecStatus encode(std::span<const std::uint8_t> input, std::uint32_t comp_type,
                                 OutputProvider& output);

// The same into an owned buffer.
std::variant<ByteBuffer, CodecFailure> encode(std::span<const std::uint8_t> input, std::uint32_t comp_type);

}  // namespace wexo
