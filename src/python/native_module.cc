// The definition of `wexo._native` and its execution step. The module raises
// wexo_engine's own exception types (imported_exception_types.cc), so it
// imports wexo_engine as it is imported: a module that could not raise its
// errors is not one to hand out.
#include "native_module.h"

#include "fault_guard.h"
#include "interpreter_versions.h"
#include "static_runtime/unwinder_priming.h"

namespace wexo::python {

namespace {

Outcome<std::monostate> execute(PyObject* module) {
    runtime::prime_unwinder();
    PyRef engine = PyRef::steal(PyImport_ImportModule("wexo_engine"));
    if (!engine) return Error(RaisedException{take_raised_exception()});
    if (PyModule_AddFunctions(module, native_methods) != 0) return Error(RaisedException{take_raised_exception()});
    return std::monostate{};
}

int report_success(std::monostate) noexcept { return 0; }

int native_module_exec(PyObject* module) {
    return fault_guard<int>(-1, [module] { return execute(module); }, report_success);
}

PyModuleDef_Slot native_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(native_module_exec)},
    WEXO_MODULE_GIL_SLOT,
    {0, nullptr},
};

}  // namespace

PyModuleDef native_module_definition = {
    PyModuleDef_HEAD_INIT,
    "wexo._native",  // m_name
    "The wexo package's own native calls: buffers in and out, mapped files. Private.",
    0,        // m_size: no per-module state
    nullptr,  // m_methods: the execution step adds them
    native_module_slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace wexo::python

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&wexo::python::native_module_definition); }
