#include "errors.h"

#include <utility>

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

namespace {

// What a failed codec call raises, like zlib's zlib_error(): the one place that
// turns the codec's failures into exceptions.
void raise_codec_failure(CodecFailure failure) {
    if (auto* codec_error = std::get_if<CodecError>(&failure)) {
        ExceptionTypeSlot& type = exception_type_slot(exception_type_index(codec_error->kind()));
        raise_pending(PendingError{&type, codec_error->message()});
    } else if (auto* too_large = std::get_if<ContentTooLarge>(&failure)) {
        raise_pending(PendingError{PyExc_OverflowError, too_large->message()});
    } else {
        PyErr_NoMemory();
    }
}

}  // namespace

void raise_error(Error error) {
    if (auto* pending = std::get_if<PendingError>(&error)) {
        raise_pending(std::move(*pending));
    } else if (auto* raised = std::get_if<RaisedException>(&error)) {
        restore_current_exception(raised->exception.release());
    } else {
        raise_codec_failure(std::move(std::get<CodecFailure>(error)));
    }
}

}  // namespace wexo::python
