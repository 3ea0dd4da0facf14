// The Decoder: footer checks in a fixed order, the CRC over the payload as
// stored, then the payload turned into the original content straight in the
// caller's storage; stored content, an LZ4 block of literals only, and the long
// literal runs of a block that is mostly literals, are checksummed and copied in
// one pass.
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

// Storage for `size` bytes was refused before the payload's CRC was checked. A
// damaged container must report its damage, not the shortage of memory.
CodecStatus storage_refused(Bytes payload, const Footer& footer, std::size_t size) noexcept {
    const std::uint32_t crc = crc_of(payload);
    if (crc != footer.crc32) return CodecError::crc_mismatch(footer.crc32, crc);
    return OutOfMemory{size};
}

// Content that lies in the payload as it is: all of it for stored content, or
// the literals of an LZ4 block that holds nothing else, after its token and
// length. The one read of the content both copies and checksums it.
CodecStatus copy_checked(Bytes payload, Bytes content, const Footer& footer, OutputProvider& output) {
    std::uint8_t* const out = output.allocate(content.size());
    if (out == nullptr) return storage_refused(payload, footer, content.size());
    populate_for_writing(out, content.size());
    const Bytes head = payload.first(payload.size() - content.size());
    const std::uint32_t crc = crc32_copy(head.empty() ? 0 : crc_of(head), out, content.data(), content.size());
    if (crc != footer.crc32) {
        output.discard();
        return CodecError::crc_mismatch(footer.crc32, crc);
    }
    return std::nullopt;
}

CodecError lz4_error(const AdapterError& error) { return CodecError::lz4(error.text); }

// liblz4 decodes the whole block into the storage asked for, which holds
// exactly the content's claimed size; on failure the storage is dropped.
CodecStatus decompress_checked(Bytes block, std::uint32_t original_size, std::span<std::uint8_t> storage,
                               OutputProvider& output) {
    const auto produced = Lz4Adapter::decompress_into(block, static_cast<std::int32_t>(original_size), storage);
    if (const auto* error = std::get_if<AdapterError>(&produced)) {
        output.discard();
        return lz4_error(*error);
    }
    const std::size_t length = std::get<std::size_t>(produced);
    if (length != original_size) {
        output.discard();
        return CodecError::decompressed_size_mismatch(original_size, length);
    }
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
std::optional<Bytes> literal_content(Bytes payload, const Footer& footer) noexcept {
    if (footer.comp_type != COMP_LZ4 && footer.comp_type != COMP_LZ4_HC) return std::nullopt;
    if (footer.original_size < kLiteralRunFrom) return std::nullopt;
    if (Lz4Adapter::check_decompressed_size(static_cast<std::int32_t>(footer.original_size))) return std::nullopt;
    const auto literals = literal_run(payload);
    if (!literals || literals->size() != footer.original_size) return std::nullopt;
    return literals;
}

// From this much content a block of long literal runs goes through the pass
// that copies them with the CRC; below it the pass saves too little.
constexpr std::size_t kSparseFrom = 16 * 1024;

// Whether an LZ4 block may be one of long literal runs with a few matches:
// such a block is about as large as its content. The sparse pass asks for the
// result's storage before the CRC is known, so this also keeps a damaged
// footer from costing more memory than about the size of the container.
bool may_be_sparse(Bytes payload, const Footer& footer) noexcept {
    if (footer.comp_type != COMP_LZ4 && footer.comp_type != COMP_LZ4_HC) return false;
    if (footer.original_size < kSparseFrom) return false;
    if (Lz4Adapter::check_decompressed_size(static_cast<std::int32_t>(footer.original_size))) return false;
    if (footer.original_size > payload.size() + payload.size() / 16) return false;
    // A first literal run of 15 or more bytes: the token's high half all ones.
    return (payload[0] >> 4) == 15;
}

// The sequences of long literal runs are decoded with the CRC of what they
// occupy in the block, in one pass, and the CRC of the rest follows. A block
// the pass took to its end is then complete; one it stopped in (content that
// turns compressible, or a block liblz4 would refuse) goes to liblz4 whole,
// over what the pass wrote, as it would have without the pass. Either way the
// outcomes are the ones the CRC pass and liblz4 give: a damaged block reports
// its CRC first, and the pass only takes sequences that liblz4 decodes alike.
CodecStatus decode_sparse(Bytes payload, const Footer& footer, OutputProvider& output) {
    const std::size_t size = footer.original_size;
    std::uint8_t* const out = output.allocate(size);
    if (out == nullptr) return storage_refused(payload, footer, size);
    populate_for_writing(out, size);
    const std::span<std::uint8_t> storage(out, size);
    const SparsePrefix done = decode_sparse_prefix(payload, storage);
    const std::uint32_t crc =
        update_hardware(done.crc, payload.data() + done.crc_end, payload.size() - done.crc_end);
    if (crc != footer.crc32) {
        output.discard();
        return CodecError::crc_mismatch(footer.crc32, crc);
    }
    if (done.input_used == payload.size()) return std::nullopt;  // the pass decoded all of it
    output.starting_work(size);
    return decompress_checked(payload, footer.original_size, storage, output);
}

// A footer can claim up to LZ4_MAX_INPUT_SIZE bytes from a block of a few bytes.
// Such a claim cannot come true, so the block is decoded into scratch space that
// is just large enough to see what it really yields, and the caller's storage is
// never asked for: a hostile footer costs memory in proportion to the input only.
CodecStatus decode_lz4_capped(Bytes block, std::uint32_t original_size, std::uint64_t cap,
                              OutputProvider& output) {
    output.starting_work(static_cast<std::size_t>(cap));
    auto result = Lz4Adapter::decompress(block, static_cast<std::int32_t>(cap));
    if (const auto* error = std::get_if<AdapterError>(&result)) return lz4_error(*error);
    if (const auto* shortage = std::get_if<OutOfMemory>(&result)) return *shortage;
    return CodecError::decompressed_size_mismatch(original_size, std::get<ByteBuffer>(result).size());
}

CodecStatus decode_lz4(Bytes block, std::uint32_t original_size, OutputProvider& output) {
    // Sizes of 2^31 and above arrive negative, as liblz4 would see them.
    const auto size = static_cast<std::int32_t>(original_size);
    if (const AdapterError* error = Lz4Adapter::check_decompressed_size(size)) return lz4_error(*error);

    const std::uint64_t cap = lz4_output_cap(block.size());
    if (original_size > cap) return decode_lz4_capped(block, original_size, cap, output);

    std::uint8_t* const out = output.allocate(original_size);
    if (out == nullptr) return OutOfMemory{original_size};
    // Decompression is slower than a copy, so a caller that lets other work run
    // during long calls can do so for shorter results than it would for a copy.
    output.starting_work(original_size);
    // The claim is at most 255 times the block, which a genuine block of that
    // size can also yield, so asking for its pages up front commits no more than
    // a valid container can make the decoder write.
    populate_for_writing(out, original_size);
    return decompress_checked(block, original_size, {out, original_size}, output);
}

}  // namespace

CodecStatus decode(std::span<const std::uint8_t> input, OutputProvider& output) {
    const std::size_t n = input.size();
    if (n < FOOTER_SIZE) return CodecError::too_small(n);
    const std::size_t payload_size = n - FOOTER_SIZE;
    const Footer footer = Footer::read(input.data() + payload_size);
    if (!footer.has_valid_magic()) return CodecError::bad_magic(footer.magic);
    if (footer.compressed_size != payload_size) {
        return CodecError::size_mismatch(footer.compressed_size, payload_size);
    }
    const Bytes payload = input.first(payload_size);

    if (footer.comp_type == COMP_NONE && footer.original_size == payload_size) {
        return copy_checked(payload, payload, footer, output);
    }

    if (const auto literals = literal_content(payload, footer)) {
        return copy_checked(payload, *literals, footer, output);
    }
    if (may_be_sparse(payload, footer)) return decode_sparse(payload, footer, output);

    const std::uint32_t crc = crc_of(payload);
    if (crc != footer.crc32) return CodecError::crc_mismatch(footer.crc32, crc);
    switch (footer.comp_type) {
        case COMP_NONE:
            return CodecError::decompressed_size_mismatch(footer.original_size, payload_size);
        case COMP_LZ4:
        case COMP_LZ4_HC:
            return decode_lz4(payload, footer.original_size, output);
        default:
            return CodecError::unknown_compression(footer.comp_type);
    }
}

std::variant<ByteBuffer, CodecFailure> decode(std::span<const std::uint8_t> input) {
    BufferOutput output;
    if (CodecStatus failure = decode(input, output)) return std::move(*failure);
    return output.take();
}

}  // namespace wexo
