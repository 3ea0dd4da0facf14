// The creators of the module's exception types, apart from errors.cc because
// a creator that fails reports an internal fault (fault_guard.h), which raises
// through errors.h.
#include <string>
#include <utility>

#include "errors.h"
#include "fault_guard.h"
#include "python_text.h"

namespace wexo::python {

namespace {

template <std::size_t Index>
PyObject* create_exception_type() {
    // Every subclass derives from the base, which is made first if need be.
    PyObject* base = Index == 0 ? PyExc_ValueError : exception_type_slot(0).get();
    const ExceptionTypeInfo& info = kExceptionTypes[Index];
    PyObject* type = PyErr_NewExceptionWithDoc(info.qualified_name, info.doc, base, nullptr);
    // Under raise_error this fault reaches the guard too late to be raised, so the process aborts.
    if (!type) throw InternalFault("Failed to initialize new exception type.: " + describe_pending_exception());
    return type;
}

// One slot per row of kExceptionTypes, each with the creator of its own row.
template <std::size_t... Index>
constexpr std::array<ExceptionTypeSlot, sizeof...(Index)> make_slots(std::index_sequence<Index...>) noexcept {
    return {ExceptionTypeSlot(create_exception_type<Index>)...};
}

// Constant initialisation stores only the creators, so no interpreter call happens at load.
constinit std::array<ExceptionTypeSlot, kExceptionTypes.size()> slots =
    make_slots(std::make_index_sequence<kExceptionTypes.size()>{});

}  // namespace

ExceptionTypeSlot& exception_type_slot(std::size_t index) noexcept { return slots[index]; }

}  // namespace wexo::python
