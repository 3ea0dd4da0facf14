// decode over arbitrary bytes. Errors are expected; what must never happen is a
// crash, a sanitizer report, a leak, an outcome that differs from a plain
// re-derivation of the container rules (written here against zlib and liblz4
// directly), or storage left with the caller after a failure.
#include <lz4.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "codec_error.h"
#include "decoder.h"
#include "fuzz_support.h"

namespace wexo::fuzz {
namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Reference decompression runs with this capacity at most. A block of up to
// kLargestComparedPayload bytes cannot yield that much, so the capacity never
// binds and the outcome equals that of the footer's (possibly huge) size.
constexpr std::size_t kReferenceCapacity = std::size_t{32} << 20;
constexpr std::size_t kLargestComparedPayload = 64 * 1024;

std::uint8_t* reference_output() {
    static std::vector<std::uint8_t> buffer(kReferenceCapacity);
    return buffer.data();
}

struct Expected {
    std::optional<CodecError> error;
    Bytes content;  // on success; points into the input or the reference buffer
};

Expected expected_outcome(Bytes input) {
    if (input.size() < 20) return {CodecError::too_small(input.size()), {}};
    const std::size_t payload_size = input.size() - 20;
    const std::uint8_t* footer = input.data() + payload_size;
    const std::uint32_t original_size = le32(footer);
    const std::uint32_t compressed_size = le32(footer + 4);
    const std::uint32_t crc = le32(footer + 8);
    const std::uint32_t comp_type = le32(footer + 12);
    if (std::memcmp(footer + 16, "WEXO", 4) != 0) {
        return {CodecError::bad_magic({footer[16], footer[17], footer[18], footer[19]}), {}};
    }
    if (compressed_size != payload_size) return {CodecError::size_mismatch(compressed_size, payload_size), {}};
    const Bytes payload = input.first(payload_size);
    const std::uint32_t actual_crc = zlib_crc(0, payload);
    if (actual_crc != crc) return {CodecError::crc_mismatch(crc, actual_crc), {}};

    if (comp_type == 0) {
        if (original_size != payload_size) {
            return {CodecError::decompressed_size_mismatch(original_size, payload_size), {}};
        }
        return {std::nullopt, payload};
    }
    if (comp_type != 1 && comp_type != 2) return {CodecError::unknown_compression(comp_type), {}};

    // liblz4 takes the size as a signed 32-bit value.
    const auto size = static_cast<std::int32_t>(original_size);
    if (size < 0) return {CodecError::lz4("Size parameter must not be negative."), {}};
    if (size > 0x7E000000) return {CodecError::lz4("Given size parameter is too big"), {}};
    const int capacity = static_cast<int>(std::min<std::size_t>(original_size, kReferenceCapacity));
    std::uint8_t* const out = reference_output();
    const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data()),
                                             reinterpret_cast<char*>(out), static_cast<int>(payload_size), capacity);
    if (produced < 0) return {CodecError::lz4("Decompression failed. Input invalid or too long?"), {}};
    if (static_cast<std::uint32_t>(produced) != original_size) {
        return {CodecError::decompressed_size_mismatch(original_size, static_cast<std::size_t>(produced)), {}};
    }
    return {std::nullopt, Bytes(out, static_cast<std::size_t>(produced))};
}

}  // namespace
}  // namespace wexo::fuzz

namespace wexo::fuzz {
namespace {

void check_decode(Bytes input) {
    // The result is allocated at exactly its size, so that AddressSanitizer
    // catches a write one byte past it.
    const auto outcome = decode(input);
    const CodecFailure* status = std::get_if<CodecFailure>(&outcome);
    // Inputs this small never justify running out of memory, nor is the
    // content-size limit of the Encoder something the Decoder can report.
    FUZZ_CHECK(!status || std::holds_alternative<CodecError>(*status));
    if (status) FUZZ_CHECK(is_one_line_of_ascii(std::get<CodecError>(*status).message()));
    if (input.size() > kLargestComparedPayload + 20) return;

    const Expected expected = expected_outcome(input);
    if (expected.error) {
        FUZZ_CHECK(status != nullptr);
        FUZZ_CHECK(std::get<CodecError>(*status) == *expected.error);
    } else {
        FUZZ_CHECK(status == nullptr);
        const Bytes got = std::get<ByteBuffer>(outcome).span();
        FUZZ_CHECK(got.size() == expected.content.size());
        FUZZ_CHECK(std::equal(got.begin(), got.end(), expected.content.begin()));
    }
}

}  // namespace
}  // namespace wexo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wexo::fuzz;
    check_decode(Bytes(data, size));

    // Nearly every mutation of a payload breaks its CRC, which would keep the
    // fuzzer out of the decompression. So the input is tried a second time with
    // the payload size and CRC in its footer made to match.
    if (size < 20 || size > kLargestComparedPayload + 20) return 0;
    std::vector<std::uint8_t> repaired(data, data + size);
    const std::size_t payload_size = size - 20;
    store_le32(repaired.data() + payload_size + 4, static_cast<std::uint32_t>(payload_size));
    store_le32(repaired.data() + payload_size + 8, zlib_crc(0, Bytes(repaired.data(), payload_size)));
    check_decode(repaired);
    return 0;
}
