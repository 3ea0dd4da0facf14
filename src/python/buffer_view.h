// One export of an object's buffer, held for a whole call and released on every
// path: while it is held, the exporter keeps the memory where it is (a
// bytearray refuses to be resized, an mmap to be closed).
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>

#include "errors.h"
#include "fault_guard.h"

namespace wexo::python {

class BufferView {
public:
    BufferView() noexcept = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    // Released only attached: a thread ended while it waits to re-attach
    // (interpreter_release.h) leaves the export held, as PyRef leaves its reference.
    ~BufferView() {
        if (held_ && is_attached()) PyBuffer_Release(&view_);
    }

    // Asks `object` for a C-contiguous buffer (writable too, with
    // PyBUF_WRITABLE in `flags`); the error is the exporter's own
    // (TypeError, BufferError).
    std::optional<Error> acquire(PyObject* object, int flags) {
        if (PyObject_GetBuffer(object, &view_, flags | PyBUF_C_CONTIGUOUS) != 0) {
            return Error(RaisedException{take_raised_exception()});
        }
        held_ = true;
        return std::nullopt;
    }

    // Whether the memory is an object's own heap storage (bytes, bytearray),
    // which no file lies under.
    bool heap_storage() const noexcept {
        return view_.obj && (PyBytes_CheckExact(view_.obj) || PyByteArray_CheckExact(view_.obj));
    }

    std::span<const std::uint8_t> bytes() const noexcept {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }
    std::span<std::uint8_t> writable_bytes() const noexcept {
        return {static_cast<std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace wexo::python
