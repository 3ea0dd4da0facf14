// When a call lets the rest of the process run, written once: run_step decides,
// and detached() is the only place that lets go of the interpreter and takes it
// back (a once-only slot waiting for another thread to fill it uses it too). The codec's
// steps it runs touch no Python object: the input is an immutable `bytes` object
// that the call holds a reference to for its whole length (in the package's
// native module, a buffer whose export the call holds, or a mapped file), and
// the output is a new `bytes` object that no other thread can see yet (or the
// caller's buffer, exported likewise, or a mapped file), so none of them needs
// the interpreter's protection while the codec reads and writes them. Everything
// else a call does (parsing its arguments, making and shortening the result,
// raising) runs attached, between the steps.
//
// A call hands the interpreter over and takes it back once per long step: with
// other threads calling too, each handover can wait for them, which costs more
// than a short step. So a step detaches only when its work is long enough to
// outlast that: from 16 KiB of LZ4 compression (measured by the block's room
// for the worst case); from 128 KiB of LZ4 decompression, which runs at a few
// GB/s (measured by the output, scratch space included); from 1 MiB for the work
// that runs near the speed of memory (measured by the bytes it reads or writes:
// the CRC of a payload, a stored copy, a block of literals copied out or the
// long literal runs of one that is mostly literals, a compressed block copied
// out of scratch space). Figures: docs/benchmarks.md. Work on files (mapping
// them, sizing them, their pages read from or written to the disk) may wait on
// the disk for any length of time, so it always lets go, as os.read does.
//
// Taking the interpreter back can end the thread. CPython 3.13 ends a thread
// that asks for it while the interpreter is finalizing (a daemon thread at
// exit) with pthread_exit, which glibc carries out as a forced unwind through
// our frames; 3.14 parks such a thread instead. So the re-attachment lets that
// unwind pass (it is not noexcept), and references left in the frames it
// unwinds are not released, for there is no interpreter to release them with
// (py_ref.h). The thread's end then leaks what its call held, the result's
// storage among it, in a process that is exiting anyway. A C++ exception thrown
// by a step (std::bad_alloc) takes the interpreter back as it unwinds, before
// the fault guard touches any Python object.
#pragma once

#include <Python.h>

#include <cstddef>

#include "attachment_check.h"

namespace wexo::python {

enum class Work { Compression, Decompression, Copy, FileAccess };

constexpr std::size_t detach_from(Work work) noexcept {
    switch (work) {
        case Work::Compression:
            return 16 * 1024;
        case Work::Decompression:
            return 128 * 1024;
        case Work::FileAccess:
            return 0;
        case Work::Copy:
            break;
    }
    return 1024 * 1024;
}

// Runs `fn` (which must touch no Python object) detached from the interpreter
// and takes the interpreter back however it ends: the only place that lets go.
template <class Fn>
decltype(auto) detached(Fn&& fn) {
    class Reattach {
    public:
        explicit Reattach(PyThreadState* saved) noexcept : saved_(saved) {}
        // Not noexcept: re-attaching may end the thread (see above).
        ~Reattach() noexcept(false) {
            PyEval_RestoreThread(saved_);
            assert_attached("detached");
        }
        Reattach(const Reattach&) = delete;
        Reattach& operator=(const Reattach&) = delete;

    private:
        PyThreadState* saved_;
    };
    const Reattach reattach(PyEval_SaveThread());
    return fn();
}

// Runs `step` over `bytes` bytes of `work`: detached when the work is long
// enough, attached otherwise.
template <class Step>
decltype(auto) run_step(Work work, std::size_t bytes, Step&& step) {
    if (bytes < detach_from(work)) return step();
    return detached(step);
}

}  // namespace wexo::python
