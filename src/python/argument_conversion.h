// Conversions of arguments that both modules' functions make, with the texts
// the interpreter's own conversions give.
#pragma once

#include <Python.h>

#include <cstdint>
#include <variant>

#include "errors.h"

namespace wexo::python {

// Gives a conversion error the name of the parameter it concerns
// ("argument 'comp_type': ..."). Only an exact TypeError is relabelled;
// anything else passes unchanged.
Error label_conversion_error(Error error, const char* parameter);

// A compression type: any integer from 0 to 2**32 - 1; OverflowError outside.
std::variant<std::uint32_t, Error> convert_comp_type(PyObject* object);

}  // namespace wexo::python
