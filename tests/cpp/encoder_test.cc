/*
 * Checks the encoder against three independent references: hand-written container bytes, liblz4
 * called directly, and the project's own decoder. The helpers turn an encode or decode result into
 * plain bytes, or record a test failure and hand back an empty vector. Content tests use those
 * helpers, while allocation tests pass a StepRecord as the output provider and compare the sizes
 * it was asked for, shortened to or refused. Failures are compared as rendered text, so the
 * wording and the byte counts in it are part of what is tested.
 */
#include "encoder.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <string>

#include "decoder.h"
#include "test_support.h"

namespace wexo {
namespace {

using test::Bytes;
using test::bytes_of;
using test::describe;
using test::Mapping;
using test::StepRecord;

// The cast comes before the shift, so 4 * GiB is computed in size_t and gives 4294967296 where int
// arithmetic would overflow.
constexpr std::size_t GiB = std::size_t{1} << 30;

// ADD_FAILURE marks the test failed without stopping it, so after a failed encode callers go on
// with an empty vector.
Bytes encoded(const Bytes& input, std::uint32_t comp_type) {
    auto result = encode(input, comp_type);
    if (const auto* failure = std::get_if<CodecFailure>(&result)) {
        ADD_FAILURE() << describe(*failure);
        return {};
    }
    return test::contents(std::get<ByteBuffer>(result));
}

Bytes decoded(const Bytes& input) {
    auto result = decode(input);
    if (const auto* failure = std::get_if<CodecFailure>(&result)) {
        ADD_FAILURE() << describe(*failure);
        return {};
    }
    return test::contents(std::get<ByteBuffer>(result));
}

// What liblz4 itself makes of the input: level 9 for high compression.
Bytes lz4_block(const Bytes& input, std::uint32_t comp_type) {
    const int n = static_cast<int>(input.size());
    // LZ4_compressBound is the worst case for n bytes, so incompressible input fits too.
    Bytes block(LZ4_compressBound(n));
    const char* source = reinterpret_cast<const char*>(input.data());
    char* destination = reinterpret_cast<char*>(block.data());
    const int capacity = static_cast<int>(block.size());
    // The compressor returns the number of bytes written, and resizing to it drops the unused
    // room. Empty input still gives a block of one byte, a zero token.
    block.resize(comp_type == COMP_LZ4_HC ? LZ4_compress_HC(source, destination, n, capacity, 9)
                                          : LZ4_compress_default(source, destination, n, capacity));
    return block;
}

TEST(EncoderTest, StoredContainersAreExactBytes) {
    const Bytes abc_container = {'a', 'b', 'c', 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                                 0xC2, 0x41, 0x24, 0x35, 0x00, 0x00, 0x00, 0x00, 'W', 'E', 'X', 'O'};
    // With no content, both sizes, the CRC32 of nothing and the stored type are all zero, so 16
    // zero bytes precede the magic.
    Bytes empty_container(16, 0x00);
    empty_container.insert(empty_container.end(), {'W', 'E', 'X', 'O'});

    EXPECT_EQ(encoded(bytes_of("abc"), COMP_NONE), abc_container);
    EXPECT_EQ(decoded(abc_container), bytes_of("abc"));
    EXPECT_EQ(encoded({}, COMP_NONE), empty_container);
    EXPECT_EQ(decoded(empty_container), Bytes{});
}

TEST(EncoderTest, RoundTripsEveryTypeWithAnExactFooter) {
    // The sizes run from nothing to 1 MiB, with both incompressible and highly repetitive content,
    // so blocks both larger and much smaller than their input occur.
    const Bytes inputs[] = {
        {},
        {0x00},
        bytes_of("It was the best of times, it was the worst of times, it was the age of wisdom"),
        test::random_bytes(70000, 5),
        Bytes(100000, 0),
        test::random_bytes(1 << 20, 6),
    };
    for (const std::uint32_t comp_type : {COMP_NONE, COMP_LZ4, COMP_LZ4_HC}) {
        for (const auto& input : inputs) {
            SCOPED_TRACE(testing::Message() << "type " << comp_type << ", " << input.size() << " bytes");
            const Bytes container = encoded(input, comp_type);
            // This must stop the test when encoding failed: the iterator arithmetic below needs at
            // least FOOTER_SIZE bytes.
            ASSERT_GE(container.size(), FOOTER_SIZE);
            const Bytes payload(container.begin(), container.end() - FOOTER_SIZE);
            EXPECT_EQ(payload, comp_type == COMP_NONE ? input : lz4_block(input, comp_type));

            const Footer footer = test::footer_of(container);
            EXPECT_EQ(footer.original_size, input.size());
            EXPECT_EQ(footer.compressed_size, payload.size());
            EXPECT_EQ(footer.crc32, test::reference_crc(payload));
            EXPECT_EQ(footer.comp_type, comp_type);
            EXPECT_TRUE(footer.has_valid_magic());

            EXPECT_EQ(decoded(container), input);
        }
    }
}

TEST(EncoderTest, BothLz4TypesDecodeAlike) {
    const Bytes input = bytes_of("abracadabra abracadabra abracadabra abracadabra");
    for (const std::uint32_t made_as : {COMP_LZ4, COMP_LZ4_HC}) {
        Bytes container = encoded(input, made_as);
        Footer footer = test::footer_of(container);
        // Only the type field changes. The CRC covers the payload alone, so it stays valid and the
        // decoder gets as far as decompressing under the other type.
        footer.comp_type = made_as == COMP_LZ4 ? COMP_LZ4_HC : COMP_LZ4;
        footer.write(container.data() + container.size() - FOOTER_SIZE);
        EXPECT_EQ(decoded(container), input) << made_as;
    }
}

TEST(EncoderTest, RefusalsComeBeforeAnyWork) {
    // Never touched: reading any of it would show in the test's run time, and
    // making a result for it would show in the record.
    Mapping huge(4 * GiB, PROT_READ);
    // The spans below are taken from this mapping, so the test cannot go on without it.
    ASSERT_TRUE(huge.ok());
    const std::span<const std::uint8_t> abc{reinterpret_cast<const std::uint8_t*>("abc"), 3};
    // Inputs are spans, so the 4 GiB mapping is referred to and not copied. Its size is one more
    // than a 32-bit footer field can hold, and 0x7E000001 is one more than liblz4's largest input.
    // The huge input with type 3 pins the order: the type is checked before the size.
    const struct {
        const char* name;
        std::span<const std::uint8_t> input;
        std::uint32_t comp_type;
        std::string outcome;
    } cases[] = {
        {"type 3", abc, 3, "Unknown compression type: 3"},
        {"largest type", abc, 0xFFFFFFFF, "Unknown compression type: 4294967295"},
        {"type before size", huge.span(), 3, "Unknown compression type: 3"},
        {"stored 4 GiB", huge.span(), COMP_NONE,
         "COMP_NONE content too large: 4294967296 bytes, the limit is 4294967295 bytes"},
        {"lz4 4 GiB", huge.span(), COMP_LZ4, "lz4 error: Compression input too long."},
        {"lz4 above the limit", huge.span().first(0x7E000001), COMP_LZ4_HC, "lz4 error: Compression input too long."},
    };
    for (const auto& c : cases) {
        StepRecord output;
        EXPECT_EQ(describe(encode(c.input, c.comp_type, output)), c.outcome) << c.name;
        EXPECT_TRUE(output.requests.empty()) << c.name;
    }
}

// Stored content gets exactly its container's size; a small LZ4 block is
// compressed in place into room for the worst case, and the tail is given back once.
TEST(EncoderTest, AsksOnceForTheWholeContainer) {
    const Bytes input = Bytes(5000, 'z');
    // For 5000 bytes the bound is 5000 + 5000 / 255 + 16 = 5035, so with the 20-byte footer the
    // room is 5055.
    const std::size_t lz4_room = static_cast<std::size_t>(LZ4_compressBound(5000)) + FOOTER_SIZE;
    for (const std::uint32_t comp_type : {COMP_NONE, COMP_LZ4, COMP_LZ4_HC}) {
        const Bytes expected = encoded(input, comp_type);
        const std::size_t asked = comp_type == COMP_NONE ? expected.size() : lz4_room;
        StepRecord output;
        EXPECT_EQ(describe(encode(input, comp_type, output)), "ok");
        EXPECT_EQ(output.requests, std::vector<std::size_t>{asked}) << comp_type;
        // A stored container is asked for at its final size, 5020 bytes here, so there is no tail
        // to give back.
        EXPECT_EQ(output.shrinks, comp_type == COMP_NONE ? std::vector<std::size_t>{}
                                                         : std::vector<std::size_t>{expected.size()})
            << comp_type;
        EXPECT_EQ(output.storage, expected) << comp_type;

        StepRecord refusing(/*refuse=*/true);
        EXPECT_EQ(describe(encode(input, comp_type, refusing)), "out of memory: " + std::to_string(asked) + " bytes")
            << comp_type;
        // Refused storage was not handed out, so there is nothing to discard.
        EXPECT_EQ(refusing.discards, 0);

        // Giving the tail back can fail for want of memory and take the
        // storage with it: the encode then fails as the allocation would.
        if (comp_type == COMP_NONE) continue;
        StepRecord losing;
        losing.shorten_fails = true;
        // The message names the shortened size, not the 5055 bytes first granted.
        EXPECT_EQ(describe(encode(input, comp_type, losing)),
                  "out of memory: " + std::to_string(expected.size()) + " bytes")
            << comp_type;
    }
}

// From 128 KiB of room, a block is compressed into kept scratch space and the
// provider is asked for the container's exact size, never for the room; beyond
// the room kept (inputs above 16 MiB) it is compressed in place again. Either
// way the container holds liblz4's own block.
TEST(EncoderTest, LargeBlocksAskForTheirExactSize) {
    // Random bytes give a block slightly larger than the input and repeated ones a tiny block, so
    // the exact size is tested on both sides of the input's. The last input is one byte past 16
    // MiB, the smallest that goes back to compressing in place.
    const Bytes inputs[] = {test::random_bytes(300 * 1024, 7), Bytes(300 * 1024, 'q'), Bytes((16 << 20) + 1, 'r')};
    for (const auto& input : inputs) {
        const bool in_place = input.size() > (16u << 20);
        for (const std::uint32_t comp_type : {COMP_LZ4, COMP_LZ4_HC}) {
            SCOPED_TRACE(testing::Message() << "type " << comp_type << ", " << input.size() << " bytes");
            const Bytes payload = lz4_block(input, comp_type);
            const std::size_t exact = payload.size() + FOOTER_SIZE;
            const std::size_t room = static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(input.size()))) +
                                     FOOTER_SIZE;
            StepRecord output;
            EXPECT_EQ(describe(encode(input, comp_type, output)), "ok");
            EXPECT_EQ(output.requests, std::vector<std::size_t>{in_place ? room : exact});
            EXPECT_EQ(output.shrinks, in_place ? std::vector<std::size_t>{exact} : std::vector<std::size_t>{});
            // The comparison below reads payload.size() bytes from the storage, so a wrong size
            // has to end the test first.
            ASSERT_EQ(output.storage.size(), exact);
            EXPECT_TRUE(std::equal(payload.begin(), payload.end(), output.storage.begin()));
            EXPECT_EQ(test::footer_of(output.storage).crc32, test::reference_crc(payload));

            StepRecord refusing(/*refuse=*/true);
            // The size in the message shows when storage was asked for: the exact size is known
            // only after compressing, the room beforehand. For 300 KiB of input the room would be
            // 307200 + 1204 + 16 + 20 = 308440 bytes.
            EXPECT_EQ(describe(encode(input, comp_type, refusing)),
                      "out of memory: " + std::to_string(in_place ? room : exact) + " bytes");
        }
    }
}

}  // namespace
}  // namespace wexo
