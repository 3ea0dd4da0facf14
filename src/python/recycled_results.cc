#include "recycled_results.h"

#include <utility>

#include "attachment_check.h"

namespace wexo::python {

#ifndef Py_GIL_DISABLED
namespace {

// A loop that keeps its last result while it makes the next one has let go of
// the one before: two kept results are enough for it to find one free.
constexpr std::size_t kKept = 2;
// Above this the allocator's cost is small beside the call's work, and the
// memory held after the caller let go of it would be noticed.
constexpr std::size_t kKeptUpTo = 128 * 1024;

// Guarded by the interpreter lock: each call touches them attached. The
// references are never released, as the module's one-time objects are not:
// they live as long as the process.
PyObject* kept[kKept];
std::size_t next_replaced = 0;

// Legacy subinterpreters share the lock, but each counts and ends its own
// objects: an object kept for one must not be handed to code of another, or
// outlive the interpreter it was made in. So only the main interpreter, which
// lasts as long as the process, reuses its results; the others allocate anew.
bool in_main_interpreter() noexcept { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

// Whether results of this size are kept here. (The empty result is the
// interpreter's shared empty bytes object.)
bool keeps_results_of(std::size_t size) noexcept { return size != 0 && size <= kKeptUpTo && in_main_interpreter(); }

// A bytes object caches its hash, and a recycled one gets new contents. The
// field is deprecated for reading (PyObject_Hash is the way), but nothing else
// resets it: "not computed yet" is what a new object starts with.
void forget_hash(PyObject* bytes) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    reinterpret_cast<PyBytesObject*>(bytes)->ob_shash = -1;
#pragma GCC diagnostic pop
}

}  // namespace

PyObject* take_recycled_result(std::size_t size) noexcept {
    assert_attached();
    if (!keeps_results_of(size)) return nullptr;
    for (PyObject*& object : kept) {
        if (object && Py_REFCNT(object) == 1 && static_cast<std::size_t>(PyBytes_GET_SIZE(object)) == size) {
            forget_hash(object);
            return std::exchange(object, nullptr);
        }
    }
    return nullptr;
}

void keep_for_recycling(PyObject* result) noexcept {
    assert_attached();
    if (!result || !PyBytes_CheckExact(result) || !keeps_results_of(static_cast<std::size_t>(PyBytes_GET_SIZE(result)))) return;
    for (PyObject*& object : kept) {
        if (!object) {
            object = Py_NewRef(result);
            return;
        }
    }
    Py_SETREF(kept[next_replaced], Py_NewRef(result));
    next_replaced = (next_replaced + 1) % kKept;
}

#else
// Without the interpreter lock nothing would guard the kept objects, and a
// count of one reference does not prove that no other thread holds one.
PyObject* take_recycled_result(std::size_t) noexcept { return nullptr; }
void keep_for_recycling(PyObject*) noexcept {}
#endif

}  // namespace wexo::python
