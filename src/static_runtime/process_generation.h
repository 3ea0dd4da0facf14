// Which process this is, as far as the module's once-only states care: a
// number that every fork's child moves on. A state marked "being set up by
// process P" that a child inherits from a thread the child does not have is
// then seen as nobody's, and set up afresh, where waiting would never end. Kept
// in memory rather than asked of the kernel: no system call, and unlike a pid,
// never the same for a process and its descendant (the first child of a PID
// namespace's init, or a reused pid, would otherwise wait for itself).
#pragma once

#include <cstdint>

namespace wexo::runtime {

std::uint32_t process_generation() noexcept;

// Registers the fork handler that moves the number on. Called attached, before
// any state is marked: a Python fork needs the interpreter, so none can copy
// the process halfway through the registration, and the first call is
// complete before anything depends on it. Later calls cost one atomic load.
void follow_forks() noexcept;

}  // namespace wexo::runtime
