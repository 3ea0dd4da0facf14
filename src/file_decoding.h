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

// `source_fd` open for reading; `target_fd` a new, empty regular file open for
// reading and writing, which is sized to the content and holds it on success
// (unspecified on failure). The content's size. An LZ4 block of content up to
// `whole_up_to` bytes is decoded in one call (the tests take the windows
// with less).
FileOutcome decode_file(int source_fd, int target_fd, std::size_t whole_up_to = kWholeDecodeUpTo);

// The container checked and decoded completely, the content dropped. Its size.
FileOutcome test_file(int source_fd);

}  // namespace wexo
