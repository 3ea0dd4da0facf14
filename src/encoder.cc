// The Encoder: the payload written once into the caller's storage (the content
// copied and checksummed in one pass, or one LZ4 block compressed in place and
// then checksummed), followed by the footer.
#include "encoder.h"

#include <optional>

#include "container_format.h"
#include "crc32.h"
#include "lz4_adapter.h"
#include "page_population.h"

namespace wexo {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::int32_t kLz4HcLevel = 9;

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

// The block is compressed straight into the caller's storage, sized for the
// worst case, and the unused tail is given back afterwards: no scratch buffer
// and no second copy of the payload.
CodecStatus encode_lz4(Bytes input, CompressMode mode, std::uint32_t comp_type, OutputProvider& output) {
    const std::int32_t bound = Lz4Adapter::compress_bound(input.size());
    if (bound <= 0) return CodecError::lz4(lz4_text::kInputTooLong);
    const std::size_t capacity = static_cast<std::size_t>(bound) + FOOTER_SIZE;
    std::uint8_t* const out = output.allocate(capacity);
    if (out == nullptr) return OutOfMemory{capacity};

    const auto written = Lz4Adapter::compress_into(input, mode, {out, static_cast<std::size_t>(bound)});
    if (const auto* error = std::get_if<AdapterError>(&written)) {
        output.discard();
        return CodecError::lz4(error->text);
    }
    const std::size_t payload_size = std::get<std::size_t>(written);
    Crc32Hasher hasher;
    hasher.update({out, payload_size});
    // The adapter refuses inputs above LZ4_MAX_INPUT_SIZE, so both sizes fit the footer.
    footer_for(input.size(), payload_size, hasher.value(), comp_type).write(out + payload_size);
    if (!output.shrink(payload_size + FOOTER_SIZE)) return OutOfMemory{payload_size + FOOTER_SIZE};
    return std::nullopt;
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
