// Picks the CRC-32 path once per process and feeds hashers through it.
#include "crc32.h"

#include <atomic>

#include "crc32_cpu_features.h"
#include "crc32_kernels.h"

namespace wexo {
namespace {

// The capability cache: 0 while unknown, otherwise kKnown plus one bit per usable
// kernel. Every thread that finds it unknown computes the same answer, so a
// relaxed load and store of the one word is all the ordering it needs.
constexpr std::uint32_t kKnown = 1u << 0;
constexpr std::uint32_t kCrcInstructions = 1u << 1;  // update_hardware has a kernel here
constexpr std::uint32_t kWideFold = 1u << 2;         // x86-64: the 512-bit folding kernel
std::atomic<std::uint32_t> capability_cache{0};

std::uint32_t detect_capabilities() noexcept {
    const crc32_detail::CrcCpuFeatures features = crc32_detail::detect_crc_cpu_features();
    std::uint32_t word = kKnown;
#if defined(WEXO_CRC32_X86_KERNELS)
    if (features.x86_clmul) {
        word |= kCrcInstructions;
    }
    if (features.x86_clmul && features.x86_vpclmul512) {
        word |= kWideFold;
    }
#elif defined(WEXO_CRC32_ARM64_KERNEL)
    if (features.arm64_crc32) {
        word |= kCrcInstructions;
    }
#else
    (void)features;
#endif
    return word;
}

std::uint32_t capabilities() noexcept {
    std::uint32_t word = capability_cache.load(std::memory_order_relaxed);
    if (word == 0) {
        word = detect_capabilities();
        capability_cache.store(word, std::memory_order_relaxed);
    }
    return word;
}

}  // namespace

Crc32Hasher::Crc32Hasher() noexcept
    : path_(has_crc32_instructions() ? CrcPath::Hardware : CrcPath::Table) {}

void Crc32Hasher::update(std::span<const std::uint8_t> bytes) noexcept {
    byte_count_ += bytes.size();
    crc_ = path_ == CrcPath::Hardware ? update_hardware(crc_, bytes.data(), bytes.size())
                                      : update_table(crc_, bytes.data(), bytes.size());
}

bool has_crc32_instructions() noexcept { return (capabilities() & kCrcInstructions) != 0; }

std::uint32_t update_hardware(std::uint32_t crc, const std::uint8_t* data, std::size_t length) noexcept {
    // Checked again here so that a caller who skipped has_crc32_instructions
    // still gets the right value instead of an illegal instruction.
    [[maybe_unused]] const std::uint32_t word = capabilities();
#if defined(WEXO_CRC32_X86_KERNELS)
    if (word & kWideFold) {
        return crc32_detail::update_x86_vpclmul(crc, data, length);
    }
    if (word & kCrcInstructions) {
        return crc32_detail::update_x86_clmul(crc, data, length);
    }
#elif defined(WEXO_CRC32_ARM64_KERNEL)
    if (word & kCrcInstructions) {
        return crc32_detail::update_arm64_crc(crc, data, length);
    }
#endif
    return update_table(crc, data, length);
}

}  // namespace wexo
