/*
 * Matches a call's arguments to parameter slots when the inline fast path cannot: positional
 * values go in first, then keywords by name, then the required slots still null are reported. The
 * first mismatch ends the work and is returned as a description of a TypeError, with slots
 * possibly part filled. Slots must arrive null, because a non-null slot is what marks a parameter
 * as already given.
 */
#include "argument_parsing.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fault_guard.h"
#include "python_text.h"

namespace wexo::python {

namespace {

PendingError type_error(std::string message) { return PendingError{PyExc_TypeError, std::move(message)}; }

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c'.
std::string quoted_list(std::span<const std::string> names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        list += "'" + names[i] + "'";
    }
    return list;
}

PendingError too_many(const ParameterSpec& signature, std::size_t given) {
    std::string message = std::string(signature.function_name) + "() takes ";
    if (signature.required == signature.names.size()) {
        message += std::to_string(signature.names.size());
    } else {
        message += "from " + std::to_string(signature.required) + " to " + std::to_string(signature.names.size());
    }
    message += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    return type_error(std::move(message));
}

PendingError unexpected_keyword(const ParameterSpec& signature, PyObject* keyword) {
    PyRef rendered = require(PyObject_Str(keyword));
    return type_error(std::string(signature.function_name) + "() got an unexpected keyword argument '" +
                      utf8_text(rendered.get()) + "'");
}

}  // namespace

std::optional<PendingError> parse_arguments_in_full(const ParameterSpec& signature, PyObject* const* args,
                                                    Py_ssize_t nargsf, PyObject* kwnames, std::span<PyObject*> slots) {
    const auto given = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    const std::size_t parameters = signature.names.size();
    // Bounded by both counts, so surplus arguments never write past the slots.
    for (std::size_t i = 0; i < given && i < parameters; ++i) slots[i] = args[i];
    if (given > parameters) return too_many(signature, given);

    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t length = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &length);
        if (!utf8) {
            // A keyword with no UTF-8 form, such as one holding a lone surrogate, cannot equal a
            // parameter name, so the encoding error gives way to the unexpected-keyword one.
            take_replaceable_exception();
            return unexpected_keyword(signature, keyword);
        }
        // The explicit length keeps an embedded NUL significant: "data\0x" does not match "data".
        const std::string_view name(utf8, static_cast<std::size_t>(length));
        std::size_t match = 0;
        while (match < parameters && name != signature.names[match]) ++match;
        if (match == parameters) return unexpected_keyword(signature, keyword);
        if (slots[match]) {
            return type_error(std::string(signature.function_name) + "() got multiple values for argument '" +
                              signature.names[match] + "'");
        }
        // Keyword values follow the positional ones in args: for encode(b, comp_type=1), given is
        // 1 and k is 0, so the value is args[1].
        slots[match] = args[given + static_cast<std::size_t>(k)];
    }

    // With enough positional arguments every required slot is already filled. Otherwise keywords
    // may have filled the gap: decode(data=b) has given 0, yet nothing is missing.
    if (given < signature.required) {
        std::vector<std::string> missing;
        for (std::size_t i = 0; i < signature.required; ++i) {
            if (!slots[i]) missing.emplace_back(signature.names[i]);
        }
        if (!missing.empty()) {
            return type_error(std::string(signature.function_name) + "() missing " + std::to_string(missing.size()) +
                              " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                              quoted_list(missing));
        }
    }
    return std::nullopt;
}

}  // namespace wexo::python
