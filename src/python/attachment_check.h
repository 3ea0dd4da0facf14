// Whether the calling thread is attached to the interpreter, for the code that
// must never touch a Python object without it. The debug configuration (built
// for the debug interpreter, where Py_DEBUG is set) checks it wherever the
// surface is about to use the interpreter; release builds check nothing.
#pragma once

#include <Python.h>

#include <cstdio>
#include <cstdlib>

#include "interpreter_versions.h"

namespace wexo::python {

// Null exactly when the thread is detached (or was never attached); asking
// costs a call and a thread-local read.
inline bool is_attached() noexcept { return current_thread_attached(); }

// Aborts in the debug configuration when the thread is detached; `where`
// defaults to the calling function's name.
inline void assert_attached(const char* where = __builtin_FUNCTION()) noexcept {
#ifdef Py_DEBUG
    if (!is_attached()) {
        std::fprintf(stderr, "wexo_engine: %s uses the interpreter while detached from it\n", where);
        std::abort();
    }
#else
    (void)where;
#endif
}

}  // namespace wexo::python
