// Decoding into the caller's storage and from mapped files: the outcomes of
// decode(), the caller's storage untouched by refusals, files decoded whole,
// and a file shortened under its mapping reported instead of crashing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <lz4.h>

#include <chrono>
#include <string>
#include <thread>

#include "decode_into.h"
#include "file_decoding.h"
#include "file_encoding.h"
#include "file_mapping.h"
#include "mapping_fault_guard.h"
#include "temp_file.h"
#include "test_support.h"

namespace wexo {
namespace {

using test::Bytes;
using test::container;
using test::random_bytes;
using test::TempFile;
using test::text_content;

Bytes encoded(const Bytes& content, std::uint32_t comp_type) {
    auto result = encode(content, comp_type);
    return test::contents(std::get<ByteBuffer>(result));
}

std::string failure_text(const DecodeIntoFailure& failure) {
    if (const auto* codec = std::get_if<CodecFailure>(&failure)) {
        if (const auto* error = std::get_if<CodecError>(codec)) return error->message();
        return "other codec failure";
    }
    return std::visit([](const auto& refusal) { return refusal.message(); }, std::get<OutputRefusal>(failure));
}

std::string decode_text(const Bytes& blob) {
    auto result = decode(blob);
    if (const auto* failure = std::get_if<CodecFailure>(&result)) {
        if (const auto* error = std::get_if<CodecError>(failure)) return error->message();
        return "other codec failure";
    }
    return "ok";
}

TEST(DecodeIntoTest, RefusalsAreDecodesAndLeaveTheStorageUntouched) {
    const Bytes text = text_content(200'000);
    const Bytes lz4 = encoded(text, COMP_LZ4);
    Bytes claim_plus_one = lz4;
    claim_plus_one[claim_plus_one.size() - 20] += 1;  // the block yields one byte less than claimed
    Bytes stored_damaged = encoded(text, COMP_NONE);
    stored_damaged[7] ^= 1;
    const Bytes cases[] = {
        Bytes{'W', 'E', 'X', 'O'},
        container(Bytes{1, 2, 3}, 3, 9),
        container(Bytes{1, 2, 3}, 3, 1),
        claim_plus_one,
        stored_damaged,
        container(Bytes(lz4.begin(), lz4.end() - 20), 0x7E000000, 1),
    };
    for (const Bytes& blob : cases) {
        const std::uint32_t claim = blob.size() >= 20 ? test::footer_of(blob).original_size : 3;
        Bytes out(claim < (1u << 20) ? claim : 1u << 20, 0xA5);
        const auto failure = decode_into(blob, out);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure_text(*failure), decode_text(blob));
        // A footer's changed claim is found by decoding only (the CRC covers
        // the payload), so storage sized by that claim is written first.
        if (blob != claim_plus_one) {
            EXPECT_EQ(out, Bytes(out.size(), 0xA5));
        }
    }
    // Storage of the content's real size, as a caller that knows it sizes it,
    // is refused before anything is written.
    Bytes real(text.size(), 0xA5);
    ASSERT_TRUE(decode_into(claim_plus_one, real).has_value());
    EXPECT_EQ(real, Bytes(text.size(), 0xA5));
}

TEST(DecodeIntoTest, LargeBlocksThatMissTheirClaimAreTheModulesErrorAndRealStorageStaysUntouched) {
    // A footer's claim changed by one byte either way, on a block of several
    // MiB: decoding finds it (the CRC covers the payload only) and reports
    // what decode() reports; storage of the content's real size, as a caller
    // that knows it sizes it, is refused before anything is written.
    const Bytes text = text_content(6 << 20);
    const Bytes lz4 = encoded(text, COMP_LZ4);
    for (int delta : {-1, 1}) {
        Bytes blob = lz4;
        const std::uint32_t claim = static_cast<std::uint32_t>(text.size() + delta);
        for (int i = 0; i < 4; ++i) blob[blob.size() - 20 + i] = static_cast<std::uint8_t>(claim >> (8 * i));
        Bytes out(claim, 0xA5);
        const auto failure = decode_into(blob, out);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure_text(*failure), decode_text(blob));
        Bytes real(text.size(), 0xA5);
        ASSERT_TRUE(decode_into(blob, real).has_value());
        EXPECT_EQ(real, Bytes(text.size(), 0xA5));
    }
    Bytes out(text.size());
    EXPECT_FALSE(decode_into(lz4, out));
    EXPECT_EQ(out, text);
}

TEST(DecodeIntoTest, StorageOfTheWrongSizeOrOverlappingTheInputIsRefused) {
    const Bytes text = text_content(5000);
    for (std::uint32_t type : {COMP_NONE, COMP_LZ4, COMP_LZ4_HC}) {
        Bytes blob = encoded(text, type);
        for (std::size_t size : {std::size_t{0}, text.size() - 1, text.size() + 1}) {
            Bytes out(size, 0x5A);
            const auto failure = decode_into(blob, out);
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure_text(*failure), "out holds " + std::to_string(size) + " bytes, but the content is " +
                                                  std::to_string(text.size()) + " bytes");
            EXPECT_EQ(out, Bytes(size, 0x5A));
        }
        // Storage that shares its first or its last byte with the input.
        Bytes both(blob.size() + text.size() * 2);
        std::copy(blob.begin(), blob.end(), both.begin() + text.size());
        const std::span input(both.data() + text.size(), blob.size());
        for (std::size_t start : {std::size_t{1}, text.size() + blob.size() - 1}) {
            const auto failure = decode_into(input, std::span(both).subspan(start, text.size()));
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure_text(*failure), "out overlaps the container that is being decoded");
        }
        // Right before and right after it: fine.
        EXPECT_FALSE(decode_into(input, std::span(both).first(text.size())));
        EXPECT_FALSE(decode_into(input, std::span(both).subspan(text.size() + blob.size(), text.size())));
    }
}

std::string outcome_text(const FileOutcome& outcome) {
    if (const auto* size = std::get_if<std::size_t>(&outcome)) return "ok " + std::to_string(*size);
    const auto& failure = std::get<FileFailure>(outcome);
    if (const auto* system = std::get_if<SystemError>(&failure)) return "errno " + std::to_string(system->code);
    const auto& codec = std::get<CodecFailure>(failure);
    if (const auto* error = std::get_if<CodecError>(&codec)) return error->message();
    return "other codec failure";
}

TEST(FileDecodingTest, FilesDecodeAndTestAsTheirContainersDo) {
    // Content of several windows' pieces, text ending in incompressible bytes,
    // and damaged containers whose errors must be decode()'s.
    const Bytes big = [] {
        Bytes content = text_content(3 * kFileWindow / 2);
        const Bytes tail = random_bytes(3 << 20, 21);
        content.insert(content.end(), tail.begin(), tail.end());
        return content;
    }();
    Bytes damaged = encoded(text_content(100'000), COMP_LZ4);
    damaged[damaged.size() - 20] += 1;
    const Bytes blobs[] = {encoded({}, COMP_NONE), encoded({}, COMP_LZ4), encoded(text_content(9000), COMP_NONE),
                           encoded(random_bytes(300'000, 22), COMP_LZ4), encoded(big, COMP_LZ4), damaged,
                           Bytes{'W', 'E', 'X'}, container(Bytes{1, 2, 3}, 3, 1)};
    for (const Bytes& blob : blobs) {
        const TempFile source(blob);
        ASSERT_GE(source.fd(), 0);
        const auto tested = test_file(source.fd());
        auto reference = decode(blob);
        // In one call, and window by window, as content past kWholeDecodeUpTo goes;
        // into a target that holds older bytes, of which nothing may be left.
        for (std::size_t whole_up_to : {kWholeDecodeUpTo, std::size_t{0}}) {
            const TempFile target(random_bytes(70'000, 24));
            const auto decoded = decode_file(source.fd(), target.fd(), whole_up_to);
            if (auto* content = std::get_if<ByteBuffer>(&reference)) {
                EXPECT_EQ(outcome_text(decoded), "ok " + std::to_string(content->size()));
                EXPECT_TRUE(target.read_back() == test::contents(*content));
            } else {
                EXPECT_EQ(outcome_text(decoded), decode_text(blob));
            }
        }
        if (auto* content = std::get_if<ByteBuffer>(&reference)) {
            EXPECT_EQ(outcome_text(tested), "ok " + std::to_string(content->size()));
        } else {
            EXPECT_EQ(outcome_text(tested), decode_text(blob));
        }
    }
}

TEST(FileEncodingTest, FilesEncodeAsTheirContentDoes) {
    // The container written into the target is encode()'s, byte for byte, and
    // the target holds nothing more: its mapping was sized for the largest
    // container and cut to this one. Refusals are encode()'s.
    const Bytes contents[] = {Bytes{}, text_content(9000), random_bytes(300'000, 23), text_content(5 << 20)};
    for (const Bytes& content : contents) {
        const TempFile source(content);
        ASSERT_GE(source.fd(), 0);
        for (std::uint32_t type : {COMP_NONE, COMP_LZ4, COMP_LZ4_HC}) {
            if (type == COMP_LZ4_HC && content.size() > 1'000'000) continue;  // slow, and no other path
            const TempFile target({});
            const auto encoded_file = encode_file(source.fd(), target.fd(), type);
            const Bytes expected = encoded(content, type);
            EXPECT_EQ(outcome_text(encoded_file), "ok " + std::to_string(expected.size()));
            EXPECT_TRUE(target.read_back() == expected);
        }
    }
    const TempFile source(text_content(100));
    const TempFile target({});
    EXPECT_EQ(outcome_text(encode_file(source.fd(), target.fd(), 7)), "Unknown compression type: 7");
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    EXPECT_EQ(outcome_text(encode_file(pipe_ends[0], target.fd(), COMP_LZ4)), "errno " + std::to_string(EINVAL));
    EXPECT_EQ(outcome_text(encode_file(source.fd(), pipe_ends[1], COMP_LZ4)), "errno " + std::to_string(EINVAL));
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

TEST(FileDecodingTest, OnlyRegularFilesAreTaken) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    EXPECT_EQ(outcome_text(test_file(pipe_ends[0])), "errno " + std::to_string(EINVAL));
    const TempFile source(encoded(text_content(100), COMP_LZ4));
    EXPECT_EQ(outcome_text(decode_file(source.fd(), pipe_ends[1])), "errno " + std::to_string(EINVAL));
    EXPECT_EQ(outcome_text(test_file(-1)), "errno " + std::to_string(EBADF));
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

TEST(MappingFaultGuardTest, AShortenedFileFaultsIntoZerosAndIsReported) {
    // The file loses its second half under the mapping: reading there raises
    // SIGBUS, which the scope turns into zeros and a flag.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const TempFile file(Bytes(8 * page, 0x77));
    auto mapped = FileMapping::map_source(file.fd());
    const auto& mapping = std::get<FileMapping>(mapped);
    ASSERT_EQ(mapping.bytes().size(), 8 * page);
    MappingFaultScope watch(mapping.bytes().data(), mapping.bytes().size());
    ASSERT_TRUE(watch.ok());
    EXPECT_FALSE(watch.faulted());
    ASSERT_EQ(ftruncate(file.fd(), 4 * page), 0);
    const volatile std::uint8_t* bytes = mapping.bytes().data();
    EXPECT_EQ(bytes[page], 0x77);
    EXPECT_EQ(bytes[6 * page], 0);  // faulted, now zeros
    EXPECT_TRUE(watch.faulted());
}

TEST(MappingFaultGuardTest, ScopesAreKeptApart) {
    // A fault in one scope's range flags that scope only; a closed scope's
    // slot is free for the next.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const TempFile first(Bytes(2 * page, 1));
    const TempFile second(Bytes(2 * page, 2));
    auto a = FileMapping::map_source(first.fd());
    auto b = FileMapping::map_source(second.fd());
    const auto& mapping_a = std::get<FileMapping>(a);
    const auto& mapping_b = std::get<FileMapping>(b);
    MappingFaultScope watch_a(mapping_a.bytes().data(), mapping_a.bytes().size());
    MappingFaultScope watch_b(mapping_b.bytes().data(), mapping_b.bytes().size());
    ASSERT_EQ(ftruncate(second.fd(), 0), 0);
    EXPECT_EQ(static_cast<const volatile std::uint8_t*>(mapping_b.bytes().data())[page], 0);
    EXPECT_FALSE(watch_a.faulted());
    EXPECT_TRUE(watch_b.faulted());
    for (std::size_t i = 0; i < 2 * kMappingFaultSlots; ++i) {
        MappingFaultScope passing(mapping_a.bytes().data(), 1);
        ASSERT_TRUE(passing.ok());
    }
}

// AddressSanitizer's handler, which ours chains to, reports the fault and aborts.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kDeathBySignal = SIGABRT;
#else
constexpr int kDeathBySignal = SIGBUS;
#endif

TEST(MappingFaultGuardTest, FaultsOutsideEveryScopeEndTheProcessAsBefore) {
    // With the handler installed, a bus error on a mapping nobody watches still
    // ends the process by a signal, as the action before ours does: the
    // default one's SIGBUS, or a sanitizer's report and abort.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const TempFile file(Bytes(2 * page, 3));
    { MappingFaultScope installs(&page, 1); }
    EXPECT_EXIT(
        {
            auto mapped = FileMapping::map_source(file.fd());
            const auto& mapping = std::get<FileMapping>(mapped);
            if (ftruncate(file.fd(), 0) != 0) std::_Exit(1);
            std::_Exit(static_cast<const volatile std::uint8_t*>(mapping.bytes().data())[page]);
        },
        testing::KilledBySignal(kDeathBySignal), "");
}

TEST(FileDecodingTest, ASourceShortenedDuringTheDecodeIsReported) {
    // Another thread truncates the source while decode_file reads it: the
    // call ends with EIO, never with a crash. The file is large enough that
    // the truncation usually lands during the call; when the call was faster,
    // it decoded the whole file, which is fine too.
    const Bytes content = text_content(64 << 20);
    const TempFile source(encoded(content, COMP_LZ4));
    for (int attempt = 0; attempt < 5; ++attempt) {
        const TempFile target({});
        std::thread truncater([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + attempt * 3));
            if (ftruncate(source.fd(), 4096) != 0) std::abort();
        });
        const auto outcome = decode_file(source.fd(), target.fd());
        truncater.join();
        const std::string text = outcome_text(outcome);
        EXPECT_TRUE(text == "errno " + std::to_string(EIO) || text == "ok " + std::to_string(content.size()) ||
                    text.rfind("Bad magic", 0) == 0)
            << text;
        const Bytes blob = encoded(content, COMP_LZ4);
        ASSERT_EQ(pwrite(source.fd(), blob.data(), blob.size(), 0), static_cast<ssize_t>(blob.size()));
    }
}

}  // namespace
}  // namespace wexo
