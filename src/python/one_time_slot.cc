#include "one_time_slot.h"

#include "interpreter_release.h"
#include "static_runtime/futex_word.h"
#include "static_runtime/process_generation.h"

namespace wexo::python {

using runtime::follow_forks;
using runtime::futex_wait;
using runtime::futex_wake_all;
using runtime::process_generation;

namespace {

// "Being filled by this process": beside Empty (0) and Ready (1). The
// generation moves on in every fork's child, so a slot that the parent was
// filling when it forked is seen in the child as nobody's.
std::uint32_t filling_by_this_process() noexcept { return (process_generation() << 2) | 2; }

}  // namespace

PyObject* OneTimeSlot::get_slow() {
    // Still attached: no fork can copy the process while the handler that
    // tells a child from its parent is being registered.
    follow_forks();
    // Waiting for another thread to fill the slot may take as long as its
    // creator runs, so it waits detached.
    if (!detached([this] { return wait_or_claim(); })) return value_;
    try {
        value_ = creator_();
    } catch (...) {
        finish_filling(kEmpty);
        throw;
    }
    finish_filling(kReady);
    return value_;
}

bool OneTimeSlot::wait_or_claim() noexcept {
    const std::uint32_t filling = filling_by_this_process();
    for (;;) {
        std::uint32_t state = state_.load(std::memory_order_acquire);
        if (state == kReady) return false;
        if (state == filling) {
            // Sleeps until the filling thread stores Ready or Empty and wakes
            // us. The count is raised before the word is looked at again, and
            // the filler reads the count after it stores, so either it wakes us
            // or we see its store.
            waiters_.fetch_add(1);
            futex_wait(state_, filling);
            waiters_.fetch_sub(1);
            continue;
        }
        // Empty, or left half-filled by a thread of the process we were forked
        // from: that thread does not exist here, so the claim is ours to take.
        if (state_.compare_exchange_strong(state, filling, std::memory_order_acquire)) return true;
    }
}

void OneTimeSlot::finish_filling(std::uint32_t state) noexcept {
    state_.store(state);
    // Most slots are filled with nobody waiting: no system call then.
    if (waiters_.load() != 0) futex_wake_all(state_);
}

}  // namespace wexo::python
