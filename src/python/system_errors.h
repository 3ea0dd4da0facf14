// A failed system call as the interpreter reports one: an OSError of the
// errno's own subclass (FileNotFoundError, ...), with the errno and its text.
#pragma once

#include "errors.h"
#include "file_mapping.h"

namespace wexo::python {

Error os_error(const SystemError& failure);

}  // namespace wexo::python
