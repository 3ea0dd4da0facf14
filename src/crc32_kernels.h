// The instruction-set-specific CRC-32 kernels. Each lives in its own file, the
// only one compiled with that instruction set, and may be called only after the
// matching feature in crc32_cpu_features.h was found. Same contract as
// update_table: the CRC goes in and comes out in final form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wexo::crc32_detail {

#if defined(WEXO_CRC32_X86_KERNELS)
// Carry-less-multiply folding, 128-bit lanes (PCLMULQDQ, SSE4.1).
std::uint32_t update_x86_clmul(std::uint32_t crc, const std::uint8_t* data, std::size_t length) noexcept;
// The same folding over 512-bit registers (VPCLMULQDQ, AVX-512).
std::uint32_t update_x86_vpclmul(std::uint32_t crc, const std::uint8_t* data, std::size_t length) noexcept;
#endif

#if defined(WEXO_CRC32_ARM64_KERNEL)
// The Armv8 CRC32B/CRC32X instructions.
std::uint32_t update_arm64_crc(std::uint32_t crc, const std::uint8_t* data, std::size_t length) noexcept;
#endif

}  // namespace wexo::crc32_detail
