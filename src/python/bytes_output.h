// Lets the codec write its result straight into the storage of a new `bytes`
// object, so the result is never copied again.
#pragma once

#include <Python.h>

#include "output_provider.h"
#include "py_ref.h"

namespace wexo::python {

class BytesOutput final : public OutputProvider {
public:
    std::uint8_t* allocate(std::size_t size) noexcept override {
        if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return nullptr;
        // Uninitialised storage: the codec writes every byte before it succeeds.
        PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        if (!bytes) {
            // Only running out of memory gets here; the caller raises MemoryError.
            PyErr_Clear();
            return nullptr;
        }
        bytes_ = PyRef::steal(bytes);
        return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes));
    }

    void discard() noexcept override { bytes_ = PyRef(); }

    PyRef take() noexcept { return std::move(bytes_); }

private:
    PyRef bytes_;
};

}  // namespace wexo::python
