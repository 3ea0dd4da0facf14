// The one way the codec, the LZ4 adapter and the Python surface report that
// storage could not be had. It is not a fault of the input: the process is short
// of memory, and Python callers get MemoryError, which they can catch and go on.
#pragma once

#include <cstddef>

namespace wexo {

struct OutOfMemory {
    std::size_t requested = 0;  // the bytes asked for; 0 where the amount is not known
    bool operator==(const OutOfMemory&) const = default;
};

}  // namespace wexo
