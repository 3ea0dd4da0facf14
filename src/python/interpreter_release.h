// Lets the rest of the process run while a call does byte work that needs no
// interpreter: the CRC, the copy, LZ4 compression and decompression. The input
// is an immutable `bytes` object that the call holds a reference to, and the
// output is a new `bytes` object that no other thread can see yet, so neither
// needs the interpreter's protection while the codec reads and writes them.
//
// Every interpreter call still runs attached: the work re-attaches around it
// with an AttachedScope. Both are scopes, so a C++ exception thrown while
// detached (an internal fault, std::bad_alloc) takes the interpreter back as it
// unwinds, before the fault guard touches any Python object.
#pragma once

#include <Python.h>

namespace wexo::python {

class DetachedScope {
public:
    // Detaches the calling thread when `detach` is true; otherwise the thread
    // stays attached until detach() is called, if it is.
    explicit DetachedScope(bool detach) noexcept : saved_(detach ? PyEval_SaveThread() : nullptr) {}
    ~DetachedScope() {
        if (saved_) PyEval_RestoreThread(saved_);
    }
    DetachedScope(const DetachedScope&) = delete;
    DetachedScope& operator=(const DetachedScope&) = delete;

    // Detaches now, if the scope has not yet.
    void detach() noexcept {
        if (!saved_) saved_ = PyEval_SaveThread();
    }

private:
    friend class AttachedScope;
    PyThreadState* saved_;
};

// Inside a DetachedScope (or none: null), holds the interpreter for a few
// calls and detaches again at the end.
class AttachedScope {
public:
    explicit AttachedScope(DetachedScope* outer) noexcept : outer_(outer && outer->saved_ ? outer : nullptr) {
        if (outer_) PyEval_RestoreThread(outer_->saved_);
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
