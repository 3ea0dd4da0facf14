#include "system_errors.h"

#include <cerrno>

#include "fault_guard.h"

namespace wexo::python {

// The errno's own text, as every OSError of the interpreter's calls has it
// ("No space left on device"), so that the package words it as it words
// theirs; the caller names the file, which only it knows.
Error os_error(const SystemError& failure) {
    assert_attached();
    errno = failure.code;
    PyErr_SetFromErrno(PyExc_OSError);  // the interpreter picks the subclass for the errno
    return RaisedException{take_raised_exception()};
}

}  // namespace wexo::python
