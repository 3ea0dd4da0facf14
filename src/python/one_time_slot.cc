#include "one_time_slot.h"

#include <unistd.h>

#include "futex_word.h"

namespace wexo::python {

namespace {

// Process ids are below 2^22 on Linux (PID_MAX_LIMIT), so "filled by this
// process" fits in the state word beside Empty (0) and Ready (1).
std::uint32_t filling_by_this_process() noexcept { return (static_cast<std::uint32_t>(getpid()) << 2) | 2; }

}  // namespace

PyObject* OneTimeSlot::get_slow() {
    PyThreadState* thread = PyEval_SaveThread();
    const std::uint32_t filling = filling_by_this_process();
    for (;;) {
        std::uint32_t state = state_.load(std::memory_order_acquire);
        if (state == kReady) {
            PyEval_RestoreThread(thread);
            return value_;
        }
        if (state == filling) {
            // Sleeps until the filling thread stores Ready or Empty and wakes us.
            futex_wait(state_, filling);
            continue;
        }
        // Empty, or left half-filled by a thread of the process we were forked
        // from: that thread does not exist here, so the claim is ours to take.
        if (!state_.compare_exchange_strong(state, filling, std::memory_order_acquire)) continue;

        PyEval_RestoreThread(thread);
        try {
            value_ = creator_();
        } catch (...) {
            state_.store(kEmpty, std::memory_order_release);
            futex_wake_all(state_);
            throw;
        }
        state_.store(kReady, std::memory_order_release);
        futex_wake_all(state_);
        return value_;
    }
}

}  // namespace wexo::python
