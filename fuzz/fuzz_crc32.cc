// Every CRC-32 path this processor offers against the table path (and the table
// path against zlib), over the fuzz input placed at any offset from an 8- and
// 64-byte boundary, continued from any earlier CRC and split anywhere; and every
// copying path into a destination at any offset. The bytes before the source and
// the destination are poisoned and both end where their allocations end, so a
// path that reads or writes outside its range is caught at either end.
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

struct Path {
    const char* name;
    wexo::CrcUpdateFunction update;
    wexo::crc32_detail::CrcCopyFunction copy;
    bool available;
};

// Each first use of a kernel the processor lacks would be an illegal instruction,
// not a finding; the list is made once.
std::span<const Path> available_paths() {
    using namespace wexo;
    [[maybe_unused]] const crc32_detail::CrcCpuFeatures features = crc32_detail::detect_crc_cpu_features();
    static const Path paths[] = {
        {"table", &update_table, &copy_table, true},
        {"dispatched", &update_fastest, &crc32_copy, true},
#if defined(WEXO_CRC32_X86_KERNELS)
        {"x86_clmul", &crc32_detail::update_x86_clmul, &crc32_detail::copy_x86_clmul, features.x86_clmul},
        {"x86_vpclmul256", &crc32_detail::update_x86_vpclmul256, &crc32_detail::copy_x86_vpclmul256,
         features.x86_clmul && features.x86_vpclmul256},
        {"x86_vpclmul", &crc32_detail::update_x86_vpclmul, &crc32_detail::copy_x86_vpclmul,
         features.x86_clmul && features.x86_vpclmul512},
#endif
#if defined(WEXO_CRC32_ARM64_KERNEL)
        {"arm64_crc", &crc32_detail::update_arm64_crc, &crc32_detail::copy_arm64_crc, features.arm64_crc32},
#endif
    };
    return paths;
}

// The layout of an input: how it is placed and fed, then the bytes to hash.
constexpr std::size_t kHeaderSize = 8;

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
    const std::size_t dst_offset = data[7] % 64;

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

    const auto destination = std::make_unique_for_overwrite<std::uint8_t[]>(dst_offset + length);
    std::uint8_t* const copy = destination.get() + dst_offset;
    ASAN_POISON_MEMORY_REGION(destination.get(), dst_offset);
    for (const Path& path : available_paths()) {
        if (!path.available) continue;
        const bool update_agrees =
            path.update(prior, bytes, length) == expected &&
            path.update(path.update(prior, bytes, split), bytes + split, length - split) == expected;
        std::memset(copy, 0, length);
        const bool copy_agrees = path.copy(prior, copy, bytes, length) == expected &&
                                 std::equal(bytes, bytes + length, copy);
        std::memset(copy, 0, length);
        const bool split_copy_agrees =
            path.copy(path.copy(prior, copy, bytes, split), copy + split, bytes + split, length - split) == expected &&
            std::equal(bytes, bytes + length, copy);
        if (!update_agrees || !copy_agrees || !split_copy_agrees) {
            std::fprintf(stderr, "path %s disagrees with the table (update %d, copy %d, split copy %d): "
                         "offsets %zu/%zu, length %zu, split %zu\n", path.name, update_agrees, copy_agrees,
                         split_copy_agrees, offset, dst_offset, length, split);
            std::abort();
        }
    }
    ASAN_UNPOISON_MEMORY_REGION(destination.get(), dst_offset);

    // The hasher on its default path, fed in two updates.
    Crc32Hasher hasher;
    hasher.update(all.first(split));
    hasher.update(all.subspan(split));
    FUZZ_CHECK(hasher.value() == zlib_crc(0, all));
    FUZZ_CHECK(hasher.byte_count() == length);

    ASAN_UNPOISON_MEMORY_REGION(storage.get(), offset);
    return 0;
}
