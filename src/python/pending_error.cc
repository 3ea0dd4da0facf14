/*
 * Turns a decided error into the interpreter's current exception, resolving its type and building
 * the message before either is set.
 */
#include "pending_error.h"

#include "fault_guard.h"

namespace wexo::python {

void raise_pending(PendingError error) {
    // Getting a type from an empty slot creates it and gives up the interpreter lock for a while,
    // here before any exception is set.
    PyObject* type = std::holds_alternative<OneTimeSlot*>(error.type_source)
                         ? std::get<OneTimeSlot*>(error.type_source)->get()
                         : std::get<PyObject*>(error.type_source);
    PyRef type_ref = PyRef::borrow(type);
    PyRef message =
        require(PyUnicode_FromStringAndSize(error.message.data(), static_cast<Py_ssize_t>(error.message.size())));
    error.message = std::string();
    if (PyType_Check(type) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type),
                                               reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
        PyErr_SetObject(type, message.get());
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
}

}  // namespace wexo::python
