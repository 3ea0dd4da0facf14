// Lets the rest of the process run while a call does byte work that needs no
// interpreter: the CRC, the copy, LZ4 compression and decompression. The input
// is an immutable `bytes` object that the call holds a reference to for its
// whole length, and the output is a new `bytes` object that no other thread can
// see yet, so neither needs the interpreter's protection while the codec reads
// and writes them.
//
// Every interpreter call still runs attached: the work re-attaches around it
// with an AttachedScope. Both are scopes, so a C++ exception thrown while
// detached (an internal fault, std::bad_alloc) takes the interpreter back as it
// unwinds, before the fault guard touches any Python object.
//
// Taking the interpreter back can end the thread. CPython 3.13 ends a thread
// that asks for it while the interpreter is finalizing (a daemon thread at
// exit) with pthread_exit, which glibc carries out as a forced unwind through
// our frames; 3.14 parks such a thread instead. So the scopes let that unwind
// pass (nothing here is noexcept that takes the interpreter back), a scope whose
// re-attach ended the thread does not try again, and references left in the
// frames it unwinds are not released, for there is no interpreter to release
// them with (py_ref.h). The thread's end then leaks what its call held, the
// result's storage among it, in a process that is exiting anyway.
#pragma once

#include <Python.h>

#include <utility>

#include "attachment_check.h"

namespace wexo::python {

class DetachedScope {
public:
    // Detaches the calling thread when `detach` is true; otherwise the thread
    // stays attached until detach() is called, if it is.
    explicit DetachedScope(bool detach) noexcept : saved_(detach ? PyEval_SaveThread() : nullptr) {}
    // Not noexcept: re-attaching may end the thread (see above).
    ~DetachedScope() noexcept(false) {
        if (PyThreadState* saved = std::exchange(saved_, nullptr)) PyEval_RestoreThread(saved);
        assert_attached();
    }
    DetachedScope(const DetachedScope&) = delete;
    DetachedScope& operator=(const DetachedScope&) = delete;

    // Detaches now, if the scope has not yet.
    void detach() noexcept {
        if (!saved_) saved_ = PyEval_SaveThread();
    }

    // Re-attaches now, if the scope is detached, until detach() is called again.
    // The thread state is taken first, as in AttachedScope, so that a re-attach
    // that ends the thread is not tried again by the destructor.
    void attach() {
        if (PyThreadState* saved = std::exchange(saved_, nullptr)) PyEval_RestoreThread(saved);
        assert_attached();
    }

private:
    friend class AttachedScope;
    PyThreadState* saved_;
};

// Inside a DetachedScope (or none: null), holds the interpreter for a few
// calls and detaches again at the end.
class AttachedScope {
public:
    // The outer scope's thread state is taken before re-attaching, so that if
    // re-attaching ends the thread, the outer scope does not try it again.
    explicit AttachedScope(DetachedScope* outer) : outer_(outer && outer->saved_ ? outer : nullptr) {
        if (outer_) PyEval_RestoreThread(std::exchange(outer_->saved_, nullptr));
        assert_attached();
    }
    ~AttachedScope() {
        if (outer_) outer_->saved_ = PyEval_SaveThread();
    }
    AttachedScope(const AttachedScope&) = delete;
    AttachedScope& operator=(const AttachedScope&) = delete;

private:
    DetachedScope* outer_;
};

}  // namespace wexo::python
