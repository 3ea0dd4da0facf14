// Sleeping on a 4-byte word until another thread changes it, with the kernel's
// futex directly. The C++ runtime's atomic wait and notify would do the same,
// but on their way they seed a shared table with random bits from the kernel
// (getrandom, which kernels before 3.17 lack) and bring in code that the
// wheels' oldest glibc does not have. The module only ever waits for a
// once-only initialisation to end, so the plain futex is all it needs.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace wexo::runtime {

static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && std::atomic<std::uint32_t>::is_always_lock_free);

// Returns when `word` may no longer hold `expected` (spurious returns allowed:
// callers look at the word again).
inline void futex_wait(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

inline void futex_wake_all(std::atomic<std::uint32_t>& word) noexcept {
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace wexo::runtime
