#include "decode_into.h"

#include <cstdint>
#include <cstring>

#include "lz4_adapter.h"
#include "lz4_sequence_walk.h"
#include "page_population.h"
#include "scratch_pool.h"

namespace wexo {

std::string OutputSizeMismatch::message() const {
    return "out holds " + std::to_string(output_size) + " bytes, but the content is " + std::to_string(content_size) +
           " bytes";
}

std::string OutputOverlapsInput::message() const { return "out overlaps the container that is being decoded"; }

std::variant<ContentPlan, CodecError> plan_content(const Container& container) {
    const DecodeRoute route = route_of(container);
    if (route.kind == DecodeRoute::Kind::Copy) {
        return ContentPlan{ContentPlan::Kind::Copy, route.result_size, route.content, 0};
    }
    // A block of long literal runs decodes through liblz4 here: the pass that
    // copies them with the CRC would write before the CRC is known.
    auto claim = check_result(container);
    if (auto* error = std::get_if<CodecError>(&claim)) return std::move(*error);
    const ResultSize size = std::get<ResultSize>(claim);
    if (size.cap != 0) return ContentPlan{ContentPlan::Kind::Capped, 0, {}, size.cap};
    return ContentPlan{ContentPlan::Kind::Block, size.size, {}, 0};
}

std::optional<OutputRefusal> check_output(std::size_t content_size, std::span<const std::uint8_t> input,
                                          std::span<std::uint8_t> out) noexcept {
    if (out.size() != content_size) return OutputSizeMismatch{content_size, out.size()};
    if (out.empty() || input.empty()) return std::nullopt;
    // Compared as addresses: the two spans may belong to unrelated objects.
    const auto in_begin = reinterpret_cast<std::uintptr_t>(input.data());
    const auto out_begin = reinterpret_cast<std::uintptr_t>(out.data());
    if (out_begin < in_begin + input.size() && in_begin < out_begin + out.size()) return OutputOverlapsInput{};
    return std::nullopt;
}

namespace {

// A block that does not yield exactly the claimed size, by its walk, is decoded
// off to the side, into storage of the claimed size as the module decodes it,
// so that the outcome is the module's and the caller's storage stays untouched.
// Only a block that liblz4 would yield otherwise than its walk says (which
// takes a block made for it) goes the other way.
CodecStatus decode_aside(const Container& container, std::span<std::uint8_t> out) {
    auto result = Lz4Adapter::decompress(container.payload, static_cast<std::int32_t>(container.original_size));
    if (const auto* error = std::get_if<AdapterError>(&result)) return CodecError::lz4(error->text);
    if (const auto* shortage = std::get_if<OutOfMemory>(&result)) return *shortage;
    const ByteBuffer& content = std::get<ByteBuffer>(result);
    if (content.size() != container.original_size) {
        return CodecError::decompressed_size_mismatch(container.original_size, content.size());
    }
    if (!out.empty()) std::memcpy(out.data(), content.data(), out.size());
    return std::nullopt;
}

// Up to this size the block is decoded into scratch space kept between calls
// and copied into `out` once it is known good, so that `out` is written only on
// success: the copy, in cache, costs about a tenth of the decoding, where a walk
// of the block's sequences costs about as much as the decoding itself on text.
// Zarr's and numcodecs' chunks (256 KiB to 4 MiB) all take this way; larger
// storage is walked, and decoded in place.
constexpr std::size_t kDecodedAsideUpTo = std::size_t{4} << 20;
constinit ScratchPool aside_scratch(kDecodedAsideUpTo);

CodecStatus decode_in_scratch(const Container& container, std::span<std::uint8_t> out, std::uint8_t* scratch) {
    const auto produced = Lz4Adapter::decompress_into(
        container.payload, static_cast<std::int32_t>(container.original_size), {scratch, out.size()});
    if (const auto* error = std::get_if<AdapterError>(&produced)) return CodecError::lz4(error->text);
    const std::size_t length = std::get<std::size_t>(produced);
    if (length != container.original_size) {
        return CodecError::decompressed_size_mismatch(container.original_size, length);
    }
    if (!out.empty()) std::memcpy(out.data(), scratch, out.size());
    return std::nullopt;
}

}  // namespace

CodecStatus write_content(const Container& container, const ContentPlan& plan, std::span<std::uint8_t> out) {
    if (plan.kind == ContentPlan::Kind::Copy) {
        populate_for_writing(out.data(), out.size());
        if (!out.empty()) std::memcpy(out.data(), plan.content.data(), out.size());
        return std::nullopt;
    }
    if (out.size() <= kDecodedAsideUpTo) {
        const ScratchLease lease(aside_scratch, out.size());
        if (lease.data()) return decode_in_scratch(container, out, lease.data());
    }
    Lz4SequenceWalk walk(container.payload);
    const auto stop = walk.advance_to(SIZE_MAX);
    if (stop != Lz4SequenceWalk::Stop::BlockEnd || walk.output() != out.size()) return decode_aside(container, out);
    return decode_block(container, out);
}

std::optional<DecodeIntoFailure> decode_into(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
    const auto read = read_container(input);
    if (const auto* error = std::get_if<CodecError>(&read)) return CodecFailure(*error);
    const Container& container = std::get<Container>(read);
    if (CodecStatus damaged = check_crc(container)) return std::move(*damaged);
    const auto planned = plan_content(container);
    if (const auto* error = std::get_if<CodecError>(&planned)) return CodecFailure(*error);
    const ContentPlan& plan = std::get<ContentPlan>(planned);
    if (plan.kind == ContentPlan::Kind::Capped) return decode_capped(container, plan.cap);
    if (auto refusal = check_output(plan.size, input, out)) return *refusal;
    if (CodecStatus failed = write_content(container, plan, out)) return std::move(*failed);
    return std::nullopt;
}

}  // namespace wexo
