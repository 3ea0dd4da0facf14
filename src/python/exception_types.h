// The module's eight exception types, each made once per process on first need,
// and the translation of codec errors into them.
#pragma once

#include <Python.h>

#include <array>

#include "codec_error.h"
#include "one_time_slot.h"
#include "pending_error.h"

namespace wexo::python {

using ExceptionTypeSlot = OneTimeSlot;

struct ExceptionTypeInfo {
    const char* attribute;       // the module attribute that publishes the type
    const char* qualified_name;  // module.name, as given to the interpreter
    const char* doc;
};

// In publishing order: the base first, then one per CodecError kind, in the
// order of the kinds.
inline constexpr std::array<ExceptionTypeInfo, 8> EXCEPTION_TYPES = {{
    {"WexoError", "wexo_engine.PyWexoError", "Base error for all WEXO operations"},
    {"TooSmallError", "wexo_engine.TooSmallError", "Input shorter than 20 bytes (footer size)"},
    {"BadMagicError", "wexo_engine.BadMagicError", "Footer magic does not match b\"WEXO\""},
    {"SizeMismatchError", "wexo_engine.SizeMismatchError", "Payload length disagrees with footer"},
    {"CrcMismatchError", "wexo_engine.CrcMismatchError", "CRC32 of payload does not match footer checksum"},
    {"DecompressedSizeMismatchError", "wexo_engine.DecompressedSizeMismatchError",
     "Decompressed output length disagrees with footer"},
    {"UnknownCompressionError", "wexo_engine.UnknownCompressionError", "Unrecognized compression type value"},
    {"Lz4Error", "wexo_engine.Lz4Error", "Upstream lz4 error during compress/decompress"},
}};

// The slot of EXCEPTION_TYPES[index].
ExceptionTypeSlot& exception_type_slot(std::size_t index) noexcept;

// Renders the error's message now; the exception itself is made when raised.
PendingError codec_error_to_exception(CodecError error);

}  // namespace wexo::python
