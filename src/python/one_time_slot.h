// A process-wide holder of one interpreter object, made at most once and never
// released. Shared by every module object and every interpreter in the process.
//
// A naive function-local static that calls into Python can deadlock: thread A
// holds the interpreter lock and waits for the static, while thread B, which is
// initialising it, needs the lock to go on. So a thread gives up the interpreter
// lock before it competes for an empty slot or waits on one being filled, and
// takes it back only to run the creator or to return.
#pragma once

#include <Python.h>

#include "attachment_check.h"

#include <atomic>
#include <cstdint>

namespace wexo::python {

class OneTimeSlot {
public:
    // Makes the object with the interpreter lock held: returns a new reference,
    // or throws (InternalFault, or std::bad_alloc when memory ran out), which
    // leaves the slot empty for a later attempt.
    using Creator = PyObject* (*)();

    constexpr explicit OneTimeSlot(Creator creator) noexcept : creator_(creator) {}
    OneTimeSlot(const OneTimeSlot&) = delete;
    OneTimeSlot& operator=(const OneTimeSlot&) = delete;

    // The object, borrowed; made first if need be. Called and returns with the
    // interpreter lock held.
    PyObject* get() {
        assert_attached();
        if (state_.load(std::memory_order_acquire) == kReady) return value_;
        return get_slow();
    }

private:
    // The state word is Empty, Ready, or "being filled in process P" (P a
    // number that every fork's child moves on, not the kernel's process id),
    // so that a child forked while another thread was filling the slot sees a
    // filler that is not in its own process (and never will finish) and claims
    // the slot afresh. Threads sleep on the word with the futex (static_runtime/futex_word.h),
    // which needs 4 bytes.
    static constexpr std::uint32_t kEmpty = 0;
    static constexpr std::uint32_t kReady = 1;

    PyObject* get_slow();
    // Detached: waits while another thread of this process fills the slot. True
    // when the slot is this thread's to fill, false when it is ready.
    bool wait_or_claim() noexcept;
    // Stores Ready or Empty and wakes the threads waiting for the filler.
    void finish_filling(std::uint32_t state) noexcept;

    Creator creator_;
    std::atomic<std::uint32_t> state_{kEmpty};
    std::atomic<std::uint32_t> waiters_{0};  // threads asleep on state_
    PyObject* value_ = nullptr;  // written once, before state_ becomes Ready
};

}  // namespace wexo::python
