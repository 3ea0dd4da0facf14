/*
 * Checks Lz4Adapter at its edges: lengths around liblz4's input limit, outputs that are exactly
 * large enough or one byte short, and allocations that cannot succeed. Results are mostly turned
 * into text by the describe overloads, so one string comparison covers both success with its size
 * and failure with its message. Sizes near or above 2 GiB come from Mapping objects rather than
 * filled vectors, and blocks from the fast mode are compared byte for byte with direct liblz4
 * calls.
 */
#include "lz4_adapter.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace wexo {
namespace {

using test::AddressSpaceLimit;
using test::Bytes;
using test::bytes_of;
using test::literal_block;
using test::Mapping;

constexpr std::size_t GiB = std::size_t{1} << 30;
// Tests that loop over this array cover both compressors with the same expectations.
const CompressMode modes[] = {CompressMode::fast(), CompressMode::high_compression(9)};

// Serves results with two alternatives, where the success value is itself the byte count.
template <class T>
std::string describe(const std::variant<T, AdapterError>& result) {
    if (const auto* error = std::get_if<AdapterError>(&result)) return error->text;
    return "produced " + std::to_string(std::get<T>(result));
}

// Results that own a buffer have a third alternative for a failed allocation, so the template
// above cannot match them. The requested size goes into the text to let tests check how much was
// asked for.
std::string describe(const AdapterResult<ByteBuffer>& result) {
    if (const auto* error = std::get_if<AdapterError>(&result)) return error->text;
    if (const auto* shortage = std::get_if<OutOfMemory>(&result)) {
        return "out of memory: " + std::to_string(shortage->requested);
    }
    return "produced " + std::to_string(std::get<ByteBuffer>(result).size());
}

TEST(Lz4AdapterTest, CompressBoundFollowsLiblz4AndRefusesWhatItCannotTake) {
    // The bound is n + n/255 + 16 with integer division, so 1000 gives 1000 + 3 + 16 = 1019. The
    // longest accepted input still gives 2122219150, which fits in 32 signed bits; one byte more
    // gives 0, meaning refused.
    const std::pair<std::size_t, std::int32_t> cases[] = {
        {0, 16},
        {1000, 1019},
        {0x7E000000, 0x7E000000 + 0x7E000000 / 255 + 16},
        {0x7E000001, 0},
        {std::size_t{1} << 31, 0},
        {(std::size_t{1} << 32) + 1, 0},  // would be 1 if narrowed to 32 bits
    };
    for (const auto& [length, bound] : cases) EXPECT_EQ(Lz4Adapter::compress_bound(length), bound) << length;
}

// The claimed size and the real output length are separate fields so that a case can make them
// disagree.
struct DecompressCase {
    const char* name;
    Bytes block;
    std::int32_t size;
    std::size_t output_length;
    std::string outcome;
};

TEST(Lz4AdapterTest, DecompressChecksRunInOrderWithExactTexts) {
    const Bytes garbage{0xFF, 0xFF, 0xFF};
    const Bytes hello = literal_block("hello");
    // The cases for the early checks pair a bad argument with a garbage block, so a check that ran
    // too late would show up as a decompression failure instead. For the block itself, size is
    // only an upper limit: "hello" fits in 10 and reports 5, but fails with 4. A valid block is
    // never empty, since even no content takes one zero byte.
    const DecompressCase cases[] = {
        {"negative before everything", garbage, -1, 0, lz4_text::kNegativeSize},
        {"most negative", garbage, INT32_MIN, 0, lz4_text::kNegativeSize},
        {"too big before output check", garbage, 0x7E000001, 0, lz4_text::kSizeTooBig},
        {"largest int", garbage, INT32_MAX, 0, lz4_text::kSizeTooBig},
        {"output check before block", garbage, 10, 9, lz4_text::kOutputTooSmall},
        {"empty block of size 0", {}, 0, 0, lz4_text::kDecompressionFailed},
        {"empty block", {}, 10, 10, lz4_text::kDecompressionFailed},
        {"single zero byte", {0x00}, 0, 0, "produced 0"},
        {"other block of size 0", hello, 0, 0, lz4_text::kDecompressionFailed},
        {"exact size", hello, 5, 5, "produced 5"},
        {"fewer bytes than size", hello, 10, 10, "produced 5"},
        {"more bytes than size", hello, 4, 4, lz4_text::kDecompressionFailed},
        {"truncated", Bytes(hello.begin(), hello.end() - 1), 5, 5, lz4_text::kDecompressionFailed},
        {"invalid", garbage, 10, 10, lz4_text::kDecompressionFailed},
    };
    for (const auto& c : cases) {
        // Sized by output_length rather than size, which is what lets the 10 against 9 case reach
        // the output check.
        Bytes output(c.output_length);
        EXPECT_EQ(describe(Lz4Adapter::decompress_into(c.block, c.size, output)), c.outcome) << c.name;
        // decompress sizes its own output, so only the output check cannot happen there.
        if (c.outcome != lz4_text::kOutputTooSmall) {
            EXPECT_EQ(describe(Lz4Adapter::decompress(c.block, c.size)), c.outcome) << c.name;
        }
    }
}

TEST(Lz4AdapterTest, SizeIsTheCapacityAndNothingBeyondItIsWritten) {
    // Random bytes hardly compress, so the block decodes to all 100 bytes and cannot fit in a size
    // of 50.
    const Bytes content = test::random_bytes(100, 1);
    const auto block = Lz4Adapter::compress(content, CompressMode::fast());
    ASSERT_TRUE(std::holds_alternative<ByteBuffer>(block));
    const Bytes block_bytes = test::contents(std::get<ByteBuffer>(block));

    // The output range is longer than size: liblz4 must still stop at size.
    Bytes output(content.size(), 0xAA);
    EXPECT_EQ(describe(Lz4Adapter::decompress_into(block_bytes, 50, output)), lz4_text::kDecompressionFailed);
    // The second half must keep its fill value even though the decode failed, because a failed
    // decode may already have written part of the first half.
    EXPECT_EQ(Bytes(output.begin() + 50, output.end()), Bytes(50, 0xAA));
}

// Together with the 0x7E000001 case above, this pins the limit as inclusive. The block itself
// decodes to just five bytes, so hardly any of the huge output is used.
TEST(Lz4AdapterTest, DecompressSizeAtTheLimitPassesTheChecks) {
    Mapping output(LZ4_MAX_INPUT_SIZE, PROT_READ | PROT_WRITE);
    ASSERT_TRUE(output.ok());
    EXPECT_EQ(describe(Lz4Adapter::decompress_into(literal_block("hello"), LZ4_MAX_INPUT_SIZE, output.span())),
              "produced 5");
}

TEST(Lz4AdapterTest, BlockOfTwoGibibytesOrMoreFailsWithoutReachingLiblz4) {
    // Never touched: any read by liblz4 would only see zeros, and a length cut
    // to 32 bits would turn the largest one into the valid one-byte block 0x00.
    Mapping block(4 * GiB + 1, PROT_READ);
    ASSERT_TRUE(block.ok());
    // Cut to a signed 32-bit int, 2 GiB would become negative and 4 GiB + 1 would become 1. In the
    // second case liblz4 would accept the zero byte and the result would read "produced 0" instead
    // of a failure.
    for (const std::size_t length : {2 * GiB, 4 * GiB + 1}) {
        EXPECT_EQ(describe(Lz4Adapter::decompress_into(block.span().first(length), 0, {})),
                  lz4_text::kDecompressionFailed)
            << length;
    }
}

TEST(Lz4AdapterTest, EmptyInputCompressesInBothModes) {
    const auto fast = Lz4Adapter::compress({}, CompressMode::fast());
    ASSERT_TRUE(std::holds_alternative<ByteBuffer>(fast));
    EXPECT_EQ(test::contents(std::get<ByteBuffer>(fast)), Bytes{0x00});

    // The high-compression block is checked by decoding it rather than by its bytes.
    const auto high = Lz4Adapter::compress({}, CompressMode::high_compression(9));
    ASSERT_TRUE(std::holds_alternative<ByteBuffer>(high));
    EXPECT_EQ(describe(Lz4Adapter::decompress(std::get<ByteBuffer>(high).span(), 0)), "produced 0");
}

TEST(Lz4AdapterTest, RoundTripsWithinTheBoundInBothModes) {
    const Bytes inputs[] = {bytes_of("x"), bytes_of("the quick brown fox jumps over the lazy dog, twice: "
                                                    "the quick brown fox jumps over the lazy dog"),
                            test::random_bytes(10000, 2), Bytes(100000, 0)};
    for (const auto& mode : modes) {
        for (const auto& input : inputs) {
            SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode.kind) << ", " << input.size());
            const auto block = Lz4Adapter::compress(input, mode);
            ASSERT_TRUE(std::holds_alternative<ByteBuffer>(block));
            const ByteBuffer& block_buffer = std::get<ByteBuffer>(block);
            // Staying within the bound is what allows callers to allocate once, before the block's
            // size is known.
            EXPECT_LE(block_buffer.size(), static_cast<std::size_t>(Lz4Adapter::compress_bound(input.size())));

            const auto output = Lz4Adapter::decompress(block_buffer.span(), static_cast<std::int32_t>(input.size()));
            ASSERT_TRUE(std::holds_alternative<ByteBuffer>(output));
            EXPECT_EQ(test::contents(std::get<ByteBuffer>(output)), input);

            // A block that does not fit its output range is liblz4's failure.
            Bytes exact(block_buffer.size());
            // Room for exactly the block must be enough, with no slack needed by the compressor.
            EXPECT_EQ(describe(Lz4Adapter::compress_into(input, mode, exact)),
                      "produced " + std::to_string(block_buffer.size()));
            // Every input here is non-empty and a block has at least one byte, so the subtraction
            // cannot wrap.
            Bytes short_by_one(block_buffer.size() - 1);
            EXPECT_EQ(describe(Lz4Adapter::compress_into(input, mode, short_by_one)), lz4_text::kCompressionFailed);
        }
    }
}

// Contents that steer liblz4's match search differently: no matches, one long
// match, short matches at every distance, matches at the farthest distance.
Bytes content_of(const std::string& kind, std::size_t length) {
    Bytes out(length);
    // The extra 65535 bytes keep the index i % 65535 in range when length is short, even if it is
    // 1.
    const Bytes noise = test::random_bytes(length + 65535, 11);
    for (std::size_t i = 0; i < length; ++i) {
        // In "words", noise picks one start for each 20-byte stretch and i % 3 cycles through
        // three letters from there; the highest index is 16 + 2 = 18, inside the 20-character
        // phrase. The zero tail covers the last 300 bytes, and the test adds 300 to i because
        // length - 300 would wrap for short lengths. A kind not listed leaves the output all
        // zeros.
        if (kind == "zeros") out[i] = 0;
        else if (kind == "random") out[i] = noise[i];
        else if (kind == "period 3") out[i] = static_cast<std::uint8_t>("abc"[i % 3]);
        else if (kind == "words") out[i] = static_cast<std::uint8_t>("the quick brown fox "[noise[i / 20] % 17 + i % 3]);
        else if (kind == "runs") out[i] = (i / 4096) % 2 ? noise[i] : 0;  // zero runs between noise
        else if (kind == "far repeat") out[i] = noise[i % 65535];         // repeats at offset 65535
        else if (kind == "random, zero tail") out[i] = i + 300 >= length ? 0 : noise[i];
    }
    return out;
}

TEST(Lz4AdapterTest, FastBlocksAreTheBytesOfLz4CompressDefault) {
    // Containers keep their bytes whichever liblz4 entry point makes the block:
    // below 65,547 bytes liblz4 hashes 16-bit positions, from there 32-bit ones.
    const char* kinds[] = {"zeros", "random", "period 3", "words", "runs", "far repeat", "random, zero tail"};
    // LZ4 matches may not start within the last 12 bytes, so 12 is all literals and 13 is the
    // first length that could hold a match. 65535 is the largest match offset the format can
    // store.
    std::vector<std::size_t> lengths = {0, 1, 12, 13, 4096, 65535, 65536, 131072 + 7, (1 << 20) + 3};
    // Adds each length from 65540 to 65556, so the switch at 65,547 is crossed with several
    // lengths on both sides.
    for (std::size_t length = 65540; length <= 65556; ++length) lengths.push_back(length);
    for (const char* kind : kinds) {
        for (const std::size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << kind << ", " << length);
            const Bytes input = content_of(kind, length);
            Bytes expected(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(length))));
            const int expected_size = LZ4_compress_default(reinterpret_cast<const char*>(input.data()),
                                                           reinterpret_cast<char*>(expected.data()),
                                                           static_cast<int>(length), static_cast<int>(expected.size()));
            // liblz4 returns 0 on failure, and even empty input makes a one-byte block, so
            // anything else means the reference is usable.
            ASSERT_GT(expected_size, 0);
            expected.resize(static_cast<std::size_t>(expected_size));

            const auto block = Lz4Adapter::compress(input, CompressMode::fast());
            ASSERT_TRUE(std::holds_alternative<ByteBuffer>(block));
            EXPECT_EQ(test::contents(std::get<ByteBuffer>(block)), expected);

            // Into an output of exactly the block's size liblz4 checks every write
            // against the end, and must still make the same block.
            Bytes exact(expected.size());
            EXPECT_EQ(describe(Lz4Adapter::compress_into(input, CompressMode::fast(), exact)),
                      "produced " + std::to_string(expected.size()));
            EXPECT_EQ(exact, expected);
        }
    }
}

TEST(Lz4AdapterTest, RefusesOverlongInputWithoutReadingIt) {
    Mapping input(4 * GiB + 1, PROT_READ);
    ASSERT_TRUE(input.ok());
    Bytes output(64);
    // The first length is one past the limit. The other two would turn negative or into 1 if
    // narrowed, and a length of 1 would compress without complaint.
    for (const std::size_t length : {std::size_t{0x7E000001}, 2 * GiB, 4 * GiB + 1}) {
        const auto range = input.span().first(length);
        for (const auto& mode : modes) {
            EXPECT_EQ(describe(Lz4Adapter::compress(range, mode)), lz4_text::kInputTooLong) << length;
            // The 64-byte output is far too small as well, so this text also shows that the length
            // is judged before the output can matter.
            EXPECT_EQ(describe(Lz4Adapter::compress_into(range, mode, output)), lz4_text::kInputTooLong) << length;
        }
    }
}

TEST(Lz4AdapterTest, InputOfExactlyTheLimitPassesTheLengthCheck) {
    // Random bytes up front make liblz4 give up as soon as their literals overflow
    // the small output, long before it would read the rest of the range.
    Mapping input(LZ4_MAX_INPUT_SIZE, PROT_READ | PROT_WRITE);
    ASSERT_TRUE(input.ok());
    const Bytes head = test::random_bytes(4096, 3);
    // The mapping has to be writable for this copy; the rest of the range is left alone.
    std::copy(head.begin(), head.end(), input.data());
    Bytes output(16);
    // Getting the compression failure rather than the too-long text proves that the length check
    // let the input through.
    EXPECT_EQ(describe(Lz4Adapter::compress_into(input.span(), CompressMode::fast(), output)),
              lz4_text::kCompressionFailed);
}

TEST(Lz4AdapterTest, FailedAllocationIsReportedAsOutOfMemory) {
    // Mapped before the limit is set, because a range of almost 2 GiB could not be obtained under
    // a 256 MiB cap.
    Mapping input(LZ4_MAX_INPUT_SIZE, PROT_READ);
    ASSERT_TRUE(input.ok());
    const AddressSpaceLimit limit(256 << 20);
    if (!limit.enforced()) GTEST_SKIP() << "the address-space limit is not enforced here";

    // The block is valid and the size is allowed, so only the allocation of the output can fail.
    EXPECT_EQ(describe(Lz4Adapter::decompress(Bytes{0x00}, LZ4_MAX_INPUT_SIZE)),
              "out of memory: " + std::to_string(LZ4_MAX_INPUT_SIZE));
    // Compression asks for the worst-case bound, which is larger than the input, so the reported
    // number is the bound and not the input's length.
    EXPECT_EQ(describe(Lz4Adapter::compress(input.span(), CompressMode::fast())),
              "out of memory: " + std::to_string(Lz4Adapter::compress_bound(LZ4_MAX_INPUT_SIZE)));
}

}  // namespace
}  // namespace wexo
