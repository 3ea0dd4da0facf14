// The exception types of the package's native module: the very classes that
// `wexo_engine` publishes, taken from the imported module by their attribute
// names, so that `except wexo_engine.CrcMismatchError` catches what either
// module raises. The module's own definitions are in exception_types.cc.
#include <string>
#include <utility>

#include "errors.h"
#include "fault_guard.h"
#include "python_text.h"

namespace wexo::python {

namespace {

template <std::size_t Index>
PyObject* import_exception_type() {
    const ExceptionTypeInfo& info = kExceptionTypes[Index];
    PyRef module = PyRef::steal(PyImport_ImportModule("wexo_engine"));
    if (!module) throw InternalFault("could not import wexo_engine: " + describe_pending_exception());
    PyRef type = PyRef::steal(PyObject_GetAttrString(module.get(), info.attribute));
    if (!type) {
        throw InternalFault(std::string("wexo_engine has no ") + info.attribute + ": " +
                            describe_pending_exception());
    }
    if (!PyType_Check(type.get()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type.get()),
                                                       reinterpret_cast<PyTypeObject*>(PyExc_ValueError))) {
        throw InternalFault(std::string("wexo_engine.") + info.attribute + " is not an exception type");
    }
    return type.release();
}

template <std::size_t... Index>
constexpr std::array<ExceptionTypeSlot, sizeof...(Index)> make_slots(std::index_sequence<Index...>) noexcept {
    return {ExceptionTypeSlot(import_exception_type<Index>)...};
}

constinit std::array<ExceptionTypeSlot, kExceptionTypes.size()> slots =
    make_slots(std::make_index_sequence<kExceptionTypes.size()>{});

}  // namespace

ExceptionTypeSlot& exception_type_slot(std::size_t index) noexcept { return slots[index]; }

}  // namespace wexo::python
