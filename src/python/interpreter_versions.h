// The one place where the CPython versions the module serves, 3.11 to 3.15,
// differ in what the surface uses. Everything else in src/python/ is written
// against the newest API and reaches an older version's equivalent through the
// names below; each says which versions take the fallback. Only public API is
// used on every version: the fallbacks are built from older public calls, never
// from the underscored functions that the newer ones replaced.
//
// The one underscored call left, _PyBytes_Resize (bytes_output.h), is not a
// difference between versions: it is the same on all of them, documented in the
// C API reference, and the only way to shorten a new bytes object's storage in
// place before 3.15's PyBytesWriter; a replacement would copy every shortened
// LZ4 result.
//
// What needs no code here:
// - Py_mod_multiple_interpreters (3.12): the module does not declare it, and
//   from 3.12 on a multi-phase module without it imports into legacy
//   subinterpreters and is refused by isolated ones, which is the behaviour
//   wanted; 3.11 has no isolated subinterpreters.
// - Py_mod_gil (3.13): WEXO_MODULE_GIL_SLOT below.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030B0000
#error "wexo_engine serves CPython 3.11 and newer"
#endif

namespace wexo::python {

// The current exception as one object, which the interpreter forgets (null:
// none). 3.11 keeps it as a (type, value, traceback) triple, which may be
// unnormalised; it is normalised here so that callers always get an instance
// that carries its traceback, as PyErr_GetRaisedException gives it from 3.12.
// Not noexcept: normalising runs the exception class's Python code, which may
// give up the interpreter and so be ended at exit (interpreter_release.h).
inline PyObject* take_current_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(traceback);
    if (!value) return type;  // cannot happen once normalised; never lose the exception
    Py_DECREF(type);
    return value;
#endif
}

// Makes `exception` (a stolen reference; null clears) the current exception.
inline void restore_current_exception(PyObject* exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    if (!exception) {
        PyErr_Clear();
        return;
    }
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// Whether the calling thread is attached to an interpreter, asked without the
// fatal error that PyThreadState_Get raises when it is not, and without taking
// or releasing the interpreter lock (PyThreadState_Swap does both on 3.12, and
// on 3.11 changes which thread the whole runtime takes for the current one).
// Before 3.13 the public question is PyGILState_Check: whether this thread
// holds the lock with the thread state the runtime keeps for it, which is the
// case for every thread that Python started or that PyGILState_Ensure entered.
// Once a subinterpreter has been made, that check is switched off and answers
// yes; a thread is then taken as attached even while it is ended at exit, and
// the references its unwound frames held are released (py_ref.h) where 3.13
// would leave them.
inline bool current_thread_attached() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    return PyGILState_Check() != 0;
#endif
}

// PyObject_GetOptionalAttr (3.13): 1 and a new reference in *found when the
// attribute is there, 0 and null when it is missing, -1 with an exception set
// otherwise. Before 3.13 the AttributeError of a missing attribute is made
// and dropped here; no other error is. Not noexcept, for the Python code that
// an attribute's lookup may run, as above.
inline int optional_attribute(PyObject* object, PyObject* name, PyObject** found) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(object, name, found);
#else
    *found = PyObject_GetAttr(object, name);
    if (*found) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
#endif
}

// The module slot that declares that the module does not need the global
// interpreter lock, so that a free-threaded CPython keeps it off on import: an
// entry of a slot list, as a macro since the slot's value is a pointer made from
// an integer. Before 3.13 there is neither the slot nor a free-threaded build:
// the entry is the terminator, so a slot list ends there.
#if PY_VERSION_HEX >= 0x030D0000
#define WEXO_MODULE_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_NOT_USED}
#else
#define WEXO_MODULE_GIL_SLOT {0, nullptr}
#endif

}  // namespace wexo::python
