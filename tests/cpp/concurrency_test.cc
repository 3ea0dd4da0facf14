// Many threads at once through the codec: the process's first CRC (which picks the
// CRC-32 kernels and caches the choice), crc32_copy, and the encoder and decoder on
// inputs that every thread shares. Each result must equal what one thread alone
// gets. The same binary runs under ThreadSanitizer (ctest label "concurrency"),
// which turns any data race among these calls into a failure.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "crc32.h"
#include "decoder.h"
#include "encoder.h"
#include "file_decoding.h"
#include "file_encoding.h"
#include "temp_file.h"
#include "test_support.h"

namespace wexo {
namespace {

using test::Bytes;
using test::bytes_of;
using test::container;
using test::describe;
using test::random_bytes;
using test::reference_crc;

constexpr int kThreads = 8;

// Starts `kThreads` threads that wait for each other, then run body(index); returns
// once all have finished. Released together, they reach the code under test as
// close to the same moment as the scheduler allows.
void run_together(const std::function<void(int)>& body) {
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            body(i);
        });
    }
    for (auto& thread : threads) thread.join();
}

// Runs before any other test of this binary computes a CRC. The kernels are picked
// on the process's first CRC, so each round forks a child that has never computed
// one, and there all threads ask for their first CRC at once: through a hasher,
// through crc32_copy and through has_crc32_instructions. The child's exit status
// counts the wrong answers (a race report from a sanitizer also ends it non-zero).
TEST(ConcurrencyTest, FirstCrcOfTheProcessFromManyThreads) {
    const Bytes data = random_bytes(10000, 1);
    const std::uint32_t expected = reference_crc(data);
    for (int round = 0; round < 8; ++round) {
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            std::atomic<int> wrong{0};
            std::atomic<int> with_instructions{0};
            run_together([&](int i) {
                Bytes copy(data.size());
                std::uint32_t crc = 0;
                if (i % 3 == 0) {
                    Crc32Hasher hasher;
                    hasher.update(data);
                    crc = hasher.value();
                } else if (i % 3 == 1) {
                    crc = crc32_copy(0, copy.data(), data.data(), data.size());
                    if (copy != data) ++wrong;
                } else {
                    crc = reference_crc(data);
                }
                if (crc != expected) ++wrong;
                if (has_crc32_instructions()) ++with_instructions;
            });
            // Every thread must see the one cached answer.
            const int seen = with_instructions.load();
            if (seen != 0 && seen != kThreads) ++wrong;
            _exit(wrong.load() > 100 ? 100 : wrong.load());
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "round " << round << ": the child ended with status " << status;
    }
}

// One shared source, a destination of each thread's own: every thread copies every
// slice at every offset it is given, and gets zlib's CRC and the exact bytes.
TEST(ConcurrencyTest, CrcCopyOfSharedSource) {
    const Bytes source = random_bytes(1 << 16, 2);
    std::atomic<int> wrong{0};
    run_together([&](int i) {
        Bytes destination(source.size());
        for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{4097},
                                   source.size() - 64}) {
            const std::size_t offset = static_cast<std::size_t>(i) * 7 % 64;
            const std::span<const std::uint8_t> slice(source.data() + offset, length);
            const std::uint32_t crc = crc32_copy(0, destination.data(), slice.data(), length);
            if (crc != reference_crc(slice) || std::memcmp(destination.data(), slice.data(), length) != 0) {
                ++wrong;
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
}

// Containers of every type, valid and damaged, made once by a single thread; then
// every thread encodes and decodes all of them many times, and must get the same
// bytes and the same error messages.
TEST(ConcurrencyTest, EncoderAndDecoderOnSharedInputs) {
    // 150,000 random bytes: room enough for the block to go through the scratch
    // pool, which the threads then share (as they share the HC states).
    const Bytes contents[] = {Bytes{}, bytes_of("x"), Bytes(100000, 0), random_bytes(20000, 3),
                              bytes_of(std::string(4000, 'a') + "threads threads threads"),
                              random_bytes(150000, 4)};
    struct Case {
        Bytes input;
        std::uint32_t comp_type;
        Bytes container;
    };
    std::vector<Case> cases;
    for (const Bytes& content : contents) {
        for (const std::uint32_t comp_type : {COMP_NONE, COMP_LZ4, COMP_LZ4_HC}) {
            auto encoded = encode(content, comp_type);
            ASSERT_EQ(describe(encoded), "ok");
            cases.push_back({content, comp_type, test::contents(std::get<ByteBuffer>(encoded))});
        }
    }
    struct Damaged {
        Bytes input;
        std::string message;
    };
    std::vector<Damaged> damaged;
    for (const Case& c : cases) {
        Bytes flipped = c.container;
        flipped[flipped.size() / 2] ^= 0x10;
        damaged.push_back({flipped, describe(decode(flipped))});
    }
    // A claim far beyond what the block yields.
    const Bytes huge_claim = container(test::literal_block("hostile"), 0x7E000000, COMP_LZ4);
    damaged.push_back({huge_claim, describe(decode(huge_claim))});

    std::atomic<int> wrong{0};
    run_together([&](int i) {
        for (int round = 0; round < 20; ++round) {
            const Case& c = cases[(static_cast<std::size_t>(i) + static_cast<std::size_t>(round)) % cases.size()];
            auto encoded = encode(c.input, c.comp_type);
            if (describe(encoded) != "ok" || test::contents(std::get<ByteBuffer>(encoded)) != c.container) ++wrong;
            auto decoded = decode(c.container);
            if (describe(decoded) != "ok" || test::contents(std::get<ByteBuffer>(decoded)) != c.input) ++wrong;
            const Damaged& d = damaged[(static_cast<std::size_t>(i) * 3 + static_cast<std::size_t>(round)) %
                                       damaged.size()];
            if (describe(decode(d.input)) != d.message) ++wrong;
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    for (const Damaged& d : damaged) EXPECT_NE(d.message, "ok");
}

// The file calls from many threads at once on one source: the fault guard's
// table of watched ranges, test_file's storage kept between calls, and the
// pieces, each thread decoding into a file of its own.
TEST(ConcurrencyTest, FileCallsOnASharedSource) {
    Bytes content = test::text_content(3u << 20);
    const Bytes tail = random_bytes(2 << 20, 5);
    content.insert(content.end(), tail.begin(), tail.end());
    const test::TempFile source(test::contents(std::get<ByteBuffer>(encode(content, COMP_LZ4))));
    ASSERT_GE(source.fd(), 0);

    std::atomic<int> wrong{0};
    run_together([&](int i) {
        for (int round = 0; round < 3; ++round) {
            if ((i + round) % 2 == 0) {
                const auto tested = test_file(source.fd());
                if (!std::holds_alternative<std::size_t>(tested) || std::get<std::size_t>(tested) != content.size()) {
                    ++wrong;
                }
                continue;
            }
            const test::TempFile target({});
            const auto decoded = decode_file(source.fd(), target.fd());
            if (!std::holds_alternative<std::size_t>(decoded) || target.read_back() != content) {
                ++wrong;
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
}

// encode_file from many threads at once on one source, each into a file of its
// own: the fault guard's table, and each call's thread that asks for its
// target's pages while the call compresses into them.
TEST(ConcurrencyTest, EncodeFileOnASharedSource) {
    const Bytes content = test::text_content(6u << 20);
    const Bytes expected = test::contents(std::get<ByteBuffer>(encode(content, COMP_LZ4)));
    const test::TempFile source(content);
    ASSERT_GE(source.fd(), 0);

    std::atomic<int> wrong{0};
    run_together([&](int) {
        for (int round = 0; round < 2; ++round) {
            const test::TempFile target({});
            const auto written = encode_file(source.fd(), target.fd(), COMP_LZ4);
            if (!std::holds_alternative<std::size_t>(written) || std::get<std::size_t>(written) != expected.size() ||
                target.read_back() != expected) {
                ++wrong;
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace wexo
