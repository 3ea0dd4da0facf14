// The module object's definition, its two functions and its execution step,
// which publishes the thirteen attributes and keeps __all__ in step with them.
#pragma once

#include <Python.h>

#include <optional>

#include "errors.h"
#include "py_ref.h"

namespace wexo::python {

extern PyModuleDef module_definition;

// The module's two functions, `decode` and `encode` (entry_points.cc): static
// and never changed; the execution step makes the function objects from them.
extern PyMethodDef decode_method;
extern PyMethodDef encode_method;

int module_exec(PyObject* module);

// Appends `name` to the module's __all__ and sets the attribute. Borrows all three.
std::optional<Error> module_add(PyObject* module, PyObject* name, PyObject* value);
// Publishes a function under its own __name__.
std::optional<Error> module_add_function(PyObject* module, PyObject* function);
// A new reference to the module's __all__, made empty when missing.
Outcome<PyRef> module_all_list(PyObject* module);

}  // namespace wexo::python
