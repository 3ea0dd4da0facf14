// Results that their callers have let go of, kept for the next call that needs
// one of the same size. In a loop of small calls, getting a new result from the
// allocator and freeing the last one costs about a third of the work itself
// (a 4 KiB copy with its CRC takes about 65 ns; its result's allocation and
// release, about 20 more), so a loop that makes the same call over and over
// reuses the objects it has dropped instead.
//
// An object is reused only when the module holds the one reference left to it:
// then nobody can see it, and writing into it is as safe as writing into a new
// one. Only small results are kept (at most two, of up to 128 KiB each), only in
// the main interpreter, and only where the interpreter lock guards them.
#pragma once

#include <Python.h>

#include <cstddef>

namespace wexo::python {

// A new reference to a bytes object of exactly `size` bytes that nobody else
// holds, its contents stale, or null when none is kept. Called attached.
PyObject* take_recycled_result(std::size_t size) noexcept;

// Keeps a reference to `result`, a call's new bytes object, for when its
// caller lets go of it; may release one kept before. Called attached.
void keep_for_recycling(PyObject* result) noexcept;

}  // namespace wexo::python
