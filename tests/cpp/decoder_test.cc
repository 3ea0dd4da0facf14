#include "decoder.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <format>
#include <random>
#include <string>

#include "lz4_adapter.h"
#include "lz4_sparse_block.h"
#include "test_support.h"

namespace wexo {
namespace {

using test::AddressSpaceLimit;
using test::Bytes;
using test::bytes_of;
using test::container;
using test::describe;
using test::literal_block;
using test::Mapping;
using test::StepRecord;

// Takes its wording from the adapter's own constant, so rewording it there does not fail these
// tests. The other messages are spelled out in the cases and must match to the letter.
const std::string decompression_failed = std::string("lz4 error: ") + lz4_text::kDecompressionFailed;

// Close to the densest block there can be: one literal, then a match (offset 1)
// as long as `length_bytes` bytes of 255 and a final 254 make it, then the
// literals that must close every block. k length bytes make k + 10 block bytes that
// yield 278 + 255 * k bytes.
Bytes dense_block(std::size_t length_bytes) {
    // The 0xFF filler supplies the k length bytes between head and tail. Token 0x1F means one
    // literal and a match of 15 + 4, so the match is 19 + 255 * k + 254 bytes long; with the
    // literal 'a' and the four closing literals that makes 278 + 255 * k. For k = 40, 50 block
    // bytes yield 10478.
    Bytes block(length_bytes + 10, 0xFF);
    const std::uint8_t head[] = {0x1F, 'a', 0x01, 0x00};
    const std::uint8_t tail[] = {0xFE, 0x40, 'b', 'c', 'd', 'e'};
    std::copy(std::begin(head), std::end(head), block.begin());
    std::copy(std::begin(tail), std::end(tail), block.end() - 6);
    return block;
}

// Works on its own copy, so the caller's bytes stay intact. `at` must lie inside the input. The
// low bit turns 'a' (0x61) into '`' (0x60), which is why the expected CRCs are taken over "`bc".
Bytes flipped(Bytes bytes, std::size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
}

// The footer is read from the end, so it stays valid while the payload grows by one byte: "abc"
// then measures 4 against a recorded 3.
Bytes with_byte_in_front(Bytes bytes) {
    bytes.insert(bytes.begin(), 0x00);
    return bytes;
}

// A container whose CRC was computed before its first payload byte was flipped.
Bytes damaged(const Bytes& payload, std::uint32_t original_size, std::uint32_t comp_type) {
    // The payload comes first in a container, so index 0 is its first byte. The payload must not
    // be empty, or the flip would land in the footer.
    return flipped(container(payload, original_size, comp_type), 0);
}

// `outcome` is the whole text describe() gives, "ok" for success; `name` only labels a failure.
struct DecodeCase {
    const char* name;
    Bytes input;
    std::string outcome;
};

// Inputs that break two rules at once pin the order of the checks: foreign_tail has a bad magic
// and bad sizes and must report the magic, and a damaged payload of type 7 must report the CRC,
// not the type.
TEST(DecoderTest, ChecksRunInOrderAndRenderExactly) {
    const Bytes abc = bytes_of("abc");
    const Bytes hello = literal_block("hello");
    Bytes foreign_tail(20, 0x07);  // sizes that fit nothing, then "WEXP"
    foreign_tail[16] = 'W', foreign_tail[17] = 'E', foreign_tail[18] = 'X', foreign_tail[19] = 'P';

    // The LZ4 sizes sit on both sides of each boundary. 0x7E000000 (2113929216) is the largest
    // that LZ4 accepts, so it gets as far as decoding; one more is "too big"; from 2^31 on the
    // value is negative as an int and gets the other message.
    const DecodeCase cases[] = {
        {"empty input", {}, "File too small (0 bytes)"},
        {"19 bytes", Bytes(19, 'W'), "File too small (19 bytes)"},
        {"magic before sizes", foreign_tail, R"(Bad magic: expected WEXO, got b"WEXP")"},
        {"byte in front", with_byte_in_front(container(abc, 3, COMP_NONE)), "Size mismatch: footer says 3, got 4"},
        {"payload damaged", damaged(abc, 3, COMP_NONE),
         std::format("CRC32 mismatch: expected 0x352441c2, got {:#010x}", test::reference_crc(bytes_of("`bc")))},
        {"CRC before type", damaged(abc, 3, 7),
         std::format("CRC32 mismatch: expected 0x352441c2, got {:#010x}", test::reference_crc(bytes_of("`bc")))},
        {"unknown type, intact payload", container(abc, 3, 7), "Unknown compression type: 7"},
        {"largest type", container(abc, 3, 0xFFFFFFFF), "Unknown compression type: 4294967295"},
        {"stored, claims one more", container(abc, 4, COMP_NONE), "Decompressed size mismatch: expected 4, got 3"},
        {"stored, claims one less", container(abc, 2, COMP_NONE), "Decompressed size mismatch: expected 2, got 3"},
        {"lz4 size 2^31", container(hello, 0x80000000, COMP_LZ4), "lz4 error: Size parameter must not be negative."},
        {"lz4 size 2^32-1", container(hello, 0xFFFFFFFF, COMP_LZ4_HC),
         "lz4 error: Size parameter must not be negative."},
        {"lz4 size above limit", container(hello, 0x7E000001, COMP_LZ4), "lz4 error: Given size parameter is too big"},
        {"lz4 size 2^31-1", container(hello, 0x7FFFFFFF, COMP_LZ4_HC), "lz4 error: Given size parameter is too big"},
        {"lz4 invalid block", container(Bytes{0xF0, 0x01}, 100, COMP_LZ4), decompression_failed},
        {"lz4 empty block", container({}, 0, COMP_LZ4), decompression_failed},
        {"lz4 decodes to fewer", container(hello, 6, COMP_LZ4), "Decompressed size mismatch: expected 6, got 5"},
        {"lz4 would decode to more", container(hello, 4, COMP_LZ4_HC), decompression_failed},
        {"lz4 claims the limit", container(hello, 0x7E000000, COMP_LZ4),
         "Decompressed size mismatch: expected 2113929216, got 5"},
        {"lz4 damaged", damaged(hello, 5, COMP_LZ4),
         std::format("CRC32 mismatch: expected {:#010x}, got {:#010x}", test::reference_crc(hello),
                     test::reference_crc(flipped(hello, 0)))},
        {"stored", container(abc, 3, COMP_NONE), "ok"},
        {"lz4", container(hello, 5, COMP_LZ4), "ok"},
        {"lz4 high compression", container(hello, 5, COMP_LZ4_HC), "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(decode(c.input)), c.outcome) << c.name;
}

// 2^32 becomes 0 when cut to 32 bits, which would equal the footer's compressed_size of 0. A
// decoder that narrowed the length would therefore pass this check instead of reporting the
// mismatch.
TEST(DecoderTest, PayloadOfFourGibibytesIsMeasuredInFull) {
    constexpr std::size_t payload_size = std::size_t{1} << 32;
    Mapping input(payload_size + FOOTER_SIZE, PROT_READ | PROT_WRITE);
    ASSERT_TRUE(input.ok());
    Footer{}.write(input.data() + payload_size);  // compressed_size 0; only this page is touched
    EXPECT_EQ(describe(decode(input.span())), "Size mismatch: footer says 0, got 4294967296");
}

struct StepCase {
    const char* name;
    Bytes input;
    std::vector<std::size_t> requests;
    std::vector<std::size_t> work;  // decompression steps, by which a caller may let other work run
    int discards;    // results dropped by a later step's failure
    Bytes result{};  // the result kept; nothing after a failure
};

TEST(DecoderTest, AsksOnceForTheExactSizeAndDiscardsOnLaterFailure) {
    const Bytes abc = bytes_of("abc");
    const Bytes hello = literal_block("hello");
    const StepCase cases[] = {
        {"stored", container(abc, 3, COMP_NONE), {3}, {}, 0, abc},
        {"stored, damaged", damaged(abc, 3, COMP_NONE), {3}, {}, 1},
        {"stored, sizes disagree", container(abc, 4, COMP_NONE), {}, {}, 0},
        {"lz4", container(hello, 5, COMP_LZ4), {5}, {5}, 0, bytes_of("hello")},
        {"lz4 decodes to fewer", container(hello, 6, COMP_LZ4), {6}, {6}, 1},
        {"lz4 invalid block", container(Bytes{0xF0, 0x01}, 100, COMP_LZ4_HC), {100}, {100}, 1},
        {"lz4 size refused", container(hello, 0x80000000, COMP_LZ4), {}, {}, 0},
        {"lz4 size beyond reach", container(hello, 0x7E000000, COMP_LZ4), {}, {255 * hello.size() + 64}, 0},
        {"unknown type", container(abc, 3, 9), {}, {}, 0},
        {"bad magic", Bytes(20, 0), {}, {}, 0},
    };
    for (const auto& c : cases) {
        StepRecord output;
        EXPECT_EQ(!decode(c.input, output), !c.result.empty()) << c.name;
        EXPECT_EQ(output.requests, c.requests) << c.name;
        EXPECT_EQ(output.work, c.work) << c.name;
        EXPECT_EQ(output.discards, c.discards) << c.name;
        EXPECT_EQ(output.storage, c.result) << c.name;
    }
}

TEST(DecoderTest, RefusedStorageIsOutOfMemoryAfterTheChecksThatPrecedeIt) {
    const Bytes abc = bytes_of("abc");
    const Bytes content = test::random_bytes(300, 4);
    Bytes block(LZ4_compressBound(300));
    block.resize(LZ4_compress_default(reinterpret_cast<const char*>(content.data()),
                                      reinterpret_cast<char*>(block.data()), 300, static_cast<int>(block.size())));
    const DecodeCase cases[] = {
        {"stored", container(abc, 3, COMP_NONE), "out of memory: 3 bytes"},
        {"stored, damaged", damaged(abc, 3, COMP_NONE),
         std::format("CRC32 mismatch: expected 0x352441c2, got {:#010x}", test::reference_crc(bytes_of("`bc")))},
        {"stored, sizes disagree", container(abc, 4, COMP_NONE), "Decompressed size mismatch: expected 4, got 3"},
        {"lz4", container(block, 300, COMP_LZ4), "out of memory: 300 bytes"},
        {"lz4 high compression", container(block, 300, COMP_LZ4_HC), "out of memory: 300 bytes"},
    };
    for (const auto& c : cases) {
        StepRecord refusing(/*refuse=*/true);
        EXPECT_EQ(describe(decode(c.input, refusing)), c.outcome) << c.name;
        EXPECT_EQ(refusing.discards, 0) << c.name;
    }
}

// Containers of a few bytes that claim up to the largest size an LZ4 container
// may have. The address space is limited to 256 MiB above what the process uses
// (where the limit is enforced), so a decoder that reserved memory for the claim
// would end in "out of memory" instead of the error each input really has.
TEST(DecoderTest, HostileOriginalSizeCostsNoMemory) {
    const Bytes dense = dense_block(40);  // 50 bytes that yield 10478
    const Bytes overrun{0xF0, 0x01};      // 16 literals announced, none there
    const AddressSpaceLimit limit(256 << 20);
    for (const std::uint32_t original_size : {0x7E000000u, 0x40000000u, 0x00100000u}) {
        const std::string mismatch = "Decompressed size mismatch: expected " + std::to_string(original_size);
        const struct {
            Bytes block;
            std::string outcome;
        } cases[] = {
            {literal_block("hello"), mismatch + ", got 5"},
            {dense, mismatch + ", got 10478"},
            {overrun, decompression_failed},
        };
        for (const auto& c : cases) {
            const Bytes input = container(c.block, original_size, COMP_LZ4);
            ASSERT_LT(input.size(), 100u);
            StepRecord output;
            EXPECT_EQ(describe(decode(input, output)), c.outcome) << original_size;
            EXPECT_TRUE(output.requests.empty()) << original_size;
            // The scratch decode is a step with its size, so that a caller
            // can let other work run during it as during any long decode.
            EXPECT_EQ(output.work, std::vector<std::size_t>{255 * c.block.size() + 64}) << original_size;
            EXPECT_EQ(describe(decode(input)), c.outcome) << original_size;
        }
    }
    if (!limit.enforced()) GTEST_SKIP() << "outcomes checked; the address-space limit is not enforced here";
}

// Blocks of every kind: valid ones from both compressors, hand-made dense ones,
// and every truncation and several mutations of each.
std::vector<Bytes> block_corpus() {
    std::vector<Bytes> bases;
    const Bytes text = bytes_of("abcabcabcabd-the rain in spain stays mainly in the plain-abcabcabc");
    // 13 bytes is the shortest input in which the LZ4 format allows a match; shorter ones become
    // literals alone. Length 0 gives a block of a single token.
    for (const std::size_t length : {0, 1, 5, 13, 31, 64, 200}) {
        const Bytes contents[] = {test::random_bytes(length, static_cast<std::uint32_t>(length)), Bytes(length, 0),
                                  Bytes(text.begin(), text.begin() + std::min(length, text.size()))};
        for (const auto& content : contents) {
            // Taken from the content, not from `length`: the text has 66 bytes, so its sample for
            // length 200 is shorter than the other two.
            const int n = static_cast<int>(content.size());
            const char* source = reinterpret_cast<const char*>(content.data());
            for (const bool high : {false, true}) {
                Bytes block(LZ4_compressBound(n));
                char* destination = reinterpret_cast<char*>(block.data());
                const int capacity = static_cast<int>(block.size());
                const int written = high ? LZ4_compress_HC(source, destination, n, capacity, 9)
                                         : LZ4_compress_default(source, destination, n, capacity);
                block.resize(written);
                bases.push_back(block);
            }
        }
    }
    for (const std::size_t length_bytes : {0, 1, 7, 40}) bases.push_back(dense_block(length_bytes));
    // Within 1% of the bound: a cap of less than 253 bytes per block byte fails here.
    const Bytes densest = dense_block(1000);

    std::vector<Bytes> corpus;
    // A base of n bytes adds 4n + 1 entries: itself, n proper prefixes including the empty one,
    // and three mutations per byte. The 50-byte dense block adds 201.
    for (const auto& base : bases) {
        corpus.push_back(base);
        for (std::size_t length = 0; length < base.size(); ++length) {
            corpus.emplace_back(base.begin(), base.begin() + length);
        }
        for (std::size_t at = 0; at < base.size(); ++at) {
            // The unary plus turns each lambda into a plain function pointer, giving the braced
            // list one element type. Writing 0x00 or 0xFF over an equal byte only repeats the
            // base.
            for (const auto change : {+[](std::uint8_t b) { return static_cast<std::uint8_t>(b ^ 0xFF); },
                                      +[](std::uint8_t) { return std::uint8_t{0x00}; },
                                      +[](std::uint8_t) { return std::uint8_t{0xFF}; }}) {
                Bytes mutated = base;
                mutated[at] = change(mutated[at]);
                corpus.push_back(std::move(mutated));
            }
        }
    }
    // Kept out of `bases`, where its 1010 bytes would add 4041 entries; only the whole block and
    // the one missing its last literal are tried.
    corpus.push_back(densest);
    corpus.emplace_back(densest.begin(), densest.end() - 1);
    return corpus;
}

// A block of `length` literals with its length's extra bytes, the token's
// match-length half set to `low_nibble`, as liblz4 writes incompressible content.
Bytes literal_run_block(const Bytes& literals, std::uint8_t low_nibble) {
    Bytes block;
    const std::size_t length = literals.size();
    block.push_back(static_cast<std::uint8_t>((std::min<std::size_t>(length, 15) << 4) | low_nibble));
    if (length >= 15) {
        std::size_t rest = length - 15;
        for (; rest >= 255; rest -= 255) block.push_back(255);
        block.push_back(static_cast<std::uint8_t>(rest));
    }
    block.insert(block.end(), literals.begin(), literals.end());
    return block;
}

// Blocks that are one run of literals, and blocks one byte away from that, each
// claiming its own length and one byte either side: whatever path the decoder
// takes, every outcome, the storage asked for and the content are what the CRC
// check followed by liblz4's own decoder give; a flipped byte anywhere is a CRC
// mismatch that leaves nothing behind; and refused storage is out of memory for
// an intact container (the storage is asked for before liblz4 runs), a CRC
// mismatch for a damaged one.
TEST(DecoderTest, BlocksOfLiteralsOnlyDecodeAsLiblz4DecodesThem) {
    for (const std::size_t length : {1, 14, 15, 16, 63, 64, 65, 269, 270, 271, 525, 4096, 100'000}) {
        const Bytes literals = test::random_bytes(length, static_cast<std::uint32_t>(length));
        for (const std::uint8_t low_nibble : {0, 4, 15}) {
            const Bytes run = literal_run_block(literals, low_nibble);
            Bytes trailing = run;
            trailing.push_back(0x00);
            const Bytes blocks[] = {run, Bytes(run.begin(), run.end() - 1), trailing, with_byte_in_front(run)};
            for (const Bytes& block : blocks) {
                for (const std::size_t claim : {length - 1, length, length + 1}) {
                    const auto original_size = static_cast<std::uint32_t>(claim);
                    Bytes reference(claim + 1);
                    const int produced = LZ4_decompress_safe(
                        reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(reference.data()),
                        static_cast<int>(block.size()), static_cast<int>(claim));
                    const bool ok = produced >= 0 && static_cast<std::size_t>(produced) == claim;
                    const std::string expected =
                        produced < 0 ? decompression_failed
                        : ok         ? "ok"
                                     : std::format("Decompressed size mismatch: expected {}, got {}", claim, produced);
                    const std::string where = std::format("{} literals, nibble {}, block of {}, claiming {}", length,
                                                          low_nibble, block.size(), claim);
                    for (const std::uint32_t type : {COMP_LZ4, COMP_LZ4_HC}) {
                        const Bytes input = container(block, original_size, type);
                        StepRecord output;
                        ASSERT_EQ(describe(decode(input, output)), expected) << where;
                        ASSERT_EQ(output.requests, std::vector<std::size_t>{claim}) << where;
                        if (ok) {
                            ASSERT_EQ(output.storage, Bytes(reference.begin(), reference.begin() + produced)) << where;
                        }
                        for (const std::size_t at : {std::size_t{0}, block.size() / 2, block.size() - 1}) {
                            Bytes damaged_input = flipped(input, at);
                            StepRecord damaged_output;
                            ASSERT_TRUE(describe(decode(damaged_input, damaged_output)).starts_with("CRC32 mismatch"))
                                << where << ", byte " << at << " flipped";
                            ASSERT_TRUE(damaged_output.storage.empty()) << where;
                            StepRecord refusing(/*refuse=*/true);
                            ASSERT_TRUE(describe(decode(damaged_input, refusing)).starts_with("CRC32 mismatch"))
                                << where << ", byte " << at << " flipped, storage refused";
                        }
                        StepRecord refusing(/*refuse=*/true);
                        ASSERT_EQ(describe(decode(input, refusing)), std::format("out of memory: {} bytes", claim))
                            << where << ", storage refused";
                    }
                }
            }
        }
    }
}

// One sequence of a hand-made LZ4 block: its literals (random bytes), then a
// match of `match` bytes from `offset` back (no match: the block's end).
struct SequencePlan {
    std::size_t literals;
    std::size_t offset = 0;
    std::size_t match = 0;
};

void push_length(Bytes& block, std::size_t rest) {
    for (; rest >= 255; rest -= 255) block.push_back(255);
    block.push_back(static_cast<std::uint8_t>(rest));
}

// The block the plans spell, whether liblz4 accepts it or not: lengths are
// written as given, offsets as their low 16 bits.
Bytes block_of(const std::vector<SequencePlan>& plans, std::uint32_t seed) {
    Bytes block;
    std::uint32_t literal_seed = seed;
    for (const SequencePlan& plan : plans) {
        const std::size_t match_code = plan.match >= 4 ? plan.match - 4 : 0;
        block.push_back(static_cast<std::uint8_t>((std::min<std::size_t>(plan.literals, 15) << 4) |
                                                  std::min<std::size_t>(match_code, 15)));
        if (plan.literals >= 15) push_length(block, plan.literals - 15);
        const Bytes literals = test::random_bytes(plan.literals, ++literal_seed);
        block.insert(block.end(), literals.begin(), literals.end());
        if (plan.match == 0) continue;
        block.push_back(static_cast<std::uint8_t>(plan.offset));
        block.push_back(static_cast<std::uint8_t>(plan.offset >> 8));
        if (match_code >= 15) push_length(block, match_code - 15);
    }
    return block;
}

// What the CRC check and liblz4's own decoder make of `block` claiming `claim`
// bytes (the CRC is right by construction): the outcome's text, and the content.
std::pair<std::string, Bytes> reference_decode(const Bytes& block, std::size_t claim) {
    Bytes reference(claim + 1);
    const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                             reinterpret_cast<char*>(reference.data()),
                                             static_cast<int>(block.size()), static_cast<int>(claim));
    if (produced < 0) return {decompression_failed, {}};
    if (static_cast<std::size_t>(produced) != claim) {
        return {std::format("Decompressed size mismatch: expected {}, got {}", claim, produced), {}};
    }
    reference.resize(claim);
    return {"ok", reference};
}

void expect_decoded_as_liblz4_does(const Bytes& block, std::size_t claim, const std::string& where) {
    const auto [expected, content] = reference_decode(block, claim);
    for (const std::uint32_t type : {COMP_LZ4, COMP_LZ4_HC}) {
        StepRecord output;
        ASSERT_EQ(describe(decode(container(block, static_cast<std::uint32_t>(claim), type), output)), expected)
            << where;
        if (expected == "ok") {
            ASSERT_EQ(output.storage, content) << where;
        } else {
            ASSERT_TRUE(output.storage.empty()) << where;
        }
    }
}

// Blocks of long literal runs with a few matches, as liblz4's high-compression
// search makes of random content, are decoded in a pass of their own up to
// their last bytes. Every outcome and every content must still be what the
// CRC check and liblz4 give: for runs at and around the pass's threshold,
// matches that repeat a short period or reach exactly as far back as the
// output goes (or one byte further, or not at all), sequences ending at and
// beside the margin the pass leaves to liblz4, block ends that liblz4 refuses,
// claims one byte either side, and many single bytes of each block changed
// (with the CRC made right again, so that the LZ4 decoding is what is tested).
TEST(DecoderTest, BlocksOfLongLiteralRunsDecodeAsLiblz4DecodesThem) {
    const std::size_t run = kSparseLiteralRun;
    const std::vector<std::pair<const char*, std::vector<SequencePlan>>> plans = {
        {"long runs, short matches", {{20'000, 5000, 4}, {3000, 17, 6}, {9000, 1, 5}, {4000}}},
        {"long final literals", {{20'000, 5000, 4}, {15'000}}},
        {"final literals at the threshold", {{20'000, 5000, 4}, {run}}},
        {"final literals below the threshold", {{20'000, 5000, 4}, {run - 1}}},
        {"runs at the threshold", {{run, 10, 4}, {run - 1, 10, 4}, {run + 1, 3, 40}, {17'000}}},
        {"short run first", {{run - 1, 10, 4}, {20'000, 100, 4}, {5000}}},
        {"a period of 1, 3 and 8", {{9000, 1, 3000}, {9000, 3, 1000}, {9000, 8, 777}, {2000}}},
        {"a match as far back as there is output", {{17'000, 17'000, 4}, {1000}}},
        {"one byte further back", {{17'000, 17'001, 4}, {1000}}},
        {"offset zero", {{17'000, 0, 4}, {1000}}},
        {"a match reaching the end of the output", {{17'000, 100, 40}}},
        {"a match near the end", {{17'000, 100, 40}, {3}}},
        {"final literals at the margin", {{17'000, 100, 40}, {kSparseEndMargin}}},
        {"final literals beside the margin", {{17'000, 100, 40}, {kSparseEndMargin + 1}}},
        {"final literals short of five", {{17'000, 100, 40}, {200, 50, 5}, {4}}},
        {"no last literals", {{17'000, 100, 40}, {200, 50, 5}}},
        {"a long match length", {{16'500, 7, 70'000}, {600}}},
    };
    for (const auto& [name, plan] : plans) {
        const Bytes block = block_of(plan, 7);
        std::size_t content = 0;
        for (const SequencePlan& sequence : plan) content += sequence.literals + sequence.match;
        for (const std::size_t claim : {content - 1, content, content + 1}) {
            expect_decoded_as_liblz4_does(block, claim, std::format("{}, claiming {}", name, claim));
        }
        std::mt19937 engine(11);
        for (int change = 0; change < 300; ++change) {
            Bytes changed = block;
            const std::size_t at = engine() % changed.size();
            changed[at] = static_cast<std::uint8_t>(engine());
            expect_decoded_as_liblz4_does(changed, content, std::format("{}, byte {} set to {}", name, at, changed[at]));
        }
    }
}

// The same on blocks that liblz4's high-compression search made of random
// content with a few repeats put in, where the pass takes all of the block:
// the content comes back with no step left for liblz4, and a flipped
// byte is a CRC mismatch that leaves nothing behind.
TEST(DecoderTest, HighCompressionBlocksOfRandomContentRoundTrip) {
    for (const std::size_t size : {std::size_t{16 * 1024}, std::size_t{70'000}, std::size_t{1} << 20}) {
        Bytes content = test::random_bytes(size, static_cast<std::uint32_t>(size));
        for (std::size_t at = 4096; at + 4096 < size; at += 4099) {
            std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(at - 3000), 12,
                        content.begin() + static_cast<std::ptrdiff_t>(at));
        }
        Bytes block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(size))));
        const int length = LZ4_compress_HC(reinterpret_cast<const char*>(content.data()),
                                           reinterpret_cast<char*>(block.data()), static_cast<int>(size),
                                           static_cast<int>(block.size()), 9);
        ASSERT_GT(length, 0);
        block.resize(static_cast<std::size_t>(length));
        const Bytes input = container(block, static_cast<std::uint32_t>(size), COMP_LZ4_HC);
        StepRecord output;
        ASSERT_EQ(describe(decode(input, output)), "ok") << size;
        ASSERT_EQ(output.storage, content) << size;
        EXPECT_EQ(output.work, std::vector<std::size_t>{}) << size;
        for (const std::size_t at : {std::size_t{0}, block.size() / 2, block.size() - 1}) {
            StepRecord damaged_output;
            ASSERT_TRUE(describe(decode(flipped(input, at), damaged_output)).starts_with("CRC32 mismatch")) << at;
            ASSERT_TRUE(damaged_output.storage.empty()) << at;
            // Storage is asked for before the CRC is known: refused, the
            // damage is still what is reported.
            StepRecord refusing(/*refuse=*/true);
            ASSERT_TRUE(describe(decode(flipped(input, at), refusing)).starts_with("CRC32 mismatch")) << at;
        }
        StepRecord refusing(/*refuse=*/true);
        ASSERT_EQ(describe(decode(input, refusing)), std::format("out of memory: {} bytes", size));
    }
}

TEST(DecoderTest, ScratchSizedDecodingAgreesWithDecodingAtTheFullSize) {
    // As large as the biggest claim below, so plain LZ4 can be given the claimed size as its true
    // capacity.
    Mapping full_output(LZ4_MAX_INPUT_SIZE, PROT_READ | PROT_WRITE);
    ASSERT_TRUE(full_output.ok());
    const auto corpus = block_corpus();
    for (const Bytes& block : corpus) {
        // At least what any block of this length can yield, so `cap` and `cap + 1` fall on either
        // side of the switch to scratch. For the densest block, 1010 bytes, it is 257614 against a
        // yield of 255278.
        const std::uint32_t cap = 255 * static_cast<std::uint32_t>(block.size()) + 64;
        // The first size takes the caller's storage; the others are out of reach.
        for (const std::uint32_t original_size : {cap, cap + 1, std::uint32_t{LZ4_MAX_INPUT_SIZE}}) {
            // The reference result: a decode limited to the scratch bound must report the same
            // failure, or the same byte count, as one given the full claimed room.
            const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                                     reinterpret_cast<char*>(full_output.data()),
                                                     static_cast<int>(block.size()), static_cast<int>(original_size));
            const std::string expected =
                produced < 0 ? decompression_failed
                : static_cast<std::uint32_t>(produced) == original_size
                    ? "ok"
                    : std::format("Decompressed size mismatch: expected {}, got {}", original_size, produced);
            ASSERT_EQ(describe(decode(container(block, original_size, COMP_LZ4))), expected)
                << testing::PrintToString(block) << " claiming " << original_size;
        }
    }
}

}  // namespace
}  // namespace wexo
