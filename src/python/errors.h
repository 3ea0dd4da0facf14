// The surface's error values and the one function that raises them. An error is
// decided as a value while the call runs and becomes the interpreter's current
// exception only when the entry hands control back (the fault guard calls
// raise_error then). Internal faults are not values: they are C++ exceptions
// that unwind to the guard (fault_guard.h).
#pragma once

#include <Python.h>

#include <string>
#include <variant>

#include "one_time_slot.h"
#include "out_of_memory.h"
#include "py_ref.h"

namespace wexo::python {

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

// Storage could not be had, in the codec or in the surface: raised as
// MemoryError, the ordinary condition callers catch, not as an internal fault.
// The same value the codec returns (out_of_memory.h).
using wexo::OutOfMemory;

using Error = std::variant<PendingError, RaisedException, OutOfMemory>;

template <class T>
using Outcome = std::variant<T, Error>;

// Makes the error the interpreter's current exception. Interpreter lock held.
// Where the exception cannot be made because memory ran out (for its message
// `str`), the MemoryError is what the interpreter is left with. Throws what an
// exception type's creator throws when the type cannot be made on first need
// (std::bad_alloc, or an internal fault).
void raise_error(Error error);

// The same for a pending error alone.
void raise_pending(PendingError error);

}  // namespace wexo::python
