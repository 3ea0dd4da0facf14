// The shared object's only export: hands the interpreter the static module
// definition for multi-phase initialisation. No interpreter object is made here.
#include <Python.h>

#include "module_definition.h"

PyMODINIT_FUNC PyInit_wexo_engine(void) { return PyModuleDef_Init(&wexo::python::module_definition); }
