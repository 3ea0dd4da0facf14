#include "background_population.h"

#include <signal.h>

namespace wexo {

// pthread_create, pthread_join and pthread_sigmask moved into libc in glibc
// 2.32 and 2.34 under new symbol versions, which a module linked on a newer
// glibc would then need. The versions that every glibc since the wheels'
// floor (2.17) has are named instead: the same functions.
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver pthread_create, pthread_create@GLIBC_2.2.5");
__asm__(".symver pthread_join, pthread_join@GLIBC_2.2.5");
__asm__(".symver pthread_sigmask, pthread_sigmask@GLIBC_2.2.5");
#elif defined(__GLIBC__) && defined(__aarch64__)
__asm__(".symver pthread_create, pthread_create@GLIBC_2.17");
__asm__(".symver pthread_join, pthread_join@GLIBC_2.17");
__asm__(".symver pthread_sigmask, pthread_sigmask@GLIBC_2.17");
#endif

namespace {

// A request's size: small enough that a stop waits little, large enough that
// the requests are few.
constexpr std::size_t kStep = std::size_t{4} << 20;

}  // namespace

BackgroundPopulation::BackgroundPopulation(const FileMapping& target, std::size_t size) noexcept
    : target_(target), size_(size) {
    // The thread takes no signal: the interpreter's handlers belong to its
    // own threads, and every signal blocked here leaves them to those.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    started_ = pthread_create(&thread_, nullptr, &BackgroundPopulation::run, this) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

BackgroundPopulation::~BackgroundPopulation() {
    if (!started_) return;
    stop_.store(true, std::memory_order_relaxed);
    pthread_join(thread_, nullptr);
}

void* BackgroundPopulation::run(void* self) noexcept {
    auto* population = static_cast<BackgroundPopulation*>(self);
    for (std::size_t at = 0; at < population->size_; at += kStep) {
        if (population->stop_.load(std::memory_order_relaxed)) break;
        population->target_.populate_for_writing(at, at + kStep);
    }
    return nullptr;
}

}  // namespace wexo
