// The package's native module's buffer calls from start to end: the codec's
// steps in the order the container rules fix, the long ones detached
// (interpreter_release.h). The caller holds both buffers' exports for the
// whole call, so that neither moves while detached steps use it.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "errors.h"

namespace wexo::python {

// The content of the container in `input` written into `out`, which must be
// exactly its size and share no byte with `input`. Every refusal made before
// the block is decoded leaves `out` untouched.
Outcome<std::monostate> decode_into_buffer(std::span<const std::uint8_t> input, std::span<std::uint8_t> out);

}  // namespace wexo::python
