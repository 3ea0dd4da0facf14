// Asks the kernel for every page of a new result, in a few requests, before the
// codec writes it. A page of fresh memory otherwise arrives through a fault on
// its first write, one exception and one return per page; on a virtual machine
// that is most of the cost of a large copy (measured: a 256 MiB decode into new
// pages took 745-1040 ms page by page, 385-500 ms with the requests), and the
// other threads of the process saw longer stalls while those faults ran.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wexo {

// The request pays off only on fresh pages, and the allocator often hands back
// memory whose pages are still present (glibc recycles blocks under 32 MiB), so
// one system call first asks whether the first whole page is present: ~2 us on
// the development VM, 1.5 % of a 4 MiB copy in cache. A request over present
// pages would cost ~65 ns a page, nearly half of a copy in cache.
inline constexpr std::size_t kPopulateFrom = std::size_t{4} << 20;

// populate_for_writing makes the whole pages inside [data, data + size) present
// and writable when the first of them is not yet and the kernel can (Linux 5.14
// and later); otherwise, or below kPopulateFrom, it does nothing and the pages
// arrive as they are written. Only for storage the caller expects to write in
// full: the pages stay committed until it is freed. The contents are unchanged.
// The size test is inline, so that the many small calls pay one comparison.
void populate_large(std::uint8_t* data, std::size_t size) noexcept;

inline void populate_for_writing(std::uint8_t* data, std::size_t size) noexcept {
    if (size >= kPopulateFrom) populate_large(data, size);
}

}  // namespace wexo
