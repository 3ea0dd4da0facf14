#include "one_time_slot.h"

#include "futex_word.h"
#include "process_generation.h"

namespace wexo::python {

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
    PyThreadState* thread = PyEval_SaveThread();
    const std::uint32_t filling = filling_by_this_process();
    for (;;) {
        std::uint32_t state = state_.load(std::memory_order_acquire);
        if (state == kReady) {
            PyEval_RestoreThread(thread);
            return value_;
        }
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
        if (!state_.compare_exchange_strong(state, filling, std::memory_order_acquire)) continue;

        PyEval_RestoreThread(thread);
        try {
            value_ = creator_();
        } catch (...) {
            finish_filling(kEmpty);
            throw;
        }
        finish_filling(kReady);
        return value_;
    }
}

void OneTimeSlot::finish_filling(std::uint32_t state) noexcept {
    state_.store(state);
    // Most slots are filled with nobody waiting: no system call then.
    if (waiters_.load() != 0) futex_wake_all(state_);
}

}  // namespace wexo::python
