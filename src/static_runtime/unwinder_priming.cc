#include "unwinder_priming.h"

#include <atomic>

namespace wexo::runtime {

namespace {

struct Primer {};

std::atomic<bool> primed{false};

// Out of line, so that the throw cannot be folded into the catch.
[[gnu::noinline]] void throw_primer() { throw Primer{}; }

}  // namespace

void prime_unwinder() noexcept {
    if (primed.load(std::memory_order_acquire) || primed.exchange(true, std::memory_order_acq_rel)) return;
    try {
        throw_primer();
    } catch (const Primer&) {
    }
}

}  // namespace wexo::runtime
