/*
 * Checks a vectorcall's keywords and argument count before it writes to any slot, so a mismatch
 * returns an unraised TypeError and leaves the slots untouched.
 */
#include "positional_arguments.h"

#include <string>

namespace wexo::python {

std::optional<PendingError> parse_positional(const char* function_name, std::size_t required, PyObject* const* args,
                                             Py_ssize_t nargsf, PyObject* kwnames, std::span<PyObject*> slots) {
    if (kwnames && PyTuple_GET_SIZE(kwnames) != 0) {
        return PendingError{PyExc_TypeError, std::string(function_name) + "() takes no keyword arguments"};
    }
    // The raw value may carry the vectorcall offset flag in its top bit, which this masks off.
    const auto given = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    if (given < required || given > slots.size()) {
        const bool exact = required == slots.size();
        // With required 1 and two slots, three arguments give "expected at most 2 arguments, got
        // 3".
        const std::size_t bound = given < required ? required : slots.size();
        std::string text = std::string(function_name) + " expected ";
        if (!exact) text += given < required ? "at least " : "at most ";
        text += std::to_string(bound) + (bound == 1 ? " argument" : " arguments") + ", got " + std::to_string(given);
        return PendingError{PyExc_TypeError, std::move(text)};
    }
    // Slots past the given count keep the caller's null.
    for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];
    return std::nullopt;
}

}  // namespace wexo::python
