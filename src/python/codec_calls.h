// One codec call from start to end: the codec's steps in the order the
// container rules fix, the result made while attached, and the long steps run
// detached (interpreter_release.h). This is all the surface knows of the codec.
#pragma once

#include <cstdint>
#include <span>

#include "errors.h"
#include "py_ref.h"

namespace wexo::python {

// `input` is the content of a `bytes` object that the caller holds a reference
// to for the whole call, so that it stays put while detached steps read it.
Outcome<PyRef> decode_to_bytes(std::span<const std::uint8_t> input);
Outcome<PyRef> encode_to_bytes(std::span<const std::uint8_t> input, std::uint32_t comp_type);

}  // namespace wexo::python
