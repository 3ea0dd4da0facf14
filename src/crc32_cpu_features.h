// What the processor and the operating system let the CRC-32 paths use. Asked
// afresh on every call; the dispatcher caches the answer once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wexo::crc32_detail {

struct CrcCpuFeatures {
    bool x86_clmul = false;       // PCLMULQDQ with SSE4.1
    bool x86_vpclmul256 = false;  // VPCLMULQDQ with AVX2, YMM state saved by the OS
    bool x86_vpclmul512 = false;  // VPCLMULQDQ with AVX-512 F/BW/VL, ZMM state saved by the OS
    bool arm64_crc32 = false;     // CRC32B/H/W/X
};

CrcCpuFeatures detect_crc_cpu_features() noexcept;

// Linux auxiliary-vector words. A missing entry reads as 0, as getauxval reports it.
inline constexpr std::uint64_t kAuxvHwcapKey = 16;   // AT_HWCAP
inline constexpr std::uint64_t kAuxvHwcap2Key = 26;  // AT_HWCAP2
inline constexpr std::uint64_t kArm64HwcapCrc32 = std::uint64_t{1} << 7;

struct AuxvHwcaps {
    std::uint64_t hwcap = 0;
    std::uint64_t hwcap2 = 0;
    bool has_hwcap_entry = false;
};

// Reads the pairs of native 64-bit key and value up to the key-0 terminator or
// the end of the bytes; a trailing partial pair is ignored.
AuxvHwcaps parse_auxv_hwcaps(std::span<const std::byte> auxv) noexcept;
// The same from a file laid out like /proc/self/auxv; nothing is reported if it
// cannot be opened or read.
AuxvHwcaps read_auxv_hwcaps_file(const char* path) noexcept;

}  // namespace wexo::crc32_detail
