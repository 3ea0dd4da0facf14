/*
 * Builds message text from Python objects, putting a fixed text where a type name or str() cannot
 * be had; running out of memory throws instead.
 */
#include "python_text.h"

#include "fault_guard.h"
#include "unicode_utf8.h"

namespace wexo::python {

std::string utf8_text(PyObject* unicode) {
    std::string text;
    if (!utf8_with_replacements(unicode, text)) require(nullptr);
    return text;
}

namespace {

// The type's __qualname__ as text, or nothing when it cannot be had.
bool qualified_name(PyTypeObject* type, std::string& out) {
    PyRef name = PyRef::steal(PyType_GetQualName(type));
    // A name that is not a str sets no exception, so the call below may find nothing to take.
    if (!name || !PyUnicode_Check(name.get())) {
        take_replaceable_exception();
        return false;
    }
    out = utf8_text(name.get());
    return true;
}

}  // namespace

std::string describe_pending_exception() {
    std::string description = "unknown error";
    if (PyRef error = take_replaceable_exception()) {
        if (PyRef text = PyRef::steal(PyObject_Str(error.get()))) description = utf8_text(text.get());
        take_replaceable_exception();  // str() itself failed: the fixed text stands
    }
    return description;
}

std::string conversion_message(PyObject* object, PyTypeObject* target) {
    std::string target_name;
    // This type calls itself NoneType; the message says None, as it does for the object below.
    if (target == Py_TYPE(Py_None)) {
        target_name = "None";
    } else if (!qualified_name(target, target_name)) {
        target_name = "<failed to extract type name>";
    }
    if (object == Py_None) return "'None' is not an instance of '" + target_name + "'";
    std::string object_name;
    if (!qualified_name(Py_TYPE(object), object_name)) object_name = "<failed to extract type name>";
    // For a str given where a module is wanted: 'str' object is not an instance of 'module'.
    return "'" + object_name + "' object is not an instance of '" + target_name + "'";
}

}  // namespace wexo::python
