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

}  // namespace

void populate_for_writing(std::uint8_t* data, std::size_t size) noexcept {
    if (size < kPopulateFrom || !kernel_populates.load(std::memory_order_relaxed)) return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end <= begin) return;
    const int saved_errno = errno;
    // Recycled storage: when its first page is present, most likely all are.
    unsigned char first_page = 0;
    const bool recycled = mincore(reinterpret_cast<void*>(begin), page, &first_page) == 0 && (first_page & 1) != 0;
    // A refusal for want of memory (ENOMEM) or a signal (EINTR) leaves the rest
    // of the pages to the writes, which meet the same condition as they would have.
    if (!recycled && madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) != 0 &&
        errno == EINVAL) {
        kernel_populates.store(false, std::memory_order_relaxed);
    }
    errno = saved_errno;
}

}  // namespace wexo
