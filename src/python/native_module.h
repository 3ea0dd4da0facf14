// The package's native module, `wexo._native`: its definition and its functions.
#pragma once

#include <Python.h>

namespace wexo::python {

extern PyModuleDef native_module_definition;

// The module's functions (native_entry_points.cc), ended by a null entry.
extern PyMethodDef native_methods[];

}  // namespace wexo::python
