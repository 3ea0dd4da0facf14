// The instruction-set-specific CRC-32 kernels. Each instruction set has its own
// file, the only one compiled with it, and its kernels may be called only after
// the matching feature in crc32_cpu_features.h was found. Same contracts as
// update_table and crc32_copy: the CRC goes in and comes out in final form, and
// a copy kernel's source and destination do not overlap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wexo::crc32_detail {

using CrcCopyFunction = std::uint32_t (*)(std::uint32_t crc, std::uint8_t* dst, const std::uint8_t* src,
                                          std::size_t length) noexcept;

#if defined(WEXO_CRC32_X86_KERNELS)
// Carry-less-multiply folding, 128-bit lanes (PCLMULQDQ, SSE4.1).
std::uint32_t update_x86_clmul(std::uint32_t crc, const std::uint8_t* data, std::size_t length) noexcept;
std::uint32_t copy_x86_clmul(std::uint32_t crc, std::uint8_t* dst, const std::uint8_t* src,
                             std::size_t length) noexcept;
// The same folding over 256-bit registers (VPCLMULQDQ, AVX2).
std::uint32_t update_x86_vpclmul256(std::uint32_t crc, const std::uint8_t* data, std::size_t length) noexcept;
std::uint32_t copy_x86_vpclmul256(std::uint32_t crc, std::uint8_t* dst, const std::uint8_t* src,
                                  std::size_t length) noexcept;
// The same folding over 512-bit registers (VPCLMULQDQ, AVX-512).
std::uint32_t update_x86_vpclmul(std::uint32_t crc, const std::uint8_t* data, std::size_t length) noexcept;
std::uint32_t copy_x86_vpclmul(std::uint32_t crc, std::uint8_t* dst, const std::uint8_t* src,
                               std::size_t length) noexcept;
// From this many bytes on, the copy kernels store to a destination aligned to
// 64 bytes: a result's storage starts wherever the allocator put it, and a
// 64-byte store that straddles two lines costs two. Below it the head's own
// reduction costs more than the straddling stores (figures in docs/benchmarks.md).
inline constexpr std::size_t kX86AlignedStoresFrom = std::size_t{16} << 10;
// From this many bytes on, the copy kernels bypass the caches with their
// stores: the result will not stay in them for long, and each normal store
// would first read its line in. Where normal stores stop winning was measured
// against glibc's memcpy (figures in docs/benchmarks.md).
inline constexpr std::size_t kX86StreamingThreshold = std::size_t{8} << 20;
#endif

#if defined(WEXO_CRC32_ARM64_KERNEL)
// The Armv8 CRC32B/CRC32X instructions.
std::uint32_t update_arm64_crc(std::uint32_t crc, const std::uint8_t* data, std::size_t length) noexcept;
std::uint32_t copy_arm64_crc(std::uint32_t crc, std::uint8_t* dst, const std::uint8_t* src,
                             std::size_t length) noexcept;
#endif

}  // namespace wexo::crc32_detail
