#include "exception_types.h"

#include <string>

#include "fault_guard.h"
#include "python_text.h"

namespace wexo::python {

namespace {

template <std::size_t Index>
PyObject* create_exception_type() {
    // Every subclass derives from the base, which is made first if need be.
    PyObject* base = Index == 0 ? PyExc_ValueError : exception_type_slot(0).get();
    const ExceptionTypeInfo& info = EXCEPTION_TYPES[Index];
    PyObject* type = PyErr_NewExceptionWithDoc(info.qualified_name, info.doc, base, nullptr);
    if (!type) throw InternalFault("Failed to initialize new exception type.: " + describe_pending_exception());
    return type;
}

constinit ExceptionTypeSlot slots[] = {
    ExceptionTypeSlot(create_exception_type<0>), ExceptionTypeSlot(create_exception_type<1>),
    ExceptionTypeSlot(create_exception_type<2>), ExceptionTypeSlot(create_exception_type<3>),
    ExceptionTypeSlot(create_exception_type<4>), ExceptionTypeSlot(create_exception_type<5>),
    ExceptionTypeSlot(create_exception_type<6>), ExceptionTypeSlot(create_exception_type<7>),
};
static_assert(std::size(slots) == EXCEPTION_TYPES.size());

}  // namespace

ExceptionTypeSlot& exception_type_slot(std::size_t index) noexcept { return slots[index]; }

PendingError codec_error_to_exception(CodecError error) {
    std::string message = error.message();
    // Kinds are declared in the order of the published subclasses, which follow the base.
    std::size_t index = static_cast<std::size_t>(error.kind()) + 1;
    return PendingError{&slots[index], std::move(message)};
}

}  // namespace wexo::python
