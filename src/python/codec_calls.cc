#include "codec_calls.h"

#include <Python.h>

#include "compression_types.h"
#include "decoder.h"
#include "encoder.h"
#include "interpreter_release.h"

namespace wexo::python {

namespace {

using Bytes = std::span<const std::uint8_t>;

// A new `bytes` object of `size` bytes, its content left unset: the codec
// writes every byte before the call succeeds. Null when memory ran out (the
// only way it fails), which the caller reports as MemoryError.
PyRef new_result(std::size_t size) {
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return PyRef();
    PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!bytes) PyErr_Clear();
    return bytes;
}

std::span<std::uint8_t> storage_of(const PyRef& bytes) noexcept {
    return {reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get())),
            static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))};
}

// Keeps the first `size` bytes of a result made for the worst case. A tail of
// up to a page stays allocated behind the shortened object, which costs less
// than a call to the allocator. A longer one goes back to it: the allocator
// shortens the block where it lies (a large block is a mapping of its own and
// loses its end, which nothing has written to), so the result is neither copied
// nor given new pages. False when memory ran out, which took the result too.
bool shorten(PyRef& bytes, std::size_t size) {
    constexpr std::size_t kKeptTail = 4096;
    if (static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())) - size <= kKeptTail) {
        Py_SET_SIZE(bytes.get(), static_cast<Py_ssize_t>(size));
        PyBytes_AS_STRING(bytes.get())[size] = '\0';  // bytes objects keep a terminating NUL
        return true;
    }
    // A failed resize frees the object and leaves null behind.
    PyObject* resized = bytes.release();
    if (_PyBytes_Resize(&resized, static_cast<Py_ssize_t>(size)) != 0) {
        PyErr_Clear();  // reported as MemoryError
        return false;
    }
    bytes = PyRef::steal(resized);
    return true;
}

Outcome<PyRef> failed(CodecFailure failure) { return Error(std::move(failure)); }

// The step's status is had before the result is given up: the arguments of a
// call are made in no fixed order.
Outcome<PyRef> finished(CodecStatus status, PyRef& result) {
    if (status) return failed(std::move(*status));
    return std::move(result);
}

// The CRC comes before the type and the result's size, and a footer's claim
// that no block can meet is shown in scratch space: the result is made only
// for a sound container.
Outcome<PyRef> decode_checked(Bytes input, const Container& container) {
    if (CodecStatus damaged = run_step(Work::Copy, input.size(), [&] { return check_crc(container); })) {
        return failed(std::move(*damaged));
    }
    auto claim = check_result(container);
    if (auto* error = std::get_if<CodecError>(&claim)) return failed(std::move(*error));
    const ResultSize size = std::get<ResultSize>(claim);
    if (size.cap != 0) return failed(run_step(Work::Decompression, size.cap, [&] {
        return decode_capped(container, size.cap);
    }));
    PyRef result = new_result(size.size);
    if (!result) return failed(OutOfMemory{size.size});
    const auto out = storage_of(result);
    return finished(run_step(Work::Decompression, out.size(), [&] { return decode_block(container, out); }),
                    result);
}

}  // namespace

// The footer's checks read 20 bytes and never let go.
Outcome<PyRef> decode_to_bytes(Bytes input) {
    auto read = read_container(input);
    if (auto* error = std::get_if<CodecError>(&read)) return failed(std::move(*error));
    const Container& container = std::get<Container>(read);
    const DecodeRoute route = route_of(container);
    if (route.kind == DecodeRoute::Kind::Checked) return decode_checked(input, container);

    // Copied content and sparse blocks are about as large as the payload, so
    // their result is made before the CRC is known; if it cannot be, the CRC
    // still decides what is reported.
    PyRef result = new_result(route.result_size);
    if (!result) {
        return failed(run_step(Work::Copy, input.size(), [&] { return storage_refused(container, route.result_size); }));
    }
    const auto out = storage_of(result);
    if (route.kind == DecodeRoute::Kind::Copy) {
        return finished(run_step(Work::Copy, out.size(), [&] { return copy_checked(container, route.content, out); }),
                        result);
    }
    auto complete = run_step(Work::Copy, out.size(), [&] { return decode_sparse(container, out); });
    if (auto* error = std::get_if<CodecError>(&complete)) return failed(std::move(*error));
    if (std::get<bool>(complete)) return result;
    return finished(run_step(Work::Decompression, out.size(), [&] { return decode_rest_of_sparse(container, out); }),
                    result);
}

Outcome<PyRef> encode_to_bytes(Bytes input, std::uint32_t comp_type) {
    if (comp_type == COMP_NONE) {
        const auto size = stored_size(input);
        if (auto* too_large = std::get_if<ContentTooLarge>(&size)) return failed(*too_large);
        PyRef result = new_result(std::get<std::size_t>(size));
        if (!result) return failed(OutOfMemory{std::get<std::size_t>(size)});
        const auto out = storage_of(result);
        run_step(Work::Copy, out.size(), [&] { write_stored(input, out); });
        return result;
    }

    BlockEncoder encoder(input, comp_type);
    if (encoder.refusal()) return failed(*encoder.refusal());
    if (encoder.uses_scratch()) {
        // Compressed detached into scratch space, the result made attached at
        // the block's exact size, the block copied into it with its CRC.
        auto size = run_step(Work::Compression, encoder.room(), [&] { return encoder.compress_to_scratch(); });
        if (auto* error = std::get_if<CodecError>(&size)) return failed(std::move(*error));
        PyRef result = new_result(std::get<std::size_t>(size));
        if (!result) return failed(OutOfMemory{std::get<std::size_t>(size)});
        const auto out = storage_of(result);
        run_step(Work::Copy, out.size(), [&] { encoder.copy_from_scratch(out); });
        return result;
    }
    // Compressed straight into a result with room for the worst case, which is
    // then shortened.
    const std::size_t capacity = encoder.in_place_size();
    PyRef result = new_result(capacity);
    if (!result) return failed(OutOfMemory{capacity});
    const auto out = storage_of(result);
    auto size = run_step(Work::Compression, encoder.room(), [&] { return encoder.compress_into(out); });
    if (auto* error = std::get_if<CodecError>(&size)) return failed(std::move(*error));
    if (!shorten(result, std::get<std::size_t>(size))) return failed(OutOfMemory{std::get<std::size_t>(size)});
    return result;
}

}  // namespace wexo::python
