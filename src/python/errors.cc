#include "errors.h"

#include "interpreter_versions.h"

namespace wexo::python {

void raise_pending(PendingError error) {
    assert_attached();
    PyObject* type = std::holds_alternative<OneTimeSlot*>(error.type_source)
                         ? std::get<OneTimeSlot*>(error.type_source)->get()
                         : std::get<PyObject*>(error.type_source);
    PyRef type_ref = PyRef::borrow(type);
    // Our messages are valid UTF-8 by construction, so only a shortage of memory
    // stops the `str`; the MemoryError it leaves set is then the one raised.
    PyRef message =
        PyRef::steal(PyUnicode_FromStringAndSize(error.message.data(), static_cast<Py_ssize_t>(error.message.size())));
    error.message = std::string();
    if (!message) return;
    if (PyType_Check(type) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type),
                                               reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
        PyErr_SetObject(type, message.get());
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
}

void raise_error(Error error) {
    if (auto* pending = std::get_if<PendingError>(&error)) {
        raise_pending(std::move(*pending));
    } else if (auto* raised = std::get_if<RaisedException>(&error)) {
        restore_current_exception(raised->exception.release());
    } else {
        PyErr_NoMemory();
    }
}

}  // namespace wexo::python
