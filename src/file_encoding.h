// The command's encode of a local regular file, done on mappings: the source
// mapped read-only, and the container written straight into a mapping of the
// target file, sized first for the largest container the source can make and
// cut to the container's size at the end. A new result would otherwise get
// every one of its pages fresh from the kernel, one fault each, and then be
// copied into the file's cache by a write. A file shortened while it is mapped
// is reported as such, never as a crash (mapping_fault_guard.h).
#pragma once

#include <cstdint>

#include "file_decoding.h"

namespace wexo {

// `source_fd` open for reading; `target_fd` a new, empty regular file open for
// reading and writing, which holds the container on success (unspecified on
// failure). The container's size.
FileOutcome encode_file(int source_fd, int target_fd, std::uint32_t comp_type);

}  // namespace wexo
