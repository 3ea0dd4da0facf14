// The surface's errors: the module's exception types, the error values a call
// returns, and the one function that raises them. An error is decided as a value
// while the call runs and becomes the interpreter's current exception only when
// the entry hands control back (the fault guard calls raise_error then); a
// failed codec call is raised here and nowhere else. Internal faults are not
// values: they are C++ exceptions that unwind to the guard (fault_guard.h).
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "codec_error.h"
#include "one_time_slot.h"
#include "py_ref.h"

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

// The slot of kExceptionTypes[index]; the slots and their creators are in
// exception_types.cc.
ExceptionTypeSlot& exception_type_slot(std::size_t index) noexcept;

// An error that has been decided but not raised yet. It owns only its text, so
// deciding it needs no interpreter object; the exception is made when raised.
struct PendingError {
    // Where the exception type comes from: one of our process-wide slots, or one
    // of the interpreter's built-in types (which live as long as the process).
    std::variant<OneTimeSlot*, PyObject*> type_source;
    std::string message;  // UTF-8; the exception's single argument
};

// An exception object already taken from the interpreter.
struct RaisedException {
    PyRef exception;
};

// A failed codec call, or storage the surface could not get (OutOfMemory, the
// ordinary condition callers catch as MemoryError, not an internal fault).
using wexo::CodecFailure;
using wexo::OutOfMemory;

using Error = std::variant<PendingError, RaisedException, CodecFailure>;

template <class T>
using Outcome = std::variant<T, Error>;

// Makes the error the interpreter's current exception. Interpreter lock held.
// A codec error becomes its own type with the codec's message word for word,
// content too large an OverflowError, a shortage of memory a MemoryError. Where
// the exception cannot be made because memory ran out (for its message `str`),
// the MemoryError is what the interpreter is left with. Throws what an exception
// type's creator throws when the type cannot be made on first need
// (std::bad_alloc, or an internal fault).
void raise_error(Error error);

// The same for a pending error alone.
void raise_pending(PendingError error);

}  // namespace wexo::python
