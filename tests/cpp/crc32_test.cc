// CRC-32: every update path against zlib and against each other, the hasher,
// crc32_copy, the folding constants and the processor-feature detection.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "crc32.h"
#include "crc32_cpu_features.h"
#include "crc32_fold_constants.h"
#include "crc32_kernels.h"

namespace wexo {
namespace {

using crc32_detail::CrcCpuFeatures;
using crc32_detail::detect_crc_cpu_features;

using UpdateFunction = CrcUpdateFunction;
using CopyFunction = crc32_detail::CrcCopyFunction;

// One path: its plain update and its copy, nullptr where this target does not build them.
struct PathCase {
    const char* name;
    UpdateFunction update;
    CopyFunction copy;
    bool (*available)(const CrcCpuFeatures&);
};

const PathCase kPaths[] = {
    {"table", &update_table, &copy_table, [](const CrcCpuFeatures&) { return true; }},
    // The dispatched path falls back to the table where there is nothing better.
    {"dispatched", &update_fastest, &crc32_copy, [](const CrcCpuFeatures&) { return true; }},
#if defined(WEXO_CRC32_X86_KERNELS)
    {"x86_clmul", &crc32_detail::update_x86_clmul, &crc32_detail::copy_x86_clmul,
     [](const CrcCpuFeatures& f) { return f.x86_clmul; }},
    {"x86_vpclmul256", &crc32_detail::update_x86_vpclmul256, &crc32_detail::copy_x86_vpclmul256,
     [](const CrcCpuFeatures& f) { return f.x86_clmul && f.x86_vpclmul256; }},
    {"x86_vpclmul", &crc32_detail::update_x86_vpclmul, &crc32_detail::copy_x86_vpclmul,
     [](const CrcCpuFeatures& f) { return f.x86_clmul && f.x86_vpclmul512; }},
#else
    {"x86_clmul", nullptr, nullptr, nullptr},
    {"x86_vpclmul256", nullptr, nullptr, nullptr},
    {"x86_vpclmul", nullptr, nullptr, nullptr},
#endif
#if defined(WEXO_CRC32_ARM64_KERNEL)
    {"arm64_crc", &crc32_detail::update_arm64_crc, &crc32_detail::copy_arm64_crc,
     [](const CrcCpuFeatures& f) { return f.arm64_crc32; }},
#else
    {"arm64_crc", nullptr, nullptr, nullptr},
#endif
};

// Names the path in test failure messages instead of dumping the struct's bytes.
void PrintTo(const PathCase& path, std::ostream* out) { *out << path.name; }

std::vector<std::uint8_t> random_bytes(std::size_t length, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(length);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(generator());
    }
    return bytes;
}

std::uint32_t zlib_crc(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
    // zlib takes a uInt length; every buffer here is far below 4 GiB.
    return static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(length)));
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One writable page followed by an unreadable one: bytes placed at the end of
// the first fault on any read past them. Unmapped when the test ends, however it ends.
class PageBeforeAGuard {
public:
    PageBeforeAGuard()
        : size_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))),
          mapping_(::mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)),
          ready_(mapping_ != MAP_FAILED && ::mprotect(end(), size_, PROT_NONE) == 0) {}
    PageBeforeAGuard(const PageBeforeAGuard&) = delete;
    PageBeforeAGuard& operator=(const PageBeforeAGuard&) = delete;
    ~PageBeforeAGuard() {
        if (mapping_ != MAP_FAILED) {
            ::munmap(mapping_, 2 * size_);
        }
    }
    // False if the pages could not be had.
    bool ready() const { return ready_; }
    std::uint8_t* end() const { return static_cast<std::uint8_t*>(mapping_) + size_; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    void* mapping_;
    bool ready_;
};

class CrcPathTest : public testing::TestWithParam<PathCase> {
protected:
    void SetUp() override {
        const PathCase& path = GetParam();
        if (path.update == nullptr) {
            GTEST_SKIP() << path.name << " is not built for this target";
        }
        if (!path.available(detect_crc_cpu_features())) {
            GTEST_SKIP() << "this processor lacks " << path.name;
        }
    }
    std::uint32_t update(std::uint32_t crc, std::span<const std::uint8_t> bytes) const {
        return GetParam().update(crc, bytes.data(), bytes.size());
    }
};

TEST_P(CrcPathTest, KnownValues) {
    struct Case {
        std::string_view input;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {"", 0},
        {"123456789", 0xCBF43926u},
        {std::string_view("\0", 1), 0xD202EF8Du},
        {"abc", 0x352441C2u},
        {"\xFF\xFF\xFF\xFF", 0xFFFFFFFFu},
        {"abcdefghijklmnop", 2486878355u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(update(0, as_bytes(c.input)), c.crc) << "input of " << c.input.size() << " bytes";
    }
}

// Every length through the short and single-lane code paths, the 64-, 128- and
// 256-byte passes of the three x86 widths and their 16- and 32-byte steps and
// tails, each resumed from an arbitrary earlier CRC.
TEST_P(CrcPathTest, MatchesZlibAtEveryLength) {
    std::vector<std::size_t> lengths(301);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        lengths[i] = i;
    }
    lengths.insert(lengths.end(), {511, 512, 513, 1000, 4096 + 7, 65536 + 48 + 15, (1u << 20) + 13});
    const std::vector<std::uint8_t> data = random_bytes(lengths.back(), 1);
    for (const std::size_t length : lengths) {
        const std::span<const std::uint8_t> bytes(data.data(), length);
        EXPECT_EQ(update(0, bytes), zlib_crc(0, data.data(), length)) << "length " << length;
        const std::uint32_t prior = static_cast<std::uint32_t>(length) * 0x9E3779B9u;
        EXPECT_EQ(update(prior, bytes), zlib_crc(prior, data.data(), length)) << "length " << length;
    }
}

TEST_P(CrcPathTest, SplitAnywhereEqualsOneUpdate) {
    const std::vector<std::uint8_t> data = random_bytes(700, 2);
    const std::uint32_t whole = update(0, data);
    const std::span<const std::uint8_t> all(data);
    for (std::size_t split = 0; split <= data.size(); ++split) {
        EXPECT_EQ(update(update(0, all.first(split)), all.subspan(split)), whole) << "split at " << split;
    }
}

// Unaligned starts move every load across lane and word boundaries.
TEST_P(CrcPathTest, SameValueAtEveryStartOffset) {
    const std::vector<std::uint8_t> data = random_bytes(5000, 3);
    std::vector<std::uint8_t> shifted(data.size() + 64);
    for (const std::size_t length : {1u, 3u, 7u, 8u, 9u, 31u, 100u, 257u, 5000u}) {
        const std::uint32_t expected = zlib_crc(0, data.data(), length);
        for (const std::size_t offset : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 63u}) {
            std::copy_n(data.begin(), length, shifted.begin() + static_cast<std::ptrdiff_t>(offset));
            EXPECT_EQ(update(0, std::span(shifted).subspan(offset, length)), expected)
                << "length " << length << " at offset " << offset;
        }
    }
}

// Input that ends right before an unreadable page: any read past the range faults.
TEST_P(CrcPathTest, ReadsNothingPastTheEnd) {
    const PageBeforeAGuard page;
    ASSERT_TRUE(page.ready());
    const std::vector<std::uint8_t> data = random_bytes(page.size(), 4);
    std::copy(data.begin(), data.end(), page.end() - page.size());
    for (std::size_t length = 0; length <= 300; ++length) {
        const std::uint8_t* start = page.end() - length;
        EXPECT_EQ(GetParam().update(0, start, length), zlib_crc(0, start, length)) << "length " << length;
    }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, CrcPathTest, testing::ValuesIn(kPaths),
                         [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST(Crc32HasherTest, NewHasherAndEmptyUpdate) {
    Crc32Hasher hasher;
    EXPECT_EQ(hasher.value(), 0u);
    EXPECT_EQ(hasher.byte_count(), 0u);
    hasher.update({});
    EXPECT_EQ(hasher.value(), 0u);
    EXPECT_EQ(hasher.byte_count(), 0u);
    hasher.update(as_bytes("123456789"));
    hasher.update({});
    EXPECT_EQ(hasher.value(), 0xCBF43926u);
    EXPECT_EQ(hasher.byte_count(), 9u);
}

TEST(Crc32HasherTest, TwoUpdatesSplitAnywhere) {
    const std::vector<std::uint8_t> data = random_bytes(300, 5);
    const std::span<const std::uint8_t> all(data);
    const std::uint32_t expected = zlib_crc(0, data.data(), data.size());
    for (const Crc32Hasher fresh : {Crc32Hasher(), Crc32Hasher(CrcPath::Table)}) {
        for (std::size_t split = 0; split <= data.size(); ++split) {
            Crc32Hasher hasher = fresh;
            hasher.update(all.first(split));
            hasher.update(all.subspan(split));
            EXPECT_EQ(hasher.value(), expected) << "split at " << split;
            EXPECT_EQ(hasher.byte_count(), data.size()) << "split at " << split;
        }
    }
}

// The cached answer does not change, agrees with asking the processor again,
// and decides the path of every new hasher, including one that asks for the
// hardware path: without the instructions it runs on the table and says so.
TEST(Crc32CapabilityTest, CachedAnswerIsStable) {
    const bool first = has_crc32_instructions();
    const CrcCpuFeatures features = detect_crc_cpu_features();
#if defined(WEXO_CRC32_X86_KERNELS)
    EXPECT_EQ(first, features.x86_clmul);
#elif defined(WEXO_CRC32_ARM64_KERNEL)
    EXPECT_EQ(first, features.arm64_crc32);
#else
    EXPECT_FALSE(first);
#endif
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(has_crc32_instructions(), first);
        EXPECT_EQ(Crc32Hasher().path(), first ? CrcPath::Hardware : CrcPath::Table);
        EXPECT_EQ(Crc32Hasher(CrcPath::Hardware).path(), first ? CrcPath::Hardware : CrcPath::Table);
    }
    std::printf("[ info     ] has_crc32_instructions() = %s\n", first ? "true" : "false");
}

// A run that shows or hides the instructions on purpose names the path it
// expects in WEXO_EXPECT_CRC32_PATH ("hardware" or "table"): a shim that stopped
// hiding them, or a check that stopped seeing them, fails here rather than
// passing on the other path unnoticed.
TEST(Crc32CapabilityTest, PicksThePathTheRunExpects) {
    const char* expected = std::getenv("WEXO_EXPECT_CRC32_PATH");
    if (expected == nullptr) GTEST_SKIP() << "WEXO_EXPECT_CRC32_PATH is not set";
    EXPECT_STREQ(has_crc32_instructions() ? "hardware" : "table", expected);
}

// The same paths' copies.
class CrcCopyTest : public CrcPathTest {};

// Every length through each kernel's head, passes and tail, at every alignment
// of source and destination modulo 64: the CRC is zlib's, the copy is exact, and
// not one byte around the destination range is written.
TEST_P(CrcCopyTest, EqualsMemcpyThenCrc) {
    const CopyFunction copy = GetParam().copy;
    std::vector<std::size_t> lengths(300);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        lengths[i] = i;
    }
    // 16 KiB either side: where the x86 kernels start aligning their stores
    // after a head of up to 63 bytes.
#if defined(WEXO_CRC32_X86_KERNELS)
    static_assert(crc32_detail::kX86AlignedStoresFrom == 16384, "keep lengths either side of it");
#endif
    lengths.insert(lengths.end(), {511, 512, 513, 1000, 4096 + 7, 16383, 16384, 16385, 100'000});
    const std::vector<std::uint8_t> source = random_bytes(lengths.back() + 128, 6);
    std::vector<std::uint8_t> destination(lengths.back() + 256);
    constexpr std::uint8_t kGuard = 0xA5;
    constexpr std::size_t kMargin = 64;
    const auto boundary = [](auto* p) { return p + (64 - reinterpret_cast<std::uintptr_t>(p) % 64) % 64; };
    const std::uint8_t* const source_base = boundary(source.data());
    std::uint8_t* const destination_base = boundary(destination.data() + kMargin);
    for (const std::size_t length : lengths) {
        // Every source offset for the short lengths, a spread of them for the long ones;
        // the destination offset moves with both.
        const std::size_t step = length < 300 ? 1 : 7;
        for (std::size_t src_offset = 0; src_offset < 64; src_offset += step) {
            const std::size_t dst_offset = (src_offset * 5 + length) % 64;
            const std::uint8_t* const src = source_base + src_offset;
            std::uint8_t* const dst = destination_base + dst_offset;
            std::fill(dst - kMargin, dst + length + kMargin, kGuard);
            const std::uint32_t prior = 0x12345678u;
            ASSERT_EQ(copy(prior, dst, src, length), zlib_crc(prior, src, length))
                << "length " << length << ", offsets " << src_offset << "/" << dst_offset;
            ASSERT_TRUE(std::equal(src, src + length, dst)) << "length " << length;
            const auto guard = [](std::uint8_t b) { return b == kGuard; };
            ASSERT_TRUE(std::all_of(dst - kMargin, dst, guard))
                << "wrote before the destination: length " << length << ", offset " << dst_offset;
            ASSERT_TRUE(std::all_of(dst + length, dst + length + kMargin, guard))
                << "wrote past the destination: length " << length << ", offset " << dst_offset;
        }
    }
}

// Two copies split anywhere equal one: the second continues the first's CRC and
// carries on where its bytes ended. The source ends right before an unreadable
// page, so the second copy, at every length and start alignment, faults if it
// reads past its range.
TEST_P(CrcCopyTest, SplitAnywhereEqualsOneCopy) {
    const PageBeforeAGuard page;
    ASSERT_TRUE(page.ready());
    constexpr std::size_t kLength = 300;
    const std::vector<std::uint8_t> data = random_bytes(kLength, 8);
    std::uint8_t* const src = page.end() - kLength;
    std::copy(data.begin(), data.end(), src);
    const std::uint32_t expected = zlib_crc(0, src, kLength);
    std::vector<std::uint8_t> destination(kLength);
    for (std::size_t split = 0; split <= kLength; ++split) {
        // Every byte starts unlike the one it must become.
        std::transform(data.begin(), data.end(), destination.begin(),
                       [](std::uint8_t b) { return static_cast<std::uint8_t>(~b); });
        const std::uint32_t first = GetParam().copy(0, destination.data(), src, split);
        EXPECT_EQ(GetParam().copy(first, destination.data() + split, src + split, kLength - split), expected)
            << "split at " << split;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), destination.begin())) << "split at " << split;
    }
}

#if defined(WEXO_CRC32_X86_KERNELS)
// Above kX86StreamingThreshold the x86 kernels stream their stores from the
// first 64-byte boundary of the destination: a misaligned destination must get
// its head through the ordinary path, and every byte must arrive.
TEST_P(CrcCopyTest, StreamingCopyFromAMisalignedDestination) {
    const std::size_t length = crc32_detail::kX86StreamingThreshold + 4096 + 13;
    std::vector<std::uint8_t> source(length + 1);
    std::mt19937_64 generator(7);
    for (std::size_t i = 0; i + 8 <= source.size(); i += 8) {
        const std::uint64_t word = generator();
        std::memcpy(source.data() + i, &word, 8);
    }
    std::vector<std::uint8_t> destination(length + 64);
    const std::uint8_t* src = source.data() + 1;
    std::uint8_t* dst = destination.data() + 64 - reinterpret_cast<std::uintptr_t>(destination.data()) % 64 + 21;
    dst = dst + length <= destination.data() + destination.size() ? dst : dst - 64;
    EXPECT_EQ(GetParam().copy(0, dst, src, length), zlib_crc(0, src, length));
    EXPECT_TRUE(std::equal(src, src + length, dst));
}
#endif

INSTANTIATE_TEST_SUITE_P(AllPaths, CrcCopyTest, testing::ValuesIn(kPaths),
                         [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// The folding constants derived again from the polynomial, in the ordinary
// (most significant coefficient first) representation.
constexpr std::uint64_t kPolynomialWithTopBit = 0x104C11DB7;

constexpr std::uint32_t x_pow_mod_p(unsigned exponent) {
    std::uint64_t r = 1;
    for (unsigned i = 0; i < exponent; ++i) {
        r <<= 1;
        if (r & (std::uint64_t{1} << 32)) {
            r ^= kPolynomialWithTopBit;
        }
    }
    return static_cast<std::uint32_t>(r);
}

constexpr std::uint64_t reflect(std::uint64_t value, unsigned bits) {
    std::uint64_t reflected = 0;
    for (unsigned i = 0; i < bits; ++i) {
        reflected |= ((value >> i) & 1u) << (bits - 1 - i);
    }
    return reflected;
}

constexpr std::uint64_t fold_multiplier(unsigned exponent) { return reflect(x_pow_mod_p(exponent), 32) << 1; }

// floor(x^64 / P) by long division.
constexpr std::uint64_t x64_div_p() {
    unsigned __int128 remainder = static_cast<unsigned __int128>(1) << 64;
    std::uint64_t quotient = 0;
    for (int shift = 32; shift >= 0; --shift) {
        if ((remainder >> (32 + shift)) & 1u) {
            quotient |= std::uint64_t{1} << shift;
            remainder ^= static_cast<unsigned __int128>(kPolynomialWithTopBit) << shift;
        }
    }
    return quotient;
}

TEST(Crc32FoldConstantsTest, AreThePowersOfXTheyClaim) {
    using namespace crc32_detail;
    struct Case {
        const char* name;
        FoldMultipliers constant;
        unsigned distance;
    };
    const Case cases[] = {{"kFoldBy128", kFoldBy128, 128},    {"kFoldBy256", kFoldBy256, 256},
                          {"kFoldBy384", kFoldBy384, 384},    {"kFoldBy512", kFoldBy512, 512},
                          {"kFoldBy768", kFoldBy768, 768},    {"kFoldBy1024", kFoldBy1024, 1024},
                          {"kFoldBy1536", kFoldBy1536, 1536}, {"kFoldBy2048", kFoldBy2048, 2048}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.constant.first_half, fold_multiplier(c.distance + 32)) << c.name;
        EXPECT_EQ(c.constant.second_half, fold_multiplier(c.distance - 32)) << c.name;
    }
    EXPECT_EQ(kXPow128ModP, fold_multiplier(128));
    EXPECT_EQ(kXPow96ModP, fold_multiplier(96));
    EXPECT_EQ(kXPow64ModP, fold_multiplier(64));
    EXPECT_EQ(kBarrettQuotient, reflect(x64_div_p(), 33));
    EXPECT_EQ(kPolynomial33, reflect(kPolynomialWithTopBit, 33));
}

// The /proc/self/auxv fallback, fed fake vectors.
class AuxvTest : public testing::Test {
protected:
    static std::vector<std::byte> vector_of(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> pairs) {
        std::vector<std::byte> bytes;
        for (const auto& [key, value] : pairs) {
            for (const std::uint64_t word : {key, value}) {
                const auto* raw = reinterpret_cast<const std::byte*>(&word);
                bytes.insert(bytes.end(), raw, raw + sizeof word);
            }
        }
        return bytes;
    }
    static constexpr std::uint64_t kHwcap = crc32_detail::kAuxvHwcapKey;
    static constexpr std::uint64_t kHwcap2 = crc32_detail::kAuxvHwcap2Key;
};

TEST_F(AuxvTest, ParsesEntriesUpToTheTerminator) {
    using crc32_detail::parse_auxv_hwcaps;
    const auto full = parse_auxv_hwcaps(vector_of({{6, 4096}, {kHwcap, 0x80}, {kHwcap2, 0x3}, {0, 0}}));
    EXPECT_TRUE(full.has_hwcap_entry);
    EXPECT_EQ(full.hwcap, 0x80u);
    EXPECT_EQ(full.hwcap2, 0x3u);

    const auto no_hwcap = parse_auxv_hwcaps(vector_of({{6, 4096}, {kHwcap2, 0x3}, {0, 0}}));
    EXPECT_FALSE(no_hwcap.has_hwcap_entry);
    EXPECT_EQ(no_hwcap.hwcap, 0u);

    const auto after_terminator = parse_auxv_hwcaps(vector_of({{6, 4096}, {0, 0}, {kHwcap, 0x80}}));
    EXPECT_FALSE(after_terminator.has_hwcap_entry);

    std::vector<std::byte> truncated = vector_of({{kHwcap2, 0x3}, {kHwcap, 0x80}});
    truncated.resize(truncated.size() - 1);
    EXPECT_FALSE(parse_auxv_hwcaps(truncated).has_hwcap_entry);
    EXPECT_FALSE(parse_auxv_hwcaps({}).has_hwcap_entry);
}

TEST_F(AuxvTest, ReadsAFileAndReportsNothingWhenUnreadable) {
    using crc32_detail::read_auxv_hwcaps_file;
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("crc32_test_auxv_" + std::to_string(::getpid()));
    const std::vector<std::byte> bytes = vector_of({{kHwcap, 0x80}, {0, 0}});
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
    const auto from_file = read_auxv_hwcaps_file(path.c_str());
    std::filesystem::remove(path);
    EXPECT_TRUE(from_file.has_hwcap_entry);
    EXPECT_EQ(from_file.hwcap, 0x80u);

    EXPECT_FALSE(read_auxv_hwcaps_file(path.c_str()).has_hwcap_entry);  // removed: cannot open
    EXPECT_FALSE(read_auxv_hwcaps_file("/").has_hwcap_entry);           // opens, but read fails
    // The real vector of this process always carries AT_HWCAP on Linux.
    EXPECT_TRUE(read_auxv_hwcaps_file("/proc/self/auxv").has_hwcap_entry);
}

}  // namespace
}  // namespace wexo
