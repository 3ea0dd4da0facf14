// encode with every compression type, then check the container field by field
// against the input (the LZ4 block through liblz4 itself, the CRC through zlib)
// and decode it back. A type outside 0-2 must be refused before any storage is
// asked for.
#include <lz4.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "codec_error.h"
#include "decoder.h"
#include "encoder.h"
#include "fuzz_support.h"

namespace {

using Bytes = std::span<const std::uint8_t>;

// Each byte is widened to 32 unsigned bits before its shift; as an int, a top byte of 0x80 or more
// would be shifted into the sign bit. The bytes 01 02 00 00 give 513.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The sizes are compared first because this form of std::equal reads as many bytes from b as a
// holds.
bool same_bytes(Bytes a, Bytes b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

void check_round_trip(Bytes content, std::uint32_t comp_type) {
    using namespace wexo;
    using namespace wexo::fuzz;

    // Results are allocated at exactly their size (an LZ4 block's at its room
    // for the worst case), so that AddressSanitizer catches a write past it.
    const auto encoded = encode(content, comp_type);
    FUZZ_CHECK(std::holds_alternative<ByteBuffer>(encoded));
    const Bytes container = std::get<ByteBuffer>(encoded).span();
    FUZZ_CHECK(container.size() >= 20);
    const std::size_t payload_size = container.size() - 20;
    const Bytes payload = container.first(payload_size);
    const std::uint8_t* footer = container.data() + payload_size;
    FUZZ_CHECK(le32(footer) == content.size());
    FUZZ_CHECK(le32(footer + 4) == payload_size);
    FUZZ_CHECK(le32(footer + 8) == zlib_crc(0, payload));
    FUZZ_CHECK(le32(footer + 12) == comp_type);
    FUZZ_CHECK(std::memcmp(footer + 16, "WEXO", 4) == 0);

    if (comp_type == 0) {
        FUZZ_CHECK(same_bytes(payload, content));
    } else {
        FUZZ_CHECK(payload_size <= static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(content.size()))));
        std::vector<std::uint8_t> unpacked(content.size());
        const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data()),
                                                 reinterpret_cast<char*>(unpacked.data()),
                                                 static_cast<int>(payload_size), static_cast<int>(unpacked.size()));
        FUZZ_CHECK(produced >= 0 && same_bytes(Bytes(unpacked.data(), static_cast<std::size_t>(produced)), content));
    }

    const auto decoded = decode(container);
    FUZZ_CHECK(std::holds_alternative<ByteBuffer>(decoded));
    FUZZ_CHECK(same_bytes(std::get<ByteBuffer>(decoded).span(), content));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wexo;
    const Bytes content(data, size);
    for (const std::uint32_t comp_type : {0u, 1u, 2u}) {
        check_round_trip(content, comp_type);
    }

    // The first four bytes pick an invalid type, so every value gets its turn.
    std::uint32_t invalid = 3;
    if (size >= 4) invalid = std::max<std::uint32_t>(le32(data), 3);
    const auto refused = encode(content, invalid);
    const CodecFailure* status = std::get_if<CodecFailure>(&refused);
    FUZZ_CHECK(status != nullptr && std::holds_alternative<CodecError>(*status));
    FUZZ_CHECK(std::get<CodecError>(*status) == CodecError::unknown_compression(invalid));
    return 0;
}
