// Processor feature detection for the CRC-32 paths. Compiled without any
// instruction-set flags: it must run on every processor of the architecture.
#include "crc32_cpu_features.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace wexo::crc32_detail {
namespace {

// Owns one file descriptor for the life of a read.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

#if defined(__x86_64__)
// XCR0 bits that show the OS saves a state on context switch: SSE (1), AVX (2),
// the opmask registers (5), the upper halves of ZMM0-15 (6) and ZMM16-31 (7).
constexpr std::uint64_t kXcr0SseAvx = (1u << 1) | (1u << 2);
constexpr std::uint64_t kXcr0Avx512 = kXcr0SseAvx | (1u << 5) | (1u << 6) | (1u << 7);

// XGETBV without the xsave target flag, which this file must not carry.
std::uint64_t read_xcr0() noexcept {
    std::uint32_t eax = 0;
    std::uint32_t edx = 0;
    __asm__("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (std::uint64_t{edx} << 32) | eax;
}

CrcCpuFeatures detect_x86() noexcept {
    CrcCpuFeatures features;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return features;
    }
    const bool pclmul = (ecx & bit_PCLMUL) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    features.x86_clmul = pclmul && sse41;
    if (!features.x86_clmul || !osxsave) {
        return features;
    }
    // The AVX2 and AVX-512 bits only say what the processor has; XCR0 says
    // whether the OS saves the wide registers, without which they cannot be used.
    const std::uint64_t xcr0 = read_xcr0();
    if ((xcr0 & kXcr0SseAvx) != kXcr0SseAvx) {
        return features;
    }
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return features;
    }
    const bool vpclmul = (ecx & bit_VPCLMULQDQ) != 0;
    features.x86_vpclmul256 = vpclmul && (ebx & bit_AVX2) != 0;
    const bool avx512 = (ebx & bit_AVX512F) && (ebx & bit_AVX512BW) && (ebx & bit_AVX512VL);
    features.x86_vpclmul512 = vpclmul && avx512 && (xcr0 & kXcr0Avx512) == kXcr0Avx512;
    return features;
}
#endif

#if defined(__aarch64__) && defined(__linux__)
CrcCpuFeatures detect_arm64() noexcept {
    AuxvHwcaps caps;
    caps.hwcap = getauxval(AT_HWCAP);
    caps.hwcap2 = getauxval(AT_HWCAP2);
    // getauxval answers 0 both when an entry is missing and when the C library
    // could not read the vector; the kernel's own copy settles it.
    if (caps.hwcap == 0 && caps.hwcap2 == 0) {
        caps = read_auxv_hwcaps_file("/proc/self/auxv");
    }
    CrcCpuFeatures features;
    features.arm64_crc32 = (caps.hwcap & kArm64HwcapCrc32) != 0;
    return features;
}
#endif

}  // namespace

CrcCpuFeatures detect_crc_cpu_features() noexcept {
#if defined(__x86_64__)
    return detect_x86();
#elif defined(__aarch64__) && defined(__linux__)
    return detect_arm64();
#else
    return {};
#endif
}

AuxvHwcaps parse_auxv_hwcaps(std::span<const std::byte> auxv) noexcept {
    AuxvHwcaps caps;
    constexpr std::size_t kPairSize = 2 * sizeof(std::uint64_t);
    for (std::size_t at = 0; at + kPairSize <= auxv.size(); at += kPairSize) {
        std::uint64_t key = 0;
        std::uint64_t value = 0;
        std::memcpy(&key, auxv.data() + at, sizeof key);
        std::memcpy(&value, auxv.data() + at + sizeof key, sizeof value);
        if (key == 0) {
            break;
        }
        if (key == kAuxvHwcapKey) {
            caps.hwcap = value;
            caps.has_hwcap_entry = true;
        } else if (key == kAuxvHwcap2Key) {
            caps.hwcap2 = value;
        }
    }
    return caps;
}

AuxvHwcaps read_auxv_hwcaps_file(const char* path) noexcept {
    const FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return {};
    }
    // The vector holds a few dozen pairs; anything past this buffer would be
    // entries no kernel writes today and is left unread.
    std::array<std::byte, 4096> buffer;
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return {};
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    return parse_auxv_hwcaps(std::span<const std::byte>(buffer.data(), filled));
}

}  // namespace wexo::crc32_detail
