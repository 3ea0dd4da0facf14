// The module object's definition and its execution step, which publishes the
// thirteen attributes and keeps __all__ in step with them.
#pragma once

#include <Python.h>

#include <optional>

#include "errors.h"
#include "py_ref.h"

namespace wexo::python {

extern PyModuleDef module_definition;

int module_exec(PyObject* module);

// Appends `name` to the module's __all__ and sets the attribute. Borrows all three.
std::optional<Error> module_add(PyObject* module, PyObject* name, PyObject* value);
// Publishes a function under its own __name__.
std::optional<Error> module_add_function(PyObject* module, PyObject* function);
// A new reference to the module's __all__, made empty when missing.
Outcome<PyRef> module_all_list(PyObject* module);

}  // namespace wexo::python
