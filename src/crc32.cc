// Picks the CRC-32 kernels once per process; hashers and copies call them directly.
#include "crc32.h"

#include <atomic>

#include "crc32_cpu_features.h"
#include "crc32_kernels.h"

namespace wexo {
namespace {

using crc32_detail::CrcCopyFunction;

// What one path offers: a plain update and a copy that checksums on the way.
struct CrcKernels {
    CrcPath path;
    CrcUpdateFunction update;
    CrcCopyFunction copy;
};

constexpr CrcKernels kTableKernels{CrcPath::Table, &update_table, &copy_table};
#if defined(WEXO_CRC32_X86_KERNELS)
constexpr CrcKernels kX86ClmulKernels{CrcPath::Hardware, &crc32_detail::update_x86_clmul,
                                      &crc32_detail::copy_x86_clmul};
constexpr CrcKernels kX86Vpclmul256Kernels{CrcPath::Hardware, &crc32_detail::update_x86_vpclmul256,
                                           &crc32_detail::copy_x86_vpclmul256};
constexpr CrcKernels kX86VpclmulKernels{CrcPath::Hardware, &crc32_detail::update_x86_vpclmul,
                                        &crc32_detail::copy_x86_vpclmul};
#elif defined(WEXO_CRC32_ARM64_KERNEL)
constexpr CrcKernels kArm64Kernels{CrcPath::Hardware, &crc32_detail::update_arm64_crc,
                                   &crc32_detail::copy_arm64_crc};
#endif

const CrcKernels& detect_fastest_kernels() noexcept {
    [[maybe_unused]] const crc32_detail::CrcCpuFeatures features = crc32_detail::detect_crc_cpu_features();
#if defined(WEXO_CRC32_X86_KERNELS)
    if (features.x86_clmul && features.x86_vpclmul512) return kX86VpclmulKernels;
    if (features.x86_clmul && features.x86_vpclmul256) return kX86Vpclmul256Kernels;
    if (features.x86_clmul) return kX86ClmulKernels;
#elif defined(WEXO_CRC32_ARM64_KERNEL)
    if (features.arm64_crc32) return kArm64Kernels;
#endif
    return kTableKernels;
}

// The capability cache: null while unknown, then the kernels of the fastest path.
// Every thread that finds it unknown computes the same answer and the sets are
// constants, so a relaxed load and store of the one word is all the ordering it needs.
constinit std::atomic<const CrcKernels*> fastest_kernels_cache{nullptr};

const CrcKernels& fastest_kernels() noexcept {
    const CrcKernels* kernels = fastest_kernels_cache.load(std::memory_order_relaxed);
    if (kernels == nullptr) {
        kernels = &detect_fastest_kernels();
        fastest_kernels_cache.store(kernels, std::memory_order_relaxed);
    }
    return *kernels;
}

}  // namespace

// The fastest path this processor offers is the hardware one where it has one.
Crc32Hasher::Crc32Hasher() noexcept : Crc32Hasher(CrcPath::Hardware) {}

// Where a caller asks for the hardware path on a processor without one, the
// table answers, never an illegal instruction, and path() says so.
Crc32Hasher::Crc32Hasher(CrcPath path) noexcept {
    const CrcKernels& kernels = path == CrcPath::Hardware ? fastest_kernels() : kTableKernels;
    update_ = kernels.update;
    path_ = kernels.path;
}

bool has_crc32_instructions() noexcept { return fastest_kernels().path == CrcPath::Hardware; }

std::uint32_t update_fastest(std::uint32_t crc, const std::uint8_t* data, std::size_t length) noexcept {
    return fastest_kernels().update(crc, data, length);
}

std::uint32_t crc32_copy(std::uint32_t crc, std::uint8_t* dst, const std::uint8_t* src, std::size_t length) noexcept {
    return fastest_kernels().copy(crc, dst, src, length);
}

}  // namespace wexo
