// The conversions shared by the modules' functions (argument_conversion.h).
#include "argument_conversion.h"

#include <string>

#include "fault_guard.h"
#include "interpreter_versions.h"
#include "python_text.h"

namespace wexo::python {

Error label_conversion_error(Error error, const char* parameter) {
    // A pending error has no exception object yet, so it is raised and taken straight back: the
    // type test and the cause below both need a real object.
    if (auto* pending = std::get_if<PendingError>(&error)) {
        raise_pending(std::move(*pending));
        error = RaisedException{take_raised_exception()};
    }
    auto* raised = std::get_if<RaisedException>(&error);
    if (!raised || !Py_IS_TYPE(raised->exception.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
        return error;
    }
    PyObject* replaced = raised->exception.get();
    std::string text;
    // Calling str() on the exception can itself fail, and the label must still be built, so a
    // placeholder text stands in then.
    if (PyRef str = PyRef::steal(PyObject_Str(replaced))) {
        text = utf8_text(str.get());
    } else {
        // PyErr_WriteUnraisable reports the current exception, so the failure is put back before
        // the call, which also clears it.
        if (PyRef failure = take_replaceable_exception()) {
            restore_current_exception(failure.release());
            PyErr_WriteUnraisable(replaced);
        }
        PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(replaced)));
        if (name && PyUnicode_Check(name.get())) {
            text = "<unprintable " + utf8_text(name.get()) + " object>";
        } else {
            // Drops whatever the name lookup raised, so that no stale exception is set when the
            // labelled one is raised.
            take_replaceable_exception();
            text = "<unprintable object>";
        }
    }
    raise_pending(PendingError{PyExc_TypeError, "argument '" + std::string(parameter) + "': " + text});
    PyRef labelled = take_raised_exception();
    // The labelled error's object could not be made: what came instead (a
    // MemoryError) is raised as it is, its cause untouched.
    if (!Py_IS_TYPE(labelled.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
        return RaisedException{std::move(labelled)};
    }
    // Setting the cause also sets __suppress_context__, hiding the relabelled error.
    PyException_SetCause(labelled.get(), PyException_GetCause(replaced));
    // The cause needs no release: PyException_GetCause gave a new reference and
    // PyException_SetCause took it over.
    return RaisedException{std::move(labelled)};
}

std::variant<std::uint32_t, Error> convert_comp_type(PyObject* object) {
    const long value = PyLong_AsLong(object);
    // -1 is also a legitimate value, so only a set exception marks failure; a real -1 goes on to
    // the range check and becomes OverflowError.
    if (value == -1 && PyErr_Occurred()) {
        return label_conversion_error(RaisedException{take_raised_exception()}, "comp_type");
    }
    // Where long has 64 bits, 2**32 converts and is refused here, while 2**64 already fails in
    // PyLong_AsLong, whose OverflowError passes through unlabelled.
    if (value < 0 || static_cast<unsigned long>(value) > UINT32_MAX) {
        return Error(PendingError{PyExc_OverflowError, "out of range integral type conversion attempted"});
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace wexo::python
