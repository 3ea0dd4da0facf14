// The Encoder's steps: the payload written once into the storage the caller
// made (the content copied and checksummed in one pass, or one LZ4 block
// compressed into kept scratch space and then copied and checksummed in one
// pass), followed by the footer.
#include "encoder.h"

#include <algorithm>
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
    // The adapter refuses LZ4 inputs above LZ4_MAX_INPUT_SIZE, and stored_size
    // those of 4 GiB and more, so both sizes fit the footer.
    Footer footer;
    footer.original_size = static_cast<std::uint32_t>(original_size);
    footer.compressed_size = static_cast<std::uint32_t>(payload_size);
    footer.crc32 = crc;
    footer.comp_type = comp_type;
    return footer;
}

CompressMode mode_for(std::uint32_t comp_type) noexcept {
    return comp_type == COMP_LZ4_HC ? CompressMode::high_compression(kLz4HcLevel) : CompressMode::fast();
}

}  // namespace

std::variant<std::size_t, ContentTooLarge> stored_size(Bytes input) noexcept {
    if (input.size() >= kContainerSizeLimit) return ContentTooLarge{input.size(), kContainerSizeLimit - 1};
    return input.size() + FOOTER_SIZE;
}

void write_stored(Bytes input, std::span<std::uint8_t> out) noexcept {
    populate_for_writing(out.data(), out.size());
    const std::uint32_t crc = crc32_copy(0, out.data(), input.data(), input.size());
    footer_for(input.size(), input.size(), crc, COMP_NONE).write(out.data() + input.size());
}

// The lease is asked for only when the room is large enough for scratch space;
// the pool refuses it above its limit, or when no memory is left for it, and the
// block then goes straight into the result.
BlockEncoder::BlockEncoder(Bytes input, std::uint32_t comp_type)
    : input_(input), comp_type_(comp_type), mode_(mode_for(comp_type)) {
    if (comp_type != COMP_LZ4 && comp_type != COMP_LZ4_HC) {
        refusal_ = CodecError::unknown_compression(comp_type);
        return;
    }
    const std::int32_t bound = Lz4Adapter::compress_bound(input.size());
    if (bound <= 0) {
        refusal_ = CodecError::lz4(lz4_text::kInputTooLong);
        return;
    }
    room_ = static_cast<std::size_t>(bound);
    if (room_ + FOOTER_SIZE < kScratchFrom) return;
    scratch_.emplace(block_scratch, room_);
    if (scratch_->data() == nullptr) scratch_.reset();
}

std::variant<std::size_t, CodecError> BlockEncoder::compress_to_scratch() {
    const auto written = Lz4Adapter::compress_into(input_, mode_, {scratch_->data(), room_});
    if (const auto* error = std::get_if<AdapterError>(&written)) return CodecError::lz4(error->text);
    block_size_ = std::get<std::size_t>(written);
    return block_size_ + FOOTER_SIZE;
}

void BlockEncoder::copy_from_scratch(std::span<std::uint8_t> out) noexcept {
    populate_for_writing(out.data(), out.size());
    const std::uint32_t crc = crc32_copy(0, out.data(), scratch_->data(), block_size_);
    footer_for(input_.size(), block_size_, crc, comp_type_).write(out.data() + block_size_);
}

std::size_t BlockEncoder::in_place_size() const noexcept { return room_ + FOOTER_SIZE; }

std::variant<std::size_t, CodecError> BlockEncoder::compress_into(std::span<std::uint8_t> out) {
    const auto written = Lz4Adapter::compress_into(input_, mode_, out.first(room_));
    if (const auto* error = std::get_if<AdapterError>(&written)) return CodecError::lz4(error->text);
    block_size_ = std::get<std::size_t>(written);
    Crc32Hasher hasher;
    hasher.update(out.first(block_size_));
    footer_for(input_.size(), block_size_, hasher.value(), comp_type_).write(out.data() + block_size_);
    return block_size_ + FOOTER_SIZE;
}

namespace {

std::variant<ByteBuffer, CodecFailure> encode_block(Bytes input, std::uint32_t comp_type) {
    BlockEncoder encoder(input, comp_type);
    if (encoder.refusal()) return *encoder.refusal();
    if (encoder.uses_scratch()) {
        const auto size = encoder.compress_to_scratch();
        if (const auto* error = std::get_if<CodecError>(&size)) return *error;
        ByteBuffer result = ByteBuffer::allocate(std::get<std::size_t>(size));
        if (!result.ok()) return OutOfMemory{std::get<std::size_t>(size)};
        encoder.copy_from_scratch(result.span());
        return result;
    }
    const std::size_t capacity = encoder.in_place_size();
    ByteBuffer result = ByteBuffer::allocate(capacity);
    if (!result.ok()) return OutOfMemory{capacity};
    const auto size = encoder.compress_into(result.span());
    if (const auto* error = std::get_if<CodecError>(&size)) return *error;
    result.set_size(std::get<std::size_t>(size));
    return result;
}

}  // namespace

std::variant<ByteBuffer, CodecFailure> encode(std::span<const std::uint8_t> input, std::uint32_t comp_type) {
    if (comp_type != COMP_NONE) return encode_block(input, comp_type);
    const auto size = stored_size(input);
    if (const auto* too_large = std::get_if<ContentTooLarge>(&size)) return *too_large;
    ByteBuffer result = ByteBuffer::allocate(std::get<std::size_t>(size));
    if (!result.ok()) return OutOfMemory{std::get<std::size_t>(size)};
    write_stored(input, result.span());
    return result;
}

}  // namespace wexo
