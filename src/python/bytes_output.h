// Lets the codec write its result straight into the storage of a new `bytes`
// object, so the result is never copied again. The codec may call it while the
// thread is detached from the interpreter: each method that touches the object
// holds the interpreter for its own duration, and may therefore end the thread
// at exit (interpreter_release.h).
#pragma once

#include <Python.h>

#include <cstdint>

#include "interpreter_release.h"
#include "output_provider.h"
#include "py_ref.h"
#include "recycled_results.h"

namespace wexo::python {

class BytesOutput final : public OutputProvider {
public:
    // The scope the codec's work runs in (null: attached throughout), the
    // result size from which to detach as soon as its storage is made, and the
    // size of other work (starting_work) from which to detach for it.
    void run_within(DetachedScope* detached, std::size_t detach_from = SIZE_MAX,
                    std::size_t work_detach_from = SIZE_MAX) noexcept {
        detached_ = detached;
        detach_from_ = detached ? detach_from : SIZE_MAX;
        work_detach_from_ = detached ? work_detach_from : SIZE_MAX;
    }

    // Storage too small to detach for is filled faster than the interpreter
    // changes hands, so a call that is detached already (its work before the
    // storage, compression into scratch space, let go) takes the interpreter
    // back for good here rather than once more at its end.
    std::uint8_t* allocate(std::size_t size) override {
        if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return nullptr;
        if (detached_ && size < detach_from_) detached_->attach();
        std::uint8_t* storage = allocate_attached(size);
        if (storage && size >= detach_from_) detached_->detach();
        return storage;
    }

    void discard() override {
        AttachedScope attached(detached_);
        bytes_ = PyRef();
    }

    // A tail of up to a page stays allocated behind the shortened object,
    // which costs less than a call to the allocator. A longer one goes back to
    // it: the allocator shortens the block where it lies (a large block is a
    // mapping of its own and loses its end, which nothing has written to), so
    // the result is neither copied nor given new pages, and no written pages
    // are returned while the call holds the interpreter.
    bool shrink(std::size_t size) override {
        AttachedScope attached(detached_);
        PyObject* bytes = bytes_.get();
        if (static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)) - size <= kKeptTail) {
            Py_SET_SIZE(bytes, static_cast<Py_ssize_t>(size));
            PyBytes_AS_STRING(bytes)[size] = '\0';  // bytes objects keep a terminating NUL
            return true;
        }
        // A failed resize frees the object and leaves null behind.
        bytes = bytes_.release();
        if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(size)) != 0) {
            PyErr_Clear();  // the codec reports the lack of memory
            return false;
        }
        bytes_ = PyRef::steal(bytes);
        return true;
    }

    // Compression (into the storage or into scratch space), decompression,
    // and work that writes no result (a damaged block decoded into scratch
    // space), lets go of the interpreter by the measure given for it.
    void starting_work(std::size_t bytes) override {
        if (bytes >= work_detach_from_) detached_->detach();
    }

    // Called attached, after the codec's work succeeded.
    PyRef take() noexcept {
        keep_for_recycling(bytes_.get());
        return std::move(bytes_);
    }

private:
    std::uint8_t* allocate_attached(std::size_t size) {
        AttachedScope attached(detached_);
        // Uninitialised or stale storage: the codec writes every byte before it succeeds.
        PyObject* bytes = take_recycled_result(size);
        if (!bytes) bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        if (!bytes) {
            // Only running out of memory gets here; the caller raises MemoryError.
            PyErr_Clear();
            return nullptr;
        }
        bytes_ = PyRef::steal(bytes);
        return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes));
    }

    static constexpr std::size_t kKeptTail = 4096;
    DetachedScope* detached_ = nullptr;
    std::size_t detach_from_ = SIZE_MAX;
    std::size_t work_detach_from_ = SIZE_MAX;
    PyRef bytes_;
};

}  // namespace wexo::python
