#include "process_generation.h"

#include <pthread.h>

#include <atomic>

namespace wexo::runtime {

namespace {

std::atomic<std::uint32_t> generation{1};
// A plain flag, not a function-local static: a static's guard, copied by a
// fork in the middle of its initialisation, would leave the child waiting.
std::atomic<bool> following{false};

void enter_child_process() noexcept { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint32_t process_generation() noexcept { return generation.load(std::memory_order_relaxed); }

void follow_forks() noexcept {
    if (following.load(std::memory_order_acquire)) return;
    if (!following.exchange(true, std::memory_order_acq_rel)) pthread_atfork(nullptr, nullptr, enter_child_process);
}

}  // namespace wexo::runtime
