// Asks the kernel for every page of a new result in one request before the
// codec writes it. A page of fresh memory otherwise arrives through a fault on
// its first write, one exception and one return per page; on a virtual machine
// that is most of the cost of a large copy (measured: 256 MiB copied into new
// pages in 750-1050 ms page by page, 380-590 ms after one request), and while
// those faults run, other threads of the process stall for longer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wexo {

// Below this a copy's own faults cost less than the request.
inline constexpr std::size_t kPopulateFrom = 1 << 20;

// Makes the whole pages inside [data, data + size) present and writable, if the
// kernel can (Linux 5.14 and later); otherwise, or below kPopulateFrom, does
// nothing and the pages arrive as they are written. Only for storage the caller
// expects to write in full: the pages stay committed until it is freed. The
// contents are unchanged.
void populate_for_writing(std::uint8_t* data, std::size_t size) noexcept;

}  // namespace wexo
