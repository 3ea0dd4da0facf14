// The command's decode and test of a container in a local regular file, done
// on mappings: the source mapped read-only and checked in the container's
// order, then decoded straight into a mapping of the target file, or into a
// small buffer that is reused from call to call. The work goes window by
// window, each window's pages asked for before it is used and given back
// after, so that the process holds a few windows of either file at a time
// whatever their sizes. A file shortened while it is mapped is reported as
// such, never as a crash (mapping_fault_guard.h).
#pragma once

#include <cstddef>
#include <variant>

#include "codec_error.h"
#include "file_mapping.h"
#include "mapping_fault_guard.h"

namespace wexo {

using FileFailure = std::variant<CodecFailure, SystemError>;
using FileOutcome = std::variant<std::size_t, FileFailure>;

// How much of a file a window holds (the decode's output, the CRC's input).
inline constexpr std::size_t kFileWindow = std::size_t{32} << 20;

// An LZ4 block whose content is at most this large is decoded into the target
// in one call: the windows need a walk of the block to find where each one
// starts, which costs about as much as decoding it again. Larger content goes
// window by window, so that the pages held stay few.
inline constexpr std::size_t kWholeDecodeUpTo = std::size_t{256} << 20;

// What a file call reports when a mapping it watched lost pages (the file was
// shortened under it), and when no more mappings can be watched.
SystemError shortened_source() noexcept;
SystemError shortened_target() noexcept;
SystemError too_many_watched() noexcept;

// Maps the regular file open on `source_fd` read-only and runs `work(mapping)`
// with the mapping watched for lost pages: the part that every file call
// shares. A fault during the work is reported as the source's shortening,
// whatever the work found.
template <class Work>
FileOutcome on_mapped_source(int source_fd, Work&& work) {
    auto mapped = FileMapping::map_source(source_fd);
    if (auto* error = std::get_if<SystemError>(&mapped)) return FileFailure(std::move(*error));
    const FileMapping& source = std::get<FileMapping>(mapped);
    const MappingFaultScope watch(source.bytes().data(), source.bytes().size());
    if (!watch.ok()) return FileFailure(too_many_watched());
    FileOutcome outcome = work(source);
    if (watch.faulted()) return FileFailure(shortened_source());
    return outcome;
}

// `source_fd` open for reading; `target_fd` a new, empty regular file open for
// reading and writing, which is sized to the content and holds it on success
// (unspecified on failure). The content's size. An LZ4 block of content up to
// `whole_up_to` bytes is decoded in one call (the tests take the windows
// with less).
FileOutcome decode_file(int source_fd, int target_fd, std::size_t whole_up_to = kWholeDecodeUpTo);

// The container checked and decoded completely, the content dropped. Its size.
FileOutcome test_file(int source_fd);

}  // namespace wexo
