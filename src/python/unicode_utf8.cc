#include "unicode_utf8.h"

#include "py_ref.h"

namespace wexo::python {

namespace {

bool assign_utf8(PyObject* unicode, std::string& out) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(unicode, &size);
    if (text) out.assign(text, static_cast<std::size_t>(size));
    return text != nullptr;
}

}  // namespace

bool utf8_with_replacements(PyObject* unicode, std::string& out) {
    if (assign_utf8(unicode, out)) return true;
    // Lone surrogates: the error is dropped, the repaired form stands in.
    // Running out of memory is reported as it is.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
    PyErr_Clear();
    PyRef raw = PyRef::steal(PyUnicode_AsEncodedString(unicode, "utf-8", "surrogatepass"));
    if (!raw) return false;
    PyRef repaired =
        PyRef::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.get()), PyBytes_GET_SIZE(raw.get()), "replace"));
    return repaired && assign_utf8(repaired.get(), out);
}

}  // namespace wexo::python
