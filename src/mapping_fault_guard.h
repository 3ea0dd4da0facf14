// Turns a bus error on a file mapping into a flag that the code using the
// mapping checks when its work ends. A file can shrink while it is mapped (a
// writer truncates it, another process replaces it), and touching a page past
// its new end raises SIGBUS, which would end the process. While a
// MappingFaultScope is alive, a SIGBUS inside its range is answered by mapping
// a page of zeros over the faulting page, so that the interrupted work goes on
// to its end over zeros; the scope then reports that it faulted, and the
// caller reports the file as shortened instead of any result.
//
// One handler serves the process. It is installed on first need, and looked at
// again whenever a scope opens, so that one installed over it later (a fault
// handler that a debugger or Python's faulthandler set up) is chained behind it
// again. A fault outside every open scope goes to the handler that was there
// before, or, if there was none, ends the process as it would have. The
// handler is async-signal-safe: it reads a fixed table of atomics and makes one
// system call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace wexo {

class MappingFaultScope {
public:
    // Watches [data, data + size). `ok()` is false when no watch could be set
    // up (every slot of the table taken, or sigaction refused): the caller
    // must not touch the mapping then.
    MappingFaultScope(const void* data, std::size_t size) noexcept;
    ~MappingFaultScope();
    MappingFaultScope(const MappingFaultScope&) = delete;
    MappingFaultScope& operator=(const MappingFaultScope&) = delete;

    bool ok() const noexcept { return slot_ >= 0; }
    // Whether a page of the range faulted since the scope opened.
    bool faulted() const noexcept;

private:
    int slot_ = -1;
};

// How many scopes may be open at once in the process.
inline constexpr std::size_t kMappingFaultSlots = 256;

}  // namespace wexo
