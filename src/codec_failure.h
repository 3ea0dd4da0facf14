// Everything that can stop a Decoder or Encoder call short of its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "codec_error.h"

namespace wexo {

// Storage for a result or a scratch buffer could not be had. Not a CodecError:
// the input is fine, the process is short of memory (Python: MemoryError).
struct OutOfMemory {
    std::size_t requested;
    bool operator==(const OutOfMemory&) const = default;
};

// COMP_NONE content that the footer's 32-bit size fields cannot describe
// (Python: OverflowError).
struct ContentTooLarge {
    std::uint64_t size;
    std::uint64_t limit;  // the largest size accepted
    bool operator==(const ContentTooLarge&) const = default;
    std::string message() const;
};

using CodecFailure = std::variant<CodecError, OutOfMemory, ContentTooLarge>;

// The outcome of a call that writes through an OutputProvider: nothing on success.
using CodecStatus = std::optional<CodecFailure>;

}  // namespace wexo
