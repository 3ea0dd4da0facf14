/*
 * Decodes a container into memory the caller already holds, with each failure returned as an Error
 * value. The footer is read first, then the CRC is checked, the content planned and the output
 * checked against that plan; only then is anything written. The steps that work through whole
 * buffers go through run_step, with the number of bytes they handle.
 */
#include "buffer_calls.h"

#include "decode_into.h"
#include "interpreter_release.h"

namespace wexo::python {

namespace {


Error refused(const OutputRefusal& refusal) {
    return PendingError{PyExc_ValueError, std::visit([](const auto& r) { return r.message(); }, refusal)};
}

}  // namespace

Outcome<std::monostate> decode_into_buffer(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
    auto read = read_container(input);
    if (auto* error = std::get_if<CodecError>(&read)) return Error(CodecFailure(std::move(*error)));
    const Container& container = std::get<Container>(read);
    // The CRC comes first whatever the type, so that nothing is written for a
    // damaged container, stored content included.
    if (CodecStatus damaged = run_step(Work::Copy, input.size(), [&] { return check_crc(container); })) {
        return Error(std::move(*damaged));
    }
    auto planned = plan_content(container);
    if (auto* error = std::get_if<CodecError>(&planned)) return Error(CodecFailure(std::move(*error)));
    const ContentPlan& plan = std::get<ContentPlan>(planned);
    // A capped plan always ends in an error, and the decode is never given `out`.
    if (plan.kind == ContentPlan::Kind::Capped) {
        return Error(run_step(Work::Decompression, plan.cap, [&] { return decode_capped(container, plan.cap); }));
    }
    // Once this passes, out.size() equals plan.size, so it can measure the work below.
    if (auto refusal = check_output(plan.size, input, out)) return refused(*refusal);
    const Work work = plan.kind == ContentPlan::Kind::Copy ? Work::Copy : Work::Decompression;
    if (CodecStatus failed = run_step(work, out.size(), [&] { return write_content(container, plan, out); })) {
        return Error(std::move(*failed));
    }
    return std::monostate{};
}

}  // namespace wexo::python
