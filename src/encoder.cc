// The Encoder: the payload made once (the content itself, or one LZ4 block in
// scratch space), then copied and checksummed in one pass into the caller's
// storage, followed by the footer.
#include "encoder.h"

#include <optional>

#include "container_format.h"
#include "crc32.h"
#include "lz4_adapter.h"

namespace wexo {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::int32_t LZ4_HC_LEVEL = 9;

CodecStatus write_container(Bytes payload, std::size_t original_size, std::uint32_t comp_type,
                            OutputProvider& output) {
    const std::size_t total = payload.size() + FOOTER_SIZE;
    std::uint8_t* const out = output.allocate(total);
    if (out == nullptr) return OutOfMemory{total};
    Footer footer;
    footer.original_size = static_cast<std::uint32_t>(original_size);
    footer.compressed_size = static_cast<std::uint32_t>(payload.size());
    footer.crc32 = payload.empty() ? 0 : crc32_copy(0, out, payload.data(), payload.size());
    footer.comp_type = comp_type;
    footer.write(out + payload.size());
    return std::nullopt;
}

CodecStatus encode_stored(Bytes input, OutputProvider& output) {
    if (input.size() >= CONTAINER_SIZE_LIMIT) return ContentTooLarge{input.size(), CONTAINER_SIZE_LIMIT - 1};
    return write_container(input, input.size(), COMP_NONE, output);
}

CodecStatus encode_lz4(Bytes input, CompressMode mode, std::uint32_t comp_type, OutputProvider& output) {
    const auto block = Lz4Adapter::compress(input, mode);
    if (const auto* error = std::get_if<AdapterError>(&block)) return CodecError::lz4(error->text);
    if (const auto* shortage = std::get_if<AdapterOutOfMemory>(&block)) return OutOfMemory{shortage->requested};
    // The adapter refuses inputs above LZ4_MAX_INPUT_SIZE, so the size fits the footer.
    return write_container(std::get<ByteBuffer>(block).span(), input.size(), comp_type, output);
}

}  // namespace

CodecStatus encode(std::span<const std::uint8_t> input, std::uint32_t comp_type, OutputProvider& output) {
    switch (comp_type) {
        case COMP_NONE:
            return encode_stored(input, output);
        case COMP_LZ4:
            return encode_lz4(input, CompressMode::fast(), comp_type, output);
        case COMP_LZ4_HC:
            return encode_lz4(input, CompressMode::high_compression(LZ4_HC_LEVEL), comp_type, output);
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
