// The guard around every entry from the interpreter. The wrapped code returns a
// result or an error value (errors.h); internal faults (a broken assumption, an
// interpreter call that failed where no error can be returned) are C++
// exceptions that unwind to the guard, which raises them as the internal-fault
// exception.
//
// Running out of memory is not an internal fault: a caller can catch MemoryError
// and go on, so every failed allocation, in the wrapped code or while the guard
// raises its outcome, ends as MemoryError. Where the code has no error path, a
// failed allocation unwinds as std::bad_alloc, whether the C++ runtime or the
// interpreter (a MemoryError) reported it.
//
// If mapping the outcome faults for any other reason, the process aborts: no C++
// exception ever crosses into the interpreter. The one unwind that does is not
// an exception of ours: the forced unwind that ends a thread which asked for
// the interpreter while it was finalizing (interpreter_release.h). It must run
// to the thread's start, where glibc ends the thread; a handler that kept it
// would make glibc abort the process. So the guard is not noexcept, and each of
// its catch-alls rethrows it.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <new>
#include <string>
#include <utility>
#include <variant>

#include "attachment_check.h"
#include "errors.h"
#include "py_ref.h"

namespace wexo::python {

class InternalFault : public std::exception {
public:
    explicit InternalFault(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

// The process-wide internal-fault exception type (made on first need).
PyObject* internal_fault_type();

// Takes the interpreter's pending exception (null if none). An internal-fault
// exception raised by Python code we called is not an ordinary error: it is
// printed and continues as an internal fault of ours (throws InternalFault).
PyRef take_raised_exception();

// Takes the pending exception for code that drops or replaces it with an error
// of its own. A MemoryError is never replaced: it throws std::bad_alloc, so the
// caller gets MemoryError whatever it meant to report.
PyRef take_replaceable_exception();

// For interpreter calls that create an object where the code has no error path:
// a null result throws std::bad_alloc when memory ran out; any other failure is
// reported as unraisable and becomes an internal fault.
PyRef require(PyObject* new_reference);

namespace detail {
void raise_internal_fault(const std::string& text);
// Throws std::bad_alloc when even the description cannot be had.
std::string describe_current_exception();
void raise_no_memory() noexcept;
[[noreturn]] void abort_at_boundary() noexcept;
}  // namespace detail

// Runs `wrapper` (returning Outcome<Success>) for one entry. `on_success` turns
// the result into what the entry returns; `error_value` is returned when an
// exception has been set.
template <class Return, class Wrapper, class OnSuccess>
Return fault_guard(Return error_value, Wrapper&& wrapper, OnSuccess&& on_success) {
    using Success = std::variant_alternative_t<0, decltype(wrapper())>;
    static_assert(noexcept(on_success(std::declval<Success>())));
    // What is left to raise once the wrapped code has failed.
    std::variant<std::monostate, Error, std::string> failure;
    try {
        auto result = wrapper();
        // Success goes straight back: nothing is left to raise, and nothing on
        // the way can throw. Small calls are mostly this path.
        if (auto* value = std::get_if<0>(&result)) return on_success(std::move(*value));
        failure.template emplace<1>(std::move(std::get<1>(result)));
    } catch (const std::bad_alloc&) {
        failure.template emplace<1>(OutOfMemory{});
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
        try {
            failure.template emplace<2>(detail::describe_current_exception());
        } catch (const std::bad_alloc&) {
            failure.template emplace<1>(OutOfMemory{});
        }
    }
    // The trap: nothing below may throw out of the guard. Whatever unwound
    // here has re-attached the thread on its way (interpreter_release.h).
    assert_attached("fault_guard");
    try {
        if (auto* error = std::get_if<1>(&failure)) {
            raise_error(std::move(*error));
        } else {
            detail::raise_internal_fault(std::get<2>(failure));
        }
        return error_value;
    } catch (const std::bad_alloc&) {
        // The exception's type, or the text of an internal fault, could not be
        // made. MemoryError can still be raised: the interpreter keeps instances
        // of it in reserve, so raising one allocates nothing and cannot fail.
        detail::raise_no_memory();
        return error_value;
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Raising the outcome faulted, and not for lack of memory, which never
        // gets here: an exception type that cannot be made for another reason,
        // or a broken assumption. The error or the internal-fault exception
        // could not be raised, and returning without an exception set would
        // report success, so no sound way back into the interpreter is left.
        detail::abort_at_boundary();
    }
}

}  // namespace wexo::python
