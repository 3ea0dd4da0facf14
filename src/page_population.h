// Asks the kernel for every page of a new result, in a few requests, before the
// codec writes it. A page of fresh memory otherwise arrives through a fault on
// its first write, one exception and one return per page, which on a virtual
// machine is most of the cost of a large copy: the requests halve a large decode
// into new memory there (figures in docs/benchmarks.md, "A large result's new
// pages").
#pragma once

#include <cstddef>
#include <cstdint>

namespace wexo {

// The requests pay off only on fresh pages, and allocators often hand back
// storage whose pages are still present, over which a request costs nearly half
// of a copy in cache; so one system call first asks whether the first whole page
// is present, and that question is small beside a copy only from a few MiB on.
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
