#include "fault_guard.h"

#include <cstdio>
#include <cstdlib>

#include "interpreter_versions.h"
#include "one_time_slot.h"
#include "unicode_utf8.h"

namespace wexo::python {

namespace {

constexpr const char* kFaultTypeName = "wexo_engine.InternalFault";
constexpr const char* kFaultTypeDoc =
    "Signals an internal fault in the native code of wexo_engine.\n\n"
    "It derives from BaseException, not Exception, so that it normally propagates\n"
    "to the top level and ends the program instead of being handled as an\n"
    "ordinary error.";
constexpr const char* kFaultWithoutText = "internal fault without a description";

bool is_memory_error(PyObject* exception) noexcept {
    return exception && PyErr_GivenExceptionMatches(exception, PyExc_MemoryError);
}

PyObject* create_fault_type() {
    PyObject* type = PyErr_NewExceptionWithDoc(kFaultTypeName, kFaultTypeDoc, PyExc_BaseException, nullptr);
    if (!type) {
        // Taken directly, not through take_raised_exception: that compares with
        // this very type, whose slot this thread is filling. No instance of the
        // type can exist before it does, so nothing is missed.
        PyRef error = PyRef::steal(take_current_exception());
        if (is_memory_error(error.get())) throw std::bad_alloc();
        restore_current_exception(error.release());
        throw InternalFault("could not create the internal-fault exception type");
    }
    return type;
}

constinit OneTimeSlot fault_type_slot(create_fault_type);

void write_stderr(const std::string& line) noexcept {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

PyObject* internal_fault_type() { return fault_type_slot.get(); }

PyRef take_raised_exception() {
    assert_attached();
    PyRef exception = PyRef::steal(take_current_exception());
    if (!exception) return exception;
    // Getting the type may give up the interpreter lock for a while; the taken
    // exception is ours meanwhile.
    if (!Py_IS_TYPE(exception.get(), reinterpret_cast<PyTypeObject*>(internal_fault_type()))) return exception;

    // The text as every message of ours takes it (lone surrogates become
    // U+FFFD); the fallback is for a str() that fails.
    std::string text = "Unwrapped panic from Python code";
    if (PyRef str = PyRef::steal(PyObject_Str(exception.get()))) utf8_with_replacements(str.get(), text);
    // A failure above leaves the fallback text, unless memory ran out.
    if (is_memory_error(PyRef::steal(take_current_exception()).get())) throw std::bad_alloc();
    write_stderr("wexo_engine: Python code called from native code raised an internal fault;\n"
                 "wexo_engine: it is printed below and raised again as a new one.\n");
    restore_current_exception(exception.release());
    PyErr_PrintEx(0);
    throw InternalFault(std::move(text));
}

PyRef take_replaceable_exception() {
    PyRef exception = take_raised_exception();
    if (is_memory_error(exception.get())) throw std::bad_alloc();
    return exception;
}

PyRef require(PyObject* new_reference) {
    if (new_reference) return PyRef::steal(new_reference);
    PyRef pending = take_replaceable_exception();
    if (pending) {
        restore_current_exception(pending.release());
        PyErr_WriteUnraisable(nullptr);
    }
    throw InternalFault("PyObject pointer is null");
}

namespace detail {

void raise_internal_fault(const std::string& text) {
    write_stderr("wexo_engine: internal fault: " + text + "\n");
    raise_pending(PendingError{&fault_type_slot, text});
}

std::string describe_current_exception() {
    try {
        throw;
    } catch (const InternalFault& fault) {
        return fault.text().empty() ? kFaultWithoutText : fault.text();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return kFaultWithoutText;
    }
}

void raise_no_memory() noexcept { PyErr_NoMemory(); }

void abort_at_boundary() noexcept {
    write_stderr("uncaught panic at ffi boundary\n");
    std::abort();
}

}  // namespace detail

}  // namespace wexo::python
