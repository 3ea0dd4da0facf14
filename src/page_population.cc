#include "page_population.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

// Linux 5.14's advice; older headers lack the name, older kernels refuse it with EINVAL.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace wexo {
namespace {

// Cleared once a kernel refuses the advice, so an old kernel pays one failed
// system call per process, not one per call.
std::atomic<bool> kernel_populates{true};

constexpr std::uintptr_t kPopulateStep = 64 << 10;

}  // namespace

void populate_large(std::uint8_t* data, std::size_t size) noexcept {
    if (!kernel_populates.load(std::memory_order_relaxed)) return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end <= begin) return;
    const int saved_errno = errno;
    // Recycled storage: when its first page is present, most likely all are.
    // (A system call that succeeds leaves errno as it was.)
    unsigned char first_page = 0;
    if (mincore(reinterpret_cast<void*>(begin), page, &first_page) == 0 && (first_page & 1) != 0) return;
    // The kernel holds the process's memory-map lock through a request and lets
    // new readers pass a waiting writer for a while, so another thread's mmap,
    // munmap or brk waits on long requests: 64 KiB ones keep that wait to a few
    // milliseconds, at a small cost in system calls.
    for (std::uintptr_t at = begin; at < end; at += kPopulateStep) {
        const std::size_t length = end - at < kPopulateStep ? end - at : kPopulateStep;
        if (madvise(reinterpret_cast<void*>(at), length, MADV_POPULATE_WRITE) != 0) {
            // An old kernel; or a refusal for want of memory (ENOMEM) or a signal
            // (EINTR), which leaves the rest of the pages to the writes: they meet
            // the same condition as they would have.
            if (errno == EINVAL) kernel_populates.store(false, std::memory_order_relaxed);
            break;
        }
    }
    errno = saved_errno;
}

}  // namespace wexo
