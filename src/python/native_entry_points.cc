// The package's native module's functions: positional arguments only, any
// C-contiguous buffer in, the codec calls of buffer_calls.h and codec_calls.h,
// the whole behind the fault guard.
#include "native_module.h"

#include <array>
#include <cstdint>

#include "argument_conversion.h"
#include "buffer_calls.h"
#include "buffer_view.h"
#include "codec_calls.h"
#include "compression_types.h"
#include "errors.h"
#include "fault_guard.h"
#include "file_decoding.h"
#include "file_encoding.h"
#include "file_mapping.h"
#include "interpreter_release.h"
#include "mapping_fault_guard.h"
#include "positional_arguments.h"
#include "system_errors.h"

namespace wexo::python {

namespace {

using Result = Outcome<PyRef>;

Result none() { return PyRef::borrow(Py_None); }

// Both views live until the return, so neither buffer can be resized or freed while the codec
// works on it, even with other threads running. data is acquired before out, so when both are
// unusable the error is about data.
Result decode_into_wrapper(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    std::array<PyObject*, 2> slots{};
    if (auto error = parse_positional("decode_into", 2, args, nargsf, kwnames, slots)) return Error(std::move(*error));
    BufferView data;
    if (auto error = data.acquire(slots[0], PyBUF_SIMPLE)) return std::move(*error);
    BufferView out;
    if (auto error = out.acquire(slots[1], PyBUF_WRITABLE)) return std::move(*error);
    auto done = decode_into_buffer(data.bytes(), out.writable_bytes());
    if (auto* error = std::get_if<Error>(&done)) return std::move(*error);
    return none();
}

Result encode_wrapper(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    std::array<PyObject*, 2> slots{};
    if (auto error = parse_positional("encode", 1, args, nargsf, kwnames, slots)) return Error(std::move(*error));
    BufferView data;
    if (auto error = data.acquire(slots[0], PyBUF_SIMPLE)) return std::move(*error);
    // Kept when the second argument is left out, which leaves slots[1] null. kEncodeDoc shows this
    // default to callers as 2, so the two have to change together.
    std::uint32_t comp_type = COMP_LZ4_HC;
    if (slots[1]) {
        auto converted = convert_comp_type(slots[1]);
        if (auto* error = std::get_if<Error>(&converted)) return std::move(*error);
        comp_type = std::get<std::uint32_t>(converted);
    }
    return encode_to_bytes(data.bytes(), comp_type);
}

// Takes an int or an object with a fileno() method. A negative result means that an exception is
// pending: passing -1 itself raises ValueError, so it never reaches the file calls. The descriptor
// stays the caller's; only its number is passed on.
std::variant<int, Error> convert_fd(PyObject* object) {
    const int fd = PyObject_AsFileDescriptor(object);
    if (fd < 0) return Error(RaisedException{take_raised_exception()});
    return fd;
}

// Makes Python objects, so it has to run attached: the wrappers call it on what run_step returns,
// once the interpreter has been taken back. A failure is either the system's, which goes through
// os_error, or the codec's, which is passed on as it is.
Result size_of(const FileOutcome& outcome) {
    if (const auto* failure = std::get_if<FileFailure>(&outcome)) {
        if (const auto* system = std::get_if<SystemError>(failure)) return os_error(*system);
        return Error(std::get<CodecFailure>(*failure));
    }
    // Making an int fails only when memory runs out.
    PyRef size = PyRef::steal(PyLong_FromSize_t(std::get<std::size_t>(outcome)));
    if (!size) {
        // OutOfMemory takes the place of the MemoryError that Python set, so that one is dropped
        // and does not stay pending beside the returned Error.
        PyErr_Clear();
        return Error(OutOfMemory{});
    }
    return size;
}

Result decode_file_wrapper(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    std::array<PyObject*, 2> slots{};
    if (auto error = parse_positional("decode_file", 2, args, nargsf, kwnames, slots)) return Error(std::move(*error));
    auto source = convert_fd(slots[0]);
    if (auto* error = std::get_if<Error>(&source)) return std::move(*error);
    auto target = convert_fd(slots[1]);
    if (auto* error = std::get_if<Error>(&target)) return std::move(*error);
    // With 0 bytes against FileAccess's threshold of 0, the test 0 < 0 in run_step is false, so
    // the step always runs detached. Both descriptors are therefore turned into plain ints first,
    // as the lambda may touch no Python object.
    return size_of(run_step(Work::FileAccess, 0, [&] {
        return decode_file(std::get<int>(source), std::get<int>(target));
    }));
}

Result test_file_wrapper(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    std::array<PyObject*, 1> slots{};
    if (auto error = parse_positional("test_file", 1, args, nargsf, kwnames, slots)) return Error(std::move(*error));
    auto source = convert_fd(slots[0]);
    if (auto* error = std::get_if<Error>(&source)) return std::move(*error);
    return size_of(run_step(Work::FileAccess, 0, [&] { return test_file(std::get<int>(source)); }));
}

Result encode_file_wrapper(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    std::array<PyObject*, 3> slots{};
    if (auto error = parse_positional("encode_file", 3, args, nargsf, kwnames, slots)) return Error(std::move(*error));
    auto source = convert_fd(slots[0]);
    if (auto* error = std::get_if<Error>(&source)) return std::move(*error);
    auto target = convert_fd(slots[1]);
    if (auto* error = std::get_if<Error>(&target)) return std::move(*error);
    // Required here, unlike in encode: the minimum of 3 equals the number of slots, so there is no
    // default to fall back on.
    auto comp_type = convert_comp_type(slots[2]);
    if (auto* error = std::get_if<Error>(&comp_type)) return std::move(*error);
    return size_of(run_step(Work::FileAccess, 0, [&] {
        return encode_file(std::get<int>(source), std::get<int>(target), std::get<std::uint32_t>(comp_type));
    }));
}

PyObject* release_result(PyRef result) noexcept { return result.release(); }

// Not noexcept, as the module's own entries are not (entry_points.cc).
template <Result (*Wrapper)(PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    // A null return tells the interpreter that an exception is set; on success release_result
    // hands the reference over to the interpreter.
    return fault_guard<PyObject*>(nullptr, [&] { return Wrapper(args, nargsf, kwnames); }, release_result);
}

template <Result (*Wrapper)(PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction function_of() {
    // entry takes four parameters and PyCFunction two; the interpreter casts the pointer back
    // according to the flags before calling it. The step through void (*)() keeps compilers from
    // warning about the mismatch.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<Wrapper>));
}

// Has to match the four parameters of entry: without METH_KEYWORDS the interpreter would pass only
// three. It also lets keyword arguments reach parse_positional as kwnames instead of being refused
// beforehand.
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// In this and the texts below, CPython splits off the part before the -- line as
// __text_signature__, which works only if it starts with the function's name as the table gives
// it.
constexpr const char kDecodeIntoDoc[] =
    "decode_into(data, out, /)\n--\n\n"
    "Decode the container in `data` into `out`, a writable buffer of exactly the\n"
    "content's size. `out` is left as it was by every refusal.";
constexpr const char kEncodeDoc[] =
    "encode(data, comp_type=2, /)\n--\n\n"
    "Encode the bytes of any C-contiguous buffer as wexo_engine.encode does.";
constexpr const char kDecodeFileDoc[] =
    "decode_file(source_fd, target_fd, /)\n--\n\n"
    "Decode the container in the regular file open on `source_fd` into the new,\n"
    "empty regular file open for reading and writing on `target_fd`. Returns the\n"
    "content's size; on failure the target's content is unspecified.";
constexpr const char kTestFileDoc[] =
    "test_file(source_fd, /)\n--\n\n"
    "Check and decode the container in the regular file open on `source_fd`,\n"
    "keeping nothing. Returns the content's size.";
constexpr const char kEncodeFileDoc[] =
    "encode_file(source_fd, target_fd, comp_type, /)\n--\n\n"
    "Encode the content of the regular file open on `source_fd` as encode() does, into the new, empty\n"
    "regular file open for reading and writing on `target_fd`; return the container's size.";

}  // namespace

// Must outlive the function objects, which keep pointers to these entries; the null entry ends the
// table for PyModule_AddFunctions.
PyMethodDef native_methods[] = {
    {"decode_into", function_of<decode_into_wrapper>(), kFlags, kDecodeIntoDoc},
    {"encode", function_of<encode_wrapper>(), kFlags, kEncodeDoc},
    {"decode_file", function_of<decode_file_wrapper>(), kFlags, kDecodeFileDoc},
    {"test_file", function_of<test_file_wrapper>(), kFlags, kTestFileDoc},
    {"encode_file", function_of<encode_file_wrapper>(), kFlags, kEncodeFileDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace wexo::python
