// The UTF-8 form of a `str` for our messages, with no error handling of its
// own, so that the fault guard can use it as well as python_text.h.
#pragma once

#include <Python.h>

#include <string>

namespace wexo::python {

// Stores the UTF-8 form of `unicode` in `out`. A string holding lone
// surrogates has none; it is then encoded with "surrogatepass" and decoded
// back with each ill-formed byte replaced by U+FFFD, the Unicode standard's
// practice for ill-formed sequences. False, with the interpreter's exception
// set, when even that fails (for want of memory).
bool utf8_with_replacements(PyObject* unicode, std::string& out);

}  // namespace wexo::python
