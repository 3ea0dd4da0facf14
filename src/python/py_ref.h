// A small owning handle for one strong reference to a Python object, so that no
// path can leak or double-release a reference.
#pragma once

#include <Python.h>

#include <utility>

#include "attachment_check.h"

namespace wexo::python {

class PyRef {
public:
    PyRef() noexcept = default;
    // Takes over a new reference (may be null).
    static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
    // Takes a new reference to a borrowed object.
    static PyRef borrow(PyObject* object) noexcept {
        assert_attached();
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        PyRef old(std::move(*this));
        object_ = std::exchange(other.object_, nullptr);
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    // A handle is only ever destroyed detached when its thread is being ended
    // as it waits to re-attach (interpreter_release.h): the reference is then
    // left as it is, since releasing it without the interpreter could free the
    // object under another thread.
    ~PyRef() {
        if (object_ && is_attached()) Py_DECREF(object_);
    }

    PyObject* get() const noexcept { return object_; }
    // Hands the reference to the caller.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit PyRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace wexo::python
