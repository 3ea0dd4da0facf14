/*
 * Carries out the module's import: module_exec runs execute behind the fault guard, which turns
 * the outcome into the 0 or -1 that the interpreter expects. Constants go in first, then the
 * functions, then the exception types, each by way of module_add, so __all__ lists the names in
 * that order. The first Error returned ends the import. The two interned names and the exception
 * types sit in process-wide slots, not in the module object.
 */
#include "module_definition.h"

#include <array>
#include <string>
#include <string_view>

#include "compression_types.h"
#include "errors.h"
#include "fault_guard.h"
#include "interpreter_versions.h"
#include "python_text.h"
#include "static_runtime/unwinder_priming.h"

namespace wexo::python {

namespace {

// The text is a template argument so that each name gets its own function without parameters,
// which a OneTimeSlot can take as a plain pointer in a constant initialiser.
template <const char* Text>
PyObject* create_interned_name() {
    PyObject* name = PyUnicode_FromStringAndSize(Text, static_cast<Py_ssize_t>(std::char_traits<char>::length(Text)));
    if (!name) require(nullptr);
    // Interning may swap in an equal string that already exists and drop the one made above, so
    // only the pointer left in name afterwards may be returned.
    PyUnicode_InternInPlace(&name);
    return name;
}

constexpr char kAllText[] = "__all__";
constexpr char kNameText[] = "__name__";
constinit OneTimeSlot all_name(create_interned_name<kAllText>);
constinit OneTimeSlot name_name(create_interned_name<kNameText>);

Error pending_interpreter_error() { return RaisedException{take_raised_exception()}; }

Error type_mismatch(PyObject* object, PyTypeObject* target) {
    return PendingError{PyExc_TypeError, conversion_message(object, target)};
}

PyRef new_name(std::string_view text) {
    return require(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

struct Constant {
    std::string_view name;
    long value;
};
constexpr std::array<Constant, 3> kConstants = {{
    {"COMP_NONE", COMP_NONE},
    {"COMP_LZ4", COMP_LZ4},
    {"COMP_LZ4_HC", COMP_LZ4_HC},
}};

Outcome<std::monostate> execute(PyObject* module) {
    if (!PyModule_Check(module)) return type_mismatch(module, &PyModule_Type);
    runtime::prime_unwinder();

    for (const Constant& constant : kConstants) {
        PyRef name = new_name(constant.name);
        PyRef value = require(PyLong_FromLong(constant.value));
        if (auto error = module_add(module, name.get(), value.get())) return std::move(*error);
    }

    for (PyMethodDef* method : {&decode_method, &encode_method}) {
        PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
        if (!module_name) return pending_interpreter_error();
        // The name becomes the function's __module__; the module is bound as its self argument,
        // which the function object keeps alive.
        PyRef function = PyRef::steal(PyCMethod_New(method, module, module_name.get(), nullptr));
        if (!function) return pending_interpreter_error();
        if (auto error = module_add_function(module, function.get())) return std::move(*error);
    }

    for (std::size_t i = 0; i < kExceptionTypes.size(); ++i) {
        PyRef type = PyRef::borrow(exception_type_slot(i).get());
        PyRef name = new_name(kExceptionTypes[i].attribute);
        if (auto error = module_add(module, name.get(), type.get())) return std::move(*error);
    }
    return std::monostate{};
}

int report_success(std::monostate) noexcept { return 0; }

// Before 3.13 the GIL entry is itself the terminator, so a slot added after it would be ignored
// there; new slots belong above it.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    WEXO_MODULE_GIL_SLOT,
    {0, nullptr},
};

}  // namespace

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "wexo_engine",  // m_name
    "",             // m_doc
    0,              // m_size: no per-module state
    nullptr,        // m_methods: module_exec adds the functions
    module_slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

// Not noexcept, as the functions' entries are not (entry_points.cc): an import on a
// thread ended at exit unwinds through here.
int module_exec(PyObject* module) {
    return fault_guard<int>(-1, [module] { return execute(module); }, report_success);
}

// A name added twice is listed twice, since nothing here looks for it first. A failed append
// throws as an internal fault, while a failed attribute assignment hands back the exception that
// Python raised.
std::optional<Error> module_add(PyObject* module, PyObject* name, PyObject* value) {
    auto list = module_all_list(module);
    if (auto* error = std::get_if<Error>(&list)) return std::move(*error);
    if (PyList_Append(std::get<PyRef>(list).get(), name) != 0) {
        throw InternalFault("could not append __name__ to __all__: " + describe_pending_exception());
    }
    if (PyObject_SetAttr(module, name, value) != 0) return pending_interpreter_error();
    return std::nullopt;
}

std::optional<Error> module_add_function(PyObject* module, PyObject* function) {
    PyRef name = PyRef::steal(PyObject_GetAttr(function, name_name.get()));
    if (!name) return pending_interpreter_error();
    if (!PyUnicode_Check(name.get())) return type_mismatch(name.get(), &PyUnicode_Type);
    return module_add(module, name.get(), function);
}

Outcome<PyRef> module_all_list(PyObject* module) {
    PyObject* key = all_name.get();
    // A fresh module has no __all__. Asking without raising spares the import an
    // AttributeError and the taking of it, which would make the internal-fault
    // type before anything needs it; an AttributeError still means "missing".
    PyObject* found = nullptr;
    const int status = optional_attribute(module, key, &found);
    if (status < 0) return pending_interpreter_error();
    // With status 0 found is null, so the reference is empty and control falls through to the
    // creation below. An __all__ that is there but is not a list, say a tuple, is refused with a
    // TypeError.
    if (PyRef all = PyRef::steal(found)) {
        if (PyList_Check(all.get())) return all;
        return type_mismatch(all.get(), &PyList_Type);
    }
    PyRef list = require(PyList_New(0));
    // The list is attached to the module before it is returned, so what module_add appends through
    // the returned reference shows in the module's own __all__.
    if (PyObject_SetAttr(module, key, list.get()) != 0) return pending_interpreter_error();
    return list;
}

}  // namespace wexo::python
