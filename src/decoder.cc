// The Decoder's steps: footer checks in a fixed order, the CRC over the payload
// as stored, then the payload turned into the original content straight in the
// storage the caller made; stored content, an LZ4 block of literals only, and
// the long literal runs of a block that is mostly literals, are checksummed and
// copied in one pass.
#include "decoder.h"

#include <optional>

#include "container_format.h"
#include "crc32.h"
#include "lz4_adapter.h"
#include "lz4_literal_run.h"
#include "lz4_sparse_block.h"
#include "page_population.h"

namespace wexo {
namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint32_t crc_of(Bytes payload) noexcept {
    Crc32Hasher hasher;
    hasher.update(payload);
    return hasher.value();
}

// The most an LZ4 block of `block_size` bytes can decode to, with room to spare.
// A literal costs one input byte; a match of 19 + 255k bytes costs at least 3 + k
// input bytes; so no byte of a block yields more than 255 bytes of output. The
// spare 64 bytes keep liblz4's end-of-output checks, which look at most 64 bytes
// ahead of the end of the output, from firing at a capacity of this size where
// they would not fire at a larger one.
std::uint64_t lz4_output_cap(std::size_t block_size) noexcept {
    return 255 * std::uint64_t{block_size} + 64;
}

// liblz4 decodes the whole block into `out`, which holds exactly the content's
// claimed size.
CodecStatus decompress_checked(Bytes block, std::uint32_t original_size, std::span<std::uint8_t> out) {
    const auto produced = Lz4Adapter::decompress_into(block, static_cast<std::int32_t>(original_size), out);
    if (const auto* error = std::get_if<AdapterError>(&produced)) return CodecError::lz4(error->text);
    const std::size_t length = std::get<std::size_t>(produced);
    if (length != original_size) return CodecError::decompressed_size_mismatch(original_size, length);
    return std::nullopt;
}

// Below this many bytes of content the pass saved is a matter of nanoseconds,
// and an LZ4 block may meet liblz4's rules for the smallest blocks (an empty
// one must be a single zero byte), so it goes to liblz4.
constexpr std::size_t kLiteralRunFrom = 64;

// The literals of an LZ4 block that is one run of them exactly as long as the
// content, of a size that liblz4 accepts: what liblz4 would make of the block
// after the CRC pass is a copy of them, so they are copied as stored content is.
// Incompressible content compresses to such blocks, and this halves the passes
// over it. The outcomes are the ones the CRC pass and liblz4 give.
std::optional<Bytes> literal_content(Bytes payload, const Container& container) noexcept {
    if (container.comp_type != COMP_LZ4 && container.comp_type != COMP_LZ4_HC) return std::nullopt;
    if (container.original_size < kLiteralRunFrom) return std::nullopt;
    if (Lz4Adapter::check_decompressed_size(static_cast<std::int32_t>(container.original_size))) return std::nullopt;
    const auto literals = literal_run(payload);
    if (!literals || literals->size() != container.original_size) return std::nullopt;
    return literals;
}

// From this much content a block of long literal runs goes through the pass
// that copies them with the CRC; below it the pass saves too little.
constexpr std::size_t kSparseFrom = 16 * 1024;

// Whether an LZ4 block may be one of long literal runs with a few matches:
// such a block is about as large as its content. The sparse pass needs the
// result's storage before the CRC is known, so this also keeps a damaged
// footer from costing more memory than about the size of the container.
bool may_be_sparse(Bytes payload, const Container& container) noexcept {
    if (container.comp_type != COMP_LZ4 && container.comp_type != COMP_LZ4_HC) return false;
    if (container.original_size < kSparseFrom) return false;
    if (Lz4Adapter::check_decompressed_size(static_cast<std::int32_t>(container.original_size))) return false;
    if (container.original_size > payload.size() + payload.size() / 16) return false;
    // A first literal run of 15 or more bytes: the token's high half all ones.
    return (payload[0] >> 4) == 15;
}

}  // namespace

std::variant<Container, CodecError> read_container(Bytes input) {
    const std::size_t n = input.size();
    if (n < FOOTER_SIZE) return CodecError::too_small(n);
    const std::size_t payload_size = n - FOOTER_SIZE;
    const Footer footer = Footer::read(input.data() + payload_size);
    if (!footer.has_valid_magic()) return CodecError::bad_magic(footer.magic);
    if (footer.compressed_size != payload_size) {
        return CodecError::size_mismatch(footer.compressed_size, payload_size);
    }
    return Container{input.first(payload_size), footer.original_size, footer.crc32, footer.comp_type};
}

DecodeRoute route_of(const Container& container) noexcept {
    const Bytes payload = container.payload;
    if (container.comp_type == COMP_NONE && container.original_size == payload.size()) {
        return {DecodeRoute::Kind::Copy, payload.size(), payload};
    }
    if (const auto literals = literal_content(payload, container)) {
        return {DecodeRoute::Kind::Copy, literals->size(), *literals};
    }
    if (may_be_sparse(payload, container)) return {DecodeRoute::Kind::Sparse, container.original_size, {}};
    return {DecodeRoute::Kind::Checked, 0, {}};
}

CodecFailure storage_refused(const Container& container, std::size_t size) {
    const std::uint32_t crc = crc_of(container.payload);
    if (crc != container.crc32) return CodecError::crc_mismatch(container.crc32, crc);
    return OutOfMemory{size};
}

// The one read of the content both copies and checksums it; the block's token
// and length before literals are checksummed first.
CodecStatus copy_checked(const Container& container, Bytes content, std::span<std::uint8_t> out) {
    populate_for_writing(out.data(), out.size());
    const Bytes head = container.payload.first(container.payload.size() - content.size());
    const std::uint32_t crc = crc32_copy(head.empty() ? 0 : crc_of(head), out.data(), content.data(), content.size());
    if (crc != container.crc32) return CodecError::crc_mismatch(container.crc32, crc);
    return std::nullopt;
}

// The sequences of long literal runs are decoded with the CRC of what they
// occupy in the block, in one pass, and the CRC of the rest follows. A block
// the pass took to its end is then complete; one it stopped in (content that
// turns compressible, or a block liblz4 would refuse) goes to liblz4 whole,
// over what the pass wrote, as it would have without the pass. Either way the
// outcomes are the ones the CRC pass and liblz4 give: a damaged block reports
// its CRC first, and the pass only takes sequences that liblz4 decodes alike.
std::variant<bool, CodecError> decode_sparse(const Container& container, std::span<std::uint8_t> out) {
    const Bytes payload = container.payload;
    populate_for_writing(out.data(), out.size());
    const SparsePrefix done = decode_sparse_prefix(payload, out);
    const std::uint32_t crc = update_fastest(done.crc, payload.data() + done.crc_end, payload.size() - done.crc_end);
    if (crc != container.crc32) return CodecError::crc_mismatch(container.crc32, crc);
    return done.input_used == payload.size();
}

CodecStatus decode_rest_of_sparse(const Container& container, std::span<std::uint8_t> out) {
    return decompress_checked(container.payload, container.original_size, out);
}

CodecStatus check_crc(const Container& container) {
    const std::uint32_t crc = crc_of(container.payload);
    if (crc != container.crc32) return CodecError::crc_mismatch(container.crc32, crc);
    return std::nullopt;
}

std::variant<ResultSize, CodecError> check_result(const Container& container) {
    switch (container.comp_type) {
        case COMP_NONE:
            return CodecError::decompressed_size_mismatch(container.original_size, container.payload.size());
        case COMP_LZ4:
        case COMP_LZ4_HC:
            break;
        default:
            return CodecError::unknown_compression(container.comp_type);
    }
    // Sizes of 2^31 and above arrive negative, as liblz4 would see them.
    const auto size = static_cast<std::int32_t>(container.original_size);
    if (const AdapterError* error = Lz4Adapter::check_decompressed_size(size)) return CodecError::lz4(error->text);
    // A footer can claim up to LZ4_MAX_INPUT_SIZE bytes from a block of a few
    // bytes. Such a claim cannot come true, and the result is never made for it.
    const std::uint64_t cap = lz4_output_cap(container.payload.size());
    if (container.original_size > cap) return ResultSize{0, cap};
    return ResultSize{container.original_size, 0};
}

CodecFailure decode_capped(const Container& container, std::uint64_t cap) {
    auto result = Lz4Adapter::decompress(container.payload, static_cast<std::int32_t>(cap));
    if (const auto* error = std::get_if<AdapterError>(&result)) return CodecError::lz4(error->text);
    if (const auto* shortage = std::get_if<OutOfMemory>(&result)) return *shortage;
    return CodecError::decompressed_size_mismatch(container.original_size,
                                                  std::get<ByteBuffer>(result).size());
}

// The claim is at most 255 times the block, which a genuine block of that size
// can also yield, so asking for its pages up front commits no more than a valid
// container can make the decoder write.
CodecStatus decode_block(const Container& container, std::span<std::uint8_t> out) {
    populate_for_writing(out.data(), out.size());
    return decompress_checked(container.payload, container.original_size, out);
}

namespace {

// Storage for the owned-buffer sequence; a result of 0 bytes still gets a
// writable (empty) span.
std::span<std::uint8_t> span_of(ByteBuffer& buffer) noexcept {
    static std::uint8_t empty;
    return buffer.size() == 0 ? std::span<std::uint8_t>(&empty, 0) : buffer.span();
}

// The status is had before the result is given up.
std::variant<ByteBuffer, CodecFailure> made_from(CodecStatus status, ByteBuffer& result) {
    if (status) return std::move(*status);
    return std::move(result);
}

}  // namespace

std::variant<ByteBuffer, CodecFailure> decode(Bytes input) {
    const auto read = read_container(input);
    if (const auto* error = std::get_if<CodecError>(&read)) return *error;
    const Container& container = std::get<Container>(read);
    const DecodeRoute route = route_of(container);
    if (route.kind != DecodeRoute::Kind::Checked) {
        ByteBuffer result = ByteBuffer::allocate(route.result_size);
        if (!result.ok()) return storage_refused(container, route.result_size);
        if (route.kind == DecodeRoute::Kind::Copy) {
            return made_from(copy_checked(container, route.content, span_of(result)), result);
        }
        const auto complete = decode_sparse(container, span_of(result));
        if (const auto* error = std::get_if<CodecError>(&complete)) return *error;
        if (std::get<bool>(complete)) return result;
        return made_from(decode_rest_of_sparse(container, span_of(result)), result);
    }
    if (CodecStatus damaged = check_crc(container)) return std::move(*damaged);
    const auto claim = check_result(container);
    if (const auto* error = std::get_if<CodecError>(&claim)) return *error;
    const ResultSize size = std::get<ResultSize>(claim);
    if (size.cap != 0) return decode_capped(container, size.cap);
    ByteBuffer result = ByteBuffer::allocate(size.size);
    if (!result.ok()) return OutOfMemory{size.size};
    return made_from(decode_block(container, span_of(result)), result);
}

}  // namespace wexo
