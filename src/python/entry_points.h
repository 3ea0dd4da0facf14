// The module's two functions, `decode` and `encode`.
#pragma once

#include <Python.h>

namespace wexo::python {

// Static and never changed; the module's execution step makes the function
// objects from them.
extern PyMethodDef decode_method;
extern PyMethodDef encode_method;

}  // namespace wexo::python
