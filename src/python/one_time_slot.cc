#include "one_time_slot.h"

namespace wexo::python {

PyObject* OneTimeSlot::get_slow() {
    PyThreadState* thread = PyEval_SaveThread();
    for (;;) {
        std::uint8_t state = state_.load(std::memory_order_acquire);
        if (state == Ready) {
            PyEval_RestoreThread(thread);
            return value_;
        }
        if (state == Filling) {
            // Sleeps until the filling thread stores Ready or Empty and wakes us.
            state_.wait(Filling, std::memory_order_acquire);
            continue;
        }
        if (!state_.compare_exchange_strong(state, Filling, std::memory_order_acquire)) continue;

        PyEval_RestoreThread(thread);
        try {
            value_ = creator_();
        } catch (...) {
            state_.store(Empty, std::memory_order_release);
            state_.notify_all();
            throw;
        }
        state_.store(Ready, std::memory_order_release);
        state_.notify_all();
        return value_;
    }
}

}  // namespace wexo::python
