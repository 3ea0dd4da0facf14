// CRC-32 by carry-less-multiply folding over 256-bit registers (VPCLMULQDQ, AVX2),
// for processors that have them without AVX-512.
#include "crc32_kernels.h"
#include "crc32_x86_fold.h"

namespace wexo::crc32_detail {

std::uint32_t update_x86_vpclmul256(std::uint32_t crc, const std::uint8_t* data, std::size_t length) noexcept {
    return fold_update<256, false>(crc, data, length, Sink<false>{});
}

std::uint32_t copy_x86_vpclmul256(std::uint32_t crc, std::uint8_t* dst, const std::uint8_t* src,
                                  std::size_t length) noexcept {
    return fold_copy<256>(crc, dst, src, length);
}

}  // namespace wexo::crc32_detail
