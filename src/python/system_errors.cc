#include "system_errors.h"

#include "fault_guard.h"

namespace wexo::python {

Error os_error(const SystemError& failure) {
    assert_attached();
    PyRef arguments = PyRef::steal(Py_BuildValue("(is)", failure.code, failure.what.c_str()));
    if (!arguments) return RaisedException{take_raised_exception()};
    // The interpreter picks the subclass for the errno.
    PyErr_SetObject(PyExc_OSError, arguments.get());
    return RaisedException{take_raised_exception()};
}

}  // namespace wexo::python
