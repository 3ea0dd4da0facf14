// The module's eight exception types, each made once per process on first need,
// and the one place that turns a failed codec call into the error it raises.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>

#include "codec_error.h"
#include "errors.h"
#include "one_time_slot.h"

namespace wexo::python {

using ExceptionTypeSlot = OneTimeSlot;

struct ExceptionTypeInfo {
    const char* attribute;       // the module attribute that publishes the type
    const char* qualified_name;  // module.name, as given to the interpreter
    const char* doc;
    std::optional<CodecError::Kind> raised_for;  // none for the base
};

// In publishing order: the base first, then one per CodecError kind, in the
// order of the kinds (checked below).
inline constexpr std::array kExceptionTypes = {
    ExceptionTypeInfo{"WexoError", "wexo_engine.PyWexoError", "Base error for all WEXO operations", std::nullopt},
    ExceptionTypeInfo{"TooSmallError", "wexo_engine.TooSmallError", "Input shorter than 20 bytes (footer size)",
                      CodecError::Kind::TooSmall},
    ExceptionTypeInfo{"BadMagicError", "wexo_engine.BadMagicError", "Footer magic does not match b\"WEXO\"",
                      CodecError::Kind::BadMagic},
    ExceptionTypeInfo{"SizeMismatchError", "wexo_engine.SizeMismatchError", "Payload length disagrees with footer",
                      CodecError::Kind::SizeMismatch},
    ExceptionTypeInfo{"CrcMismatchError", "wexo_engine.CrcMismatchError",
                      "CRC32 of payload does not match footer checksum", CodecError::Kind::CrcMismatch},
    ExceptionTypeInfo{"DecompressedSizeMismatchError", "wexo_engine.DecompressedSizeMismatchError",
                      "Decompressed output length disagrees with footer", CodecError::Kind::DecompressedSizeMismatch},
    ExceptionTypeInfo{"UnknownCompressionError", "wexo_engine.UnknownCompressionError",
                      "Unrecognized compression type value", CodecError::Kind::UnknownCompression},
    ExceptionTypeInfo{"Lz4Error", "wexo_engine.Lz4Error", "Upstream lz4 error during compress/decompress",
                      CodecError::Kind::Lz4},
};

// Where the type raised for `kind` sits in kExceptionTypes.
constexpr std::size_t exception_type_index(CodecError::Kind kind) noexcept {
    return static_cast<std::size_t>(kind) + 1;
}

constexpr bool exception_types_follow_the_kinds() noexcept {
    if (kExceptionTypes.size() != CodecError::kKindCount + 1 || kExceptionTypes[0].raised_for) return false;
    for (std::size_t k = 0; k < CodecError::kKindCount; ++k) {
        const auto kind = static_cast<CodecError::Kind>(k);
        if (kExceptionTypes[exception_type_index(kind)].raised_for != kind) return false;
    }
    return true;
}
// A new codec error kind does not compile until its exception type is here.
static_assert(kExceptionTypes.size() == CodecError::kKindCount + 1,
              "one exception type per CodecError kind, after the base");
static_assert(exception_types_follow_the_kinds(), "the exception types must follow the order of the kinds");

// The slot of kExceptionTypes[index].
ExceptionTypeSlot& exception_type_slot(std::size_t index) noexcept;

// Renders the error's message now; the exception itself is made when raised.
PendingError codec_error_to_exception(CodecError error);

// What a failed Decoder or Encoder call raises: a codec error its own type,
// content too large OverflowError, a shortage of memory MemoryError.
Error failure_to_error(CodecFailure failure);

}  // namespace wexo::python
