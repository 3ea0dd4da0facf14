// Text taken from Python objects for our messages, and the TypeError text for an
// object of the wrong type.
#pragma once

#include <Python.h>

#include <string>

namespace wexo::python {

// The UTF-8 form of a `str`, lone surrogates replaced (unicode_utf8.h); running
// out of memory throws std::bad_alloc.
std::string utf8_text(PyObject* unicode);

// Takes the interpreter's pending exception and describes it for an internal
// fault's text: its str(), or a fixed text when even that fails. A MemoryError
// throws std::bad_alloc instead: running out of memory is no internal fault.
std::string describe_pending_exception();

// "'None' is not an instance of 'T'" or "'Q' object is not an instance of 'T'",
// Q being the qualified name of the object's type.
std::string conversion_message(PyObject* object, PyTypeObject* target);

}  // namespace wexo::python
