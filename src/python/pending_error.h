// An error that has been decided but not raised yet. It owns only its text, so
// deciding it needs no interpreter object; the exception is made at the moment
// the entry hands control back to the interpreter.
#pragma once

#include <Python.h>

#include <string>
#include <variant>

#include "one_time_slot.h"

namespace wexo::python {

struct PendingError {
    // Where the exception type comes from: one of our process-wide slots, or one
    // of the interpreter's built-in types (which live as long as the process).
    std::variant<OneTimeSlot*, PyObject*> type_source;
    std::string message;  // UTF-8; the exception's single argument
};

// Makes the error the interpreter's current exception. Interpreter lock held.
// Throws std::bad_alloc when memory runs out for the message `str` or the
// exception type, InternalFault when the type cannot be made otherwise.
void raise_pending(PendingError error);

}  // namespace wexo::python
