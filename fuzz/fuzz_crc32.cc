// Every CRC-32 path this processor offers against the table path (and the table
// path against zlib), over the fuzz input placed at any offset from an 8- and
// 64-byte boundary, continued from any earlier CRC and split anywhere. The bytes
// before the start are poisoned, so a path that reads outside its range is
// caught at either end.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "crc32.h"
#include "crc32_cpu_features.h"
#include "crc32_kernels.h"
#include "fuzz_support.h"

namespace {

using Update = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t) noexcept;

struct Path {
    const char* name;
    Update update;
    bool available;
};

// Each first use of a kernel the processor lacks would be an illegal instruction,
// not a finding; the list is made once.
std::span<const Path> available_paths() {
    using namespace wexo;
    [[maybe_unused]] const crc32_detail::CrcCpuFeatures features = crc32_detail::detect_crc_cpu_features();
    static const Path paths[] = {
        {"dispatched", &update_hardware, true},
#if defined(WEXO_CRC32_X86_KERNELS)
        {"x86_clmul", &crc32_detail::update_x86_clmul, features.x86_clmul},
        {"x86_vpclmul", &crc32_detail::update_x86_vpclmul, features.x86_clmul && features.x86_vpclmul512},
#endif
#if defined(WEXO_CRC32_ARM64_KERNEL)
        {"arm64_crc", &crc32_detail::update_arm64_crc, features.arm64_crc32},
#endif
    };
    return paths;
}

// The layout of an input: how it is placed and fed, then the bytes to hash.
constexpr std::size_t kHeaderSize = 7;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wexo;
    using namespace wexo::fuzz;
    if (size < kHeaderSize) return 0;
    const std::size_t offset = data[0] % 64;
    std::uint32_t prior;
    std::memcpy(&prior, data + 1, sizeof prior);
    const std::size_t length = size - kHeaderSize;
    const std::size_t split = length == 0 ? 0 : (std::size_t{data[5]} << 8 | data[6]) % (length + 1);

    // The bytes end exactly where the allocation ends; the ones in front of them
    // are poisoned.
    const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(offset + length);
    std::uint8_t* const bytes = storage.get() + offset;
    std::memcpy(bytes, data + kHeaderSize, length);
    ASAN_POISON_MEMORY_REGION(storage.get(), offset);
    const std::span<const std::uint8_t> all(bytes, length);

    const std::uint32_t expected = update_table(prior, bytes, length);
    FUZZ_CHECK(expected == zlib_crc(prior, all));
    FUZZ_CHECK(update_table(update_table(prior, bytes, split), bytes + split, length - split) == expected);

    for (const Path& path : available_paths()) {
        if (!path.available) continue;
        if (path.update(prior, bytes, length) != expected ||
            path.update(path.update(prior, bytes, split), bytes + split, length - split) != expected) {
            std::fprintf(stderr, "path %s disagrees with the table: offset %zu, length %zu, split %zu\n", path.name,
                         offset, length, split);
            std::abort();
        }
    }

    const auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(length);
    FUZZ_CHECK(crc32_copy(prior, copy.get(), bytes, length) == expected);
    FUZZ_CHECK(std::equal(bytes, bytes + length, copy.get()));

    // The hasher on its default path, fed in two updates.
    Crc32Hasher hasher;
    hasher.update(all.first(split));
    hasher.update(all.subspan(split));
    FUZZ_CHECK(hasher.value() == zlib_crc(0, all));
    FUZZ_CHECK(hasher.byte_count() == length);

    ASAN_UNPOISON_MEMORY_REGION(storage.get(), offset);
    return 0;
}
