// The Encoder: the payload written once into the caller's storage (the content
// copied and checksummed in one pass, or one LZ4 block compressed into kept
// scratch space and then copied and checksummed in one pass), followed by the
// footer.
#include "encoder.h"

#include <optional>

#include "container_format.h"
#include "crc32.h"
#include "lz4_adapter.h"
#include "page_population.h"
#include "scratch_pool.h"

namespace wexo {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::int32_t kLz4HcLevel = 9;

// Blocks whose room for the worst case is this large or larger are compressed
// into scratch space kept between calls and then copied into storage of their
// exact size. Room as large as that, got new on every call, is a mapping of its
// own in glibc (from 128 KiB, the least it maps), which a steady loop would pay
// for in fresh pages on every call; the copy costs far less, for it is fused
// with the CRC that the payload needs anyway. Smaller room comes from the
// allocator's heap, so those blocks are compressed straight into the result.
constexpr std::size_t kScratchFrom = 128 * 1024;
// Room for the blocks of inputs up to 16 MiB is kept; beyond that the room is
// not kept (scratch_pool.h has the bound this sets): those blocks are
// compressed straight into the result, whose fresh pages are asked for in few
// requests (page_population.h). Up to 16 MiB the fresh pages cost more than the
// copy; at 64 MiB the result's own pages are fresh on every call either way
// (glibc maps every block of 32 MiB or more), and keeping room that large would
// hold too much memory (figures: docs/benchmarks.md).
constexpr std::size_t kScratchUpTo = LZ4_COMPRESSBOUND(16 << 20);

constinit ScratchPool block_scratch(kScratchUpTo);

Footer footer_for(std::size_t original_size, std::size_t payload_size, std::uint32_t crc, std::uint32_t comp_type) {
    Footer footer;
    footer.original_size = static_cast<std::uint32_t>(original_size);
    footer.compressed_size = static_cast<std::uint32_t>(payload_size);
    footer.crc32 = crc;
    footer.comp_type = comp_type;
    return footer;
}

CodecStatus encode_stored(Bytes input, OutputProvider& output) {
    if (input.size() >= kContainerSizeLimit) return ContentTooLarge{input.size(), kContainerSizeLimit - 1};
    const std::size_t total = input.size() + FOOTER_SIZE;
    std::uint8_t* const out = output.allocate(total);
    if (out == nullptr) return OutOfMemory{total};
    populate_for_writing(out, total);
    const std::uint32_t crc = crc32_copy(0, out, input.data(), input.size());
    footer_for(input.size(), input.size(), crc, COMP_NONE).write(out + input.size());
    return std::nullopt;
}

Footer lz4_footer(Bytes input, std::size_t payload_size, std::uint32_t crc, std::uint32_t comp_type) {
    // The adapter refuses inputs above LZ4_MAX_INPUT_SIZE, so both sizes fit the footer.
    return footer_for(input.size(), payload_size, crc, comp_type);
}

// The block is compressed into kept scratch space, then copied into the
// caller's storage of its exact size, checksummed on the way.
CodecStatus encode_lz4_via_scratch(Bytes input, CompressMode mode, std::uint32_t comp_type, std::uint8_t* scratch,
                                   std::size_t bound, OutputProvider& output) {
    output.starting_work(bound);
    const auto written = Lz4Adapter::compress_into(input, mode, {scratch, bound});
    if (const auto* error = std::get_if<AdapterError>(&written)) return CodecError::lz4(error->text);
    const std::size_t payload_size = std::get<std::size_t>(written);
    const std::size_t total = payload_size + FOOTER_SIZE;
    std::uint8_t* const out = output.allocate(total);
    if (out == nullptr) return OutOfMemory{total};
    populate_for_writing(out, total);
    const std::uint32_t crc = crc32_copy(0, out, scratch, payload_size);
    lz4_footer(input, payload_size, crc, comp_type).write(out + payload_size);
    return std::nullopt;
}

// The block is compressed straight into the caller's storage, sized for the
// worst case, and the unused tail is given back afterwards.
CodecStatus encode_lz4_in_place(Bytes input, CompressMode mode, std::uint32_t comp_type, std::size_t bound,
                                OutputProvider& output) {
    const std::size_t capacity = bound + FOOTER_SIZE;
    std::uint8_t* const out = output.allocate(capacity);
    if (out == nullptr) return OutOfMemory{capacity};

    output.starting_work(bound);
    const auto written = Lz4Adapter::compress_into(input, mode, {out, bound});
    if (const auto* error = std::get_if<AdapterError>(&written)) {
        output.discard();
        return CodecError::lz4(error->text);
    }
    const std::size_t payload_size = std::get<std::size_t>(written);
    Crc32Hasher hasher;
    hasher.update({out, payload_size});
    lz4_footer(input, payload_size, hasher.value(), comp_type).write(out + payload_size);
    if (!output.shrink(payload_size + FOOTER_SIZE)) return OutOfMemory{payload_size + FOOTER_SIZE};
    return std::nullopt;
}

CodecStatus encode_lz4(Bytes input, CompressMode mode, std::uint32_t comp_type, OutputProvider& output) {
    const std::int32_t signed_bound = Lz4Adapter::compress_bound(input.size());
    if (signed_bound <= 0) return CodecError::lz4(lz4_text::kInputTooLong);
    const auto bound = static_cast<std::size_t>(signed_bound);
    if (bound + FOOTER_SIZE >= kScratchFrom) {
        // Refused above its limit, or when no memory is left for it.
        const ScratchLease scratch(block_scratch, bound);
        if (scratch.data() != nullptr) {
            return encode_lz4_via_scratch(input, mode, comp_type, scratch.data(), bound, output);
        }
    }
    return encode_lz4_in_place(input, mode, comp_type, bound, output);
}

}  // namespace

CodecStatus encode(std::span<const std::uint8_t> input, std::uint32_t comp_type, OutputProvider& output) {
    switch (comp_type) {
        case COMP_NONE:
            return encode_stored(input, output);
        case COMP_LZ4:
            return encode_lz4(input, CompressMode::fast(), comp_type, output);
        case COMP_LZ4_HC:
            return encode_lz4(input, CompressMode::high_compression(kLz4HcLevel), comp_type, output);
        default:
            return CodecError::unknown_compression(comp_type);
    }
}

std::variant<ByteBuffer, CodecFailure> encode(std::span<const std::uint8_t> input, std::uint32_t comp_type) {
    BufferOutput output;
    if (CodecStatus failure = encode(input, comp_type, output)) return std::move(*failure);
    return output.take();
}

}  // namespace wexo
