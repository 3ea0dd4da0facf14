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

// Every case, with keywords, too many or too few arguments.
std::optional<PendingError> parse_arguments_in_full(const ParameterSpec& signature, PyObject* const* args,
                                                    Py_ssize_t nargsf, PyObject* kwnames, std::span<PyObject*> slots);

// Fills `slots` (one per parameter, initially null) with borrowed references.
// Makes no allocation when the call is well formed. The usual call, positional
// arguments only and enough of them, is matched inline: for a small input the
// call's own work is only a few times the cost of a function call.
inline std::optional<PendingError> parse_arguments(const ParameterSpec& signature, PyObject* const* args,
                                                   Py_ssize_t nargsf, PyObject* kwnames, std::span<PyObject*> slots) {
    const auto given = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    if (kwnames != nullptr || given < signature.required || given > signature.names.size()) {
        return parse_arguments_in_full(signature, args, nargsf, kwnames, slots);
    }
    for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];
    return std::nullopt;
}

}  // namespace wexo::python
