#include "decode_into.h"

#include <cstdint>
#include <cstring>

#include "lz4_adapter.h"
#include "page_population.h"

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

CodecStatus write_content(const Container& container, const ContentPlan& plan, std::span<std::uint8_t> out) {
    if (plan.kind == ContentPlan::Kind::Copy) {
        populate_for_writing(out.data(), out.size());
        if (!out.empty()) std::memcpy(out.data(), plan.content.data(), out.size());
        return std::nullopt;
    }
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
