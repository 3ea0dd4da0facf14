// Checks a complete container held in memory and recovers the original content.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "byte_buffer.h"
#include "codec_error.h"
#include "output_provider.h"

namespace wexo {

// Writes the original content through `output`; on failure nothing is left there.
[[nodiscard]] CodecStatus decode(std::span<const std::uint8_t> input, OutputProvider& output);

// The same into an owned buffer.
std::variant<ByteBuffer, CodecFailure> decode(std::span<const std::uint8_t> input);

}  // namespace wexo
