#include "mapping_fault_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace wexo {

namespace {

// One watched range. `end` is 0 while the slot is free; a slot is claimed by
// the compare-and-swap on `claimed`, and its range published after.
struct Slot {
    std::atomic<bool> claimed{false};
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> faulted{false};
};

Slot slots[kMappingFaultSlots];
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler may only use lock-free atomics");

// The action that was in place before ours, for faults that are not ours.
struct sigaction previous_action;
std::mutex install_mutex;

void forward(int signal, siginfo_t* info, void* context) noexcept {
    const struct sigaction& previous = previous_action;
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) {
            previous.sa_sigaction(signal, info, context);
            return;
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // No handler before ours (or one that ignores a fault, which cannot be
    // ignored): the default action, which ends the process once the faulting
    // instruction runs again.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
}

void on_bus_error(int signal, siginfo_t* info, void* context) noexcept {
    const int saved_errno = errno;
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : slots) {
        const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
        if (end == 0 || address >= end || address < slot.begin.load(std::memory_order_relaxed)) continue;
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        void* const at = reinterpret_cast<void*>(address & ~(page - 1));
        // Zeros where the file's page was, writable so that a write retried
        // there succeeds too; the mapping is the scope owner's to unmap.
        if (mmap(at, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
            break;  // not recoverable: the fault goes on as if unwatched
        }
        slot.faulted.store(true, std::memory_order_relaxed);
        errno = saved_errno;
        return;
    }
    errno = saved_errno;
    forward(signal, info, context);
}

// Ours is the installed action, or it is installed now, chained to whatever
// is there. False when sigaction refuses.
bool ensure_installed() noexcept {
    struct sigaction current {};
    if (sigaction(SIGBUS, nullptr, &current) != 0) return false;
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_bus_error) return true;
    const std::lock_guard<std::mutex> lock(install_mutex);
    if (sigaction(SIGBUS, nullptr, &current) != 0) return false;
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_bus_error) return true;
    struct sigaction ours {};
    ours.sa_sigaction = on_bus_error;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&ours.sa_mask);
    // The previous action is recorded before ours can run.
    previous_action = current;
    return sigaction(SIGBUS, &ours, nullptr) == 0;
}

}  // namespace

MappingFaultScope::MappingFaultScope(const void* data, std::size_t size) noexcept {
    if (!ensure_installed()) return;
    for (std::size_t i = 0; i < kMappingFaultSlots; ++i) {
        bool expected = false;
        if (!slots[i].claimed.compare_exchange_strong(expected, true, std::memory_order_acquire)) continue;
        const auto begin = reinterpret_cast<std::uintptr_t>(data);
        slots[i].faulted.store(false, std::memory_order_relaxed);
        slots[i].begin.store(begin, std::memory_order_relaxed);
        slots[i].end.store(begin + (size == 0 ? 1 : size), std::memory_order_release);
        slot_ = static_cast<int>(i);
        return;
    }
}

MappingFaultScope::~MappingFaultScope() {
    if (slot_ < 0) return;
    Slot& slot = slots[slot_];
    slot.end.store(0, std::memory_order_release);
    slot.claimed.store(false, std::memory_order_release);
}

bool MappingFaultScope::faulted() const noexcept {
    return slot_ >= 0 && slots[slot_].faulted.load(std::memory_order_relaxed);
}

}  // namespace wexo
