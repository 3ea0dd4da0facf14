// decode_into and the piece decoder over arbitrary bytes. decode_into must give
// decode()'s outcome when its storage has the content's size, refuse storage
// of any other size and storage that overlaps the input, and leave refused
// storage untouched; decoding an LZ4 block in pieces of any window must give
// exactly what one liblz4 call gives. Never a crash or a sanitizer report.
#include <lz4.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "codec_error.h"
#include "decode_into.h"
#include "decoder.h"
#include "fuzz_support.h"
#include "lz4_adapter.h"
#include "lz4_piece_decoder.h"

namespace wexo::fuzz {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Storage at most this large is handed out; a footer that claims more is
// tried with storage of other sizes only.
constexpr std::size_t kLargestOut = std::size_t{1} << 20;
constexpr std::uint8_t kFill = 0xA5;

std::string message_of(const CodecFailure& failure) {
    if (const auto* error = std::get_if<CodecError>(&failure)) return error->message();
    return std::holds_alternative<OutOfMemory>(failure) ? "out of memory" : "too large";
}

bool untouched(const std::vector<std::uint8_t>& out) {
    for (std::uint8_t byte : out) {
        if (byte != kFill) return false;
    }
    return true;
}

void check_decode_into(Bytes input, std::size_t delta) {
    const auto reference = decode(input);
    const std::size_t claim = input.size() >= 20 ? (input[input.size() - 20] | input[input.size() - 19] << 8 |
                                                    input[input.size() - 18] << 16 |
                                                    std::size_t{input[input.size() - 17]} << 24)
                                                 : 0;
    const std::size_t content_size =
        std::holds_alternative<ByteBuffer>(reference) ? std::get<ByteBuffer>(reference).size() : claim;
    for (std::size_t size : {content_size, content_size + delta + 1, content_size > delta ? content_size - delta - 1
                                                                                           : content_size + 2}) {
        if (size > kLargestOut) continue;
        std::vector<std::uint8_t> out(size, kFill);
        const auto failure = decode_into(input, out);
        if (const auto* content = std::get_if<ByteBuffer>(&reference)) {
            if (size == content->size()) {
                FUZZ_CHECK(!failure);
                FUZZ_CHECK(size == 0 || std::memcmp(out.data(), content->data(), size) == 0);
            } else {
                FUZZ_CHECK(failure && std::holds_alternative<OutputRefusal>(*failure));
                FUZZ_CHECK(untouched(out));
            }
            continue;
        }
        FUZZ_CHECK(failure.has_value());
        const auto& expected = std::get<CodecFailure>(reference);
        if (const auto* codec = std::get_if<CodecFailure>(&*failure)) {
            FUZZ_CHECK(message_of(*codec) == message_of(expected));
            // Only decoding may have written: a block whose CRC matches but
            // that liblz4 refuses or that yields another size than its footer
            // claims; the fuzzer can make such blocks. Every refusal before
            // decoding leaves the storage as it was.
            const auto* error = std::get_if<CodecError>(codec);
            FUZZ_CHECK(untouched(out) || (error && (error->kind() == CodecError::Kind::Lz4 ||
                                                    error->kind() == CodecError::Kind::DecompressedSizeMismatch)));
        } else {
            // Storage is refused only once every check before decoding passed,
            // so the error decode() found is one of decoding, never before it.
            const auto* error = std::get_if<CodecError>(&expected);
            FUZZ_CHECK(error && (error->kind() == CodecError::Kind::Lz4 ||
                                 error->kind() == CodecError::Kind::DecompressedSizeMismatch));
            FUZZ_CHECK(untouched(out));
        }
    }
    // Storage inside the input itself is refused whatever else holds, unless
    // an earlier check refuses the container.
    if (input.size() >= 2 && content_size <= input.size() - 1) {
        std::vector<std::uint8_t> copy(input.begin(), input.end());
        const auto before = copy;
        const auto failure = decode_into(copy, std::span(copy).subspan(1, content_size));
        if (content_size > 0) FUZZ_CHECK(failure.has_value());
        if (failure && std::holds_alternative<OutputRefusal>(*failure)) FUZZ_CHECK(copy == before);
    }
}

// The payload as an LZ4 block, claimed to yield `claim` bytes, in pieces of
// `window` against one call.
void check_pieces(Bytes block, std::size_t claim, std::size_t window) {
    std::vector<std::uint8_t> whole(claim, 0);
    auto produced = Lz4Adapter::decompress_into(block, static_cast<std::int32_t>(claim), whole);
    std::string expected;
    if (const auto* error = std::get_if<AdapterError>(&produced)) {
        expected = CodecError::lz4(error->text).message();
    } else if (std::get<std::size_t>(produced) != claim) {
        expected = CodecError::decompressed_size_mismatch(claim, std::get<std::size_t>(produced)).message();
    }
    std::vector<std::uint8_t> pieces(claim, 0);
    Lz4PieceDecoder decoder(block, claim);
    std::string got;
    std::size_t at = 0;
    while (!decoder.done()) {
        const auto piece = decoder.next(window);
        FUZZ_CHECK(piece.output_begin == at && piece.output_end >= at && piece.output_end <= claim);
        if (auto status = decoder.decode(piece, std::span(pieces).subspan(at, piece.output_end - at))) {
            got = message_of(*status);
            break;
        }
        at = piece.output_end;
    }
    FUZZ_CHECK(got == expected);
    if (expected.empty()) FUZZ_CHECK(pieces == whole);
}

}  // namespace
}  // namespace wexo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wexo::fuzz;
    if (size < 1) return 0;
    // The first byte steers: the window of the pieces and the sizes of storage
    // that miss the content's; the rest is the container.
    const std::size_t steer = data[0];
    const Bytes input(data + 1, size - 1);
    check_decode_into(input, steer % 7);

    // Mutations break the CRC, which would keep decode_into out of the
    // decompression: the input again with its payload size and CRC made to
    // match, as fuzz_decode does.
    if (input.size() < 20 || input.size() > (64 << 10) + 20) return 0;
    std::vector<std::uint8_t> repaired(input.begin(), input.end());
    const std::size_t payload_size = repaired.size() - 20;
    store_le32(repaired.data() + payload_size + 4, static_cast<std::uint32_t>(payload_size));
    store_le32(repaired.data() + payload_size + 8, zlib_crc(0, Bytes(repaired.data(), payload_size)));
    check_decode_into(repaired, steer % 7);

    // A claim no larger than the block could yield (the rest is refused
    // before any decoding) and than the storage handed out.
    const std::size_t most = payload_size * 255 + 64 < kLargestOut ? payload_size * 255 + 64 : kLargestOut;
    const std::size_t claim = (repaired[payload_size] | repaired[payload_size + 1] << 8 |
                               std::size_t{repaired[payload_size + 2]} << 16) % (most + 1);
    const std::size_t window = steer < 128 ? steer + 1 : (steer - 127) << 12;
    check_pieces(Bytes(repaired.data(), payload_size), claim, window);
    return 0;
}
