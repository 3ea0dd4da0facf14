// Matches a fast-call's positional and keyword arguments against a function's
// parameters, with the interpreter's usual TypeError texts.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>

#include "errors.h"

namespace wexo::python {

// Every parameter may be given by position or by keyword; the first `required`
// are required. There are no positional-only, keyword-only or catch-all ones.
struct ParameterSpec {
    const char* function_name;
    std::span<const char* const> names;
    std::size_t required;
};

// Fills `slots` (one per parameter, initially null) with borrowed references.
// Makes no allocation when the call is well formed.
std::optional<PendingError> parse_arguments(const ParameterSpec& signature, PyObject* const* args, Py_ssize_t nargsf,
                                            PyObject* kwnames, std::span<PyObject*> slots);

}  // namespace wexo::python
