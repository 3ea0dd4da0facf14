// A test-only extension module that reaches the surface's machinery directly:
// the fault guard (including its abort path), one-time slots, the conversion
// message and text taken from Python objects, and which CRC-32 path the
// processor check picks. Never installed.
#include <Python.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "crc32.h"
#include "fault_guard.h"
#include "interpreter_release.h"
#include "interpreter_versions.h"
#include "one_time_slot.h"
#include "python_text.h"
#include "static_runtime/unwinder_priming.h"

namespace wexo::python {
namespace {

using Result = Outcome<PyRef>;
PyObject* release_result(PyRef result) noexcept { return result.release(); }

template <Result (*Wrapper)(PyObject* const*, Py_ssize_t)>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return fault_guard<PyObject*>(nullptr, [&] { return Wrapper(args, nargs); }, release_result);
}

// fault(text): an internal fault carrying `text`.
Result fault(PyObject* const* args, Py_ssize_t) { throw InternalFault(utf8_text(args[0])); }

// fault_without_text(): something that is not even a std::exception.
Result fault_without_text(PyObject* const*, Py_ssize_t) { throw 42; }

PyObject* refuse_to_create() { throw InternalFault("creator refused"); }
constinit OneTimeSlot broken_slot(refuse_to_create);

// fault_while_raising(): the error's type cannot be made while the guard maps
// the outcome, so the guard's trap must end the process.
Result fault_while_raising(PyObject* const*, Py_ssize_t) {
    return Error(PendingError{&broken_slot, "never raised"});
}

std::atomic<int> creator_calls{0};
PyObject* create_slowly() {
    creator_calls.fetch_add(1);
    // Hold the interpreter lock while creating, to let other threads pile up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return require(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))).release();
}
constinit OneTimeSlot slow_slot(create_slowly);

Result slot_value(PyObject* const*, Py_ssize_t) { return PyRef::borrow(slow_slot.get()); }
Result slot_creator_calls(PyObject* const*, Py_ssize_t) { return require(PyLong_FromLong(creator_calls.load())); }

std::atomic<int> flaky_attempts{0};
PyObject* create_on_second_attempt() {
    if (flaky_attempts.fetch_add(1) == 0) throw InternalFault("first attempt fails");
    return require(PyLong_FromLong(1234)).release();
}
constinit OneTimeSlot flaky_slot(create_on_second_attempt);

Result flaky_slot_value(PyObject* const*, Py_ssize_t) { return PyRef::borrow(flaky_slot.get()); }

// A slot whose creator lets go of the interpreter and waits until released, so
// that another thread can fork while the slot is being filled.
std::atomic<bool> gated_creator_running{false};
std::atomic<bool> gated_creator_released{false};
PyObject* create_when_released() {
    gated_creator_running.store(true);
    Py_BEGIN_ALLOW_THREADS
    while (!gated_creator_released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
    return require(PyLong_FromLong(getpid())).release();
}
constinit OneTimeSlot gated_slot(create_when_released);

// gated_slot_value() -> the id of the process whose thread filled the slot.
Result gated_slot_value(PyObject* const*, Py_ssize_t) { return PyRef::borrow(gated_slot.get()); }
Result gated_creator_is_running(PyObject* const*, Py_ssize_t) {
    return PyRef::borrow(gated_creator_running.load() ? Py_True : Py_False);
}
Result release_gated_creator(PyObject* const*, Py_ssize_t) {
    gated_creator_released.store(true);
    return PyRef::borrow(Py_None);
}

// conversion_message(obj, type)
Result conversion_message_of(PyObject* const* args, Py_ssize_t) {
    std::string text = conversion_message(args[0], reinterpret_cast<PyTypeObject*>(args[1]));
    return require(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// text_of(str) -> bytes: the UTF-8 text our messages would carry.
Result text_of(PyObject* const* args, Py_ssize_t) {
    std::string text = utf8_text(args[0]);
    return require(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// call_and_take(callable): calls it and returns what it raised, taken as the
// module takes every exception.
Result call_and_take(PyObject* const* args, Py_ssize_t) {
    PyRef result = PyRef::steal(PyObject_CallNoArgs(args[0]));
    if (result) return PyRef::borrow(Py_None);
    return take_raised_exception();
}

// fault_while_detached(kind): throws while detached from the interpreter, an
// internal fault ("fault") or std::bad_alloc ("memory"). A witness declared
// outside the detached scope records, as the unwind passes it on its way to
// the guard, whether the thread was attached by then:
// attached_when_fault_left_scope() tells. The record is per thread: tests run
// this from several threads at once, and one thread's reset must not erase
// another's record before it is read.
thread_local int attached_when_left_scope = -1;
struct AttachmentWitness {
    ~AttachmentWitness() { attached_when_left_scope = is_attached() ? 1 : 0; }
};
Result fault_while_detached(PyObject* const* args, Py_ssize_t) {
    const bool memory = utf8_text(args[0]) == "memory";
    attached_when_left_scope = -1;
    AttachmentWitness witness;
    // As long a step as there can be, so that it runs detached.
    return run_step(Work::Copy, SIZE_MAX, [&]() -> Result {
        if (memory) throw std::bad_alloc();
        throw InternalFault("thrown while detached");
    });
}
Result attached_when_fault_left_scope(PyObject* const*, Py_ssize_t) {
    return require(PyLong_FromLong(attached_when_left_scope));
}

// crc32_path() -> "hardware" or "table": the CRC-32 path that the processor check
// picks in this process. The probe runs the same check as the module, on the
// same processor, so this is the module's path too.
Result crc32_path(PyObject* const*, Py_ssize_t) {
    const bool hardware = Crc32Hasher().path() == CrcPath::Hardware;
    return require(PyUnicode_FromString(hardware ? "hardware" : "table"));
}

PyMethodDef methods[] = {
    {"fault", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<fault>)), METH_FASTCALL, nullptr},
    {"fault_without_text", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<fault_without_text>)),
     METH_FASTCALL, nullptr},
    {"fault_while_raising", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<fault_while_raising>)),
     METH_FASTCALL, nullptr},
    {"slot_value", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<slot_value>)), METH_FASTCALL,
     nullptr},
    {"slot_creator_calls", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<slot_creator_calls>)),
     METH_FASTCALL, nullptr},
    {"flaky_slot_value", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<flaky_slot_value>)),
     METH_FASTCALL, nullptr},
    {"gated_slot_value", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<gated_slot_value>)),
     METH_FASTCALL, nullptr},
    {"gated_creator_is_running",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<gated_creator_is_running>)), METH_FASTCALL,
     nullptr},
    {"release_gated_creator",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<release_gated_creator>)), METH_FASTCALL,
     nullptr},
    {"conversion_message", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<conversion_message_of>)),
     METH_FASTCALL, nullptr},
    {"text_of", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<text_of>)), METH_FASTCALL, nullptr},
    {"call_and_take", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<call_and_take>)),
     METH_FASTCALL, nullptr},
    {"fault_while_detached", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<fault_while_detached>)),
     METH_FASTCALL, nullptr},
    {"attached_when_fault_left_scope",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<attached_when_fault_left_scope>)), METH_FASTCALL,
     nullptr},
    {"crc32_path", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<crc32_path>)), METH_FASTCALL,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {WEXO_MODULE_GIL_SLOT, {0, nullptr}};
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_wexo_probe", nullptr, 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace wexo::python

PyMODINIT_FUNC PyInit__wexo_probe(void) {
    wexo::runtime::prime_unwinder();
    return PyModuleDef_Init(&wexo::python::definition);
}
