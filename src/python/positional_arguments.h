// Matches a fast call against a function whose parameters are all
// positional-only, with the texts CPython's own such functions give.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>

#include "errors.h"

namespace wexo::python {

// Fills the first of `slots` (one per parameter, initially null) with borrowed
// references; the first `required` parameters must be given.
std::optional<PendingError> parse_positional(const char* function_name, std::size_t required, PyObject* const* args,
                                             Py_ssize_t nargsf, PyObject* kwnames, std::span<PyObject*> slots);

}  // namespace wexo::python
