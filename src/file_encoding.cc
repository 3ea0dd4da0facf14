/*
 * Encodes a mapped source into a container inside a mapped target. encode_mapped picks the route
 * and works out the room from the source's length, then hands into_target a callback that fills
 * the mapping and returns the bytes it used. Refusals of the content or type come before the
 * target is touched.
 */
#include "file_encoding.h"

#include <unistd.h>

#include <cerrno>

#include "background_population.h"
#include "compression_types.h"
#include "encoder.h"

namespace wexo {

namespace {

using Bytes = std::span<const std::uint8_t>;

// The container written into the target, mapped at `room` bytes; its size.
template <class Write>
FileOutcome into_target(int target_fd, std::size_t room, Write&& write) {
    std::size_t size = 0;
    {
        auto mapped = FileMapping::map_target(target_fd, room);
        if (auto* error = std::get_if<SystemError>(&mapped)) return FileFailure(std::move(*error));
        const FileMapping& target = std::get<FileMapping>(mapped);
        const MappingFaultScope watch(target.bytes().data(), room);
        if (!watch.ok()) return FileFailure(too_many_watched());
        std::variant<std::size_t, CodecError> written;
        {
            // Ends with this inner scope, so it is gone before the fault check and before the
            // mapping it refers to is unmapped.
            const BackgroundPopulation population(target, room);
            written = write(target.writable_bytes());
        }
        // Asked before the result is looked at: after a fault, neither a size nor a codec error
        // from the callback can be relied on.
        if (watch.faulted()) return FileFailure(shortened_target());
        if (auto* error = std::get_if<CodecError>(&written)) return FileFailure(CodecFailure(std::move(*error)));
        size = std::get<std::size_t>(written);
    }  // unmapped before the file is cut to the container's size
    // Cuts off the unused worst-case room of an LZ4 block; for COMP_NONE the size equals the room,
    // so the length stays as it was.
    if (ftruncate(target_fd, static_cast<off_t>(size)) != 0) {
        return FileFailure(SystemError{errno, "could not size the target"});
    }
    return size;
}

FileOutcome encode_mapped(const FileMapping& source, int target_fd, std::uint32_t comp_type) {
    const Bytes input = source.bytes();
    // The whole source is requested at once and not released window by window as in decoding; an
    // empty source makes no request.
    source.populate_for_reading(0, input.size());
    if (comp_type == COMP_NONE) {
        const auto size = stored_size(input);
        if (const auto* too_large = std::get_if<ContentTooLarge>(&size)) return FileFailure(CodecFailure(*too_large));
        const std::size_t room = std::get<std::size_t>(size);
        return into_target(target_fd, room, [&](std::span<std::uint8_t> out) -> std::variant<std::size_t, CodecError> {
            write_stored(input, out);
            return room;
        });
    }
    BlockEncoder encoder(input, comp_type);
    if (encoder.refusal()) return FileFailure(CodecFailure(*encoder.refusal()));
    return into_target(target_fd, encoder.in_place_size(),
                       [&](std::span<std::uint8_t> out) { return encoder.compress_into(out); });
}

}  // namespace

FileOutcome encode_file(int source_fd, int target_fd, std::uint32_t comp_type) {
    return on_mapped_source(source_fd,
                            [&](const FileMapping& source) { return encode_mapped(source, target_fd, comp_type); });
}

}  // namespace wexo
