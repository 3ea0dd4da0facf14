// The module's two functions: their arguments parsed and converted, then one
// codec call (codec_calls.h), the whole behind the fault guard.
#include "module_definition.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "argument_conversion.h"
#include "argument_parsing.h"
#include "codec_calls.h"
#include "compression_types.h"
#include "errors.h"
#include "fault_guard.h"
#include "python_text.h"

namespace wexo::python {

namespace {

constexpr std::array<const char*, 1> kDecodeParameters = {"data"};
constexpr std::array<const char*, 2> kEncodeParameters = {"data", "comp_type"};
constexpr ParameterSpec kDecodeSpec{"decode", kDecodeParameters, 1};
constexpr ParameterSpec kEncodeSpec{"encode", kEncodeParameters, 1};

using ByteRange = std::span<const std::uint8_t>;

// `bytes` and its subclasses only: objects that merely offer a buffer could
// change under us while the codec reads them.
std::variant<ByteRange, Error> convert_data(PyObject* object) {
    if (!PyType_HasFeature(Py_TYPE(object), Py_TPFLAGS_BYTES_SUBCLASS)) {
        return label_conversion_error(
            PendingError{PyExc_TypeError, conversion_message(object, &PyBytes_Type)}, "data");
    }
    return ByteRange(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object)),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
}

Outcome<PyRef> decode_wrapper(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    std::array<PyObject*, 1> slots{};
    if (auto error = parse_arguments(kDecodeSpec, args, nargsf, kwnames, slots)) return Error(std::move(*error));
    auto data = convert_data(slots[0]);
    if (auto* error = std::get_if<Error>(&data)) return std::move(*error);

    // The call holds its own reference to `data`, so that the bytes stay put
    // whatever the caller's reference does while detached steps read them.
    const PyRef held = PyRef::borrow(slots[0]);
    return decode_to_bytes(std::get<ByteRange>(data));
}

Outcome<PyRef> encode_wrapper(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    std::array<PyObject*, 2> slots{};
    if (auto error = parse_arguments(kEncodeSpec, args, nargsf, kwnames, slots)) return Error(std::move(*error));
    auto data = convert_data(slots[0]);
    if (auto* error = std::get_if<Error>(&data)) return std::move(*error);
    std::uint32_t comp_type = COMP_LZ4_HC;
    if (slots[1]) {
        auto converted = convert_comp_type(slots[1]);
        if (auto* error = std::get_if<Error>(&converted)) return std::move(*error);
        comp_type = std::get<std::uint32_t>(converted);
    }

    const PyRef held = PyRef::borrow(slots[0]);
    return encode_to_bytes(std::get<ByteRange>(data), comp_type);
}

PyObject* release_result(PyRef result) noexcept { return result.release(); }

// Not noexcept: a thread ended at exit while it waits to re-attach unwinds
// through here (interpreter_release.h); the guard lets only that pass.
PyObject* decode_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return fault_guard<PyObject*>(nullptr, [&] { return decode_wrapper(args, nargsf, kwnames); }, release_result);
}

PyObject* encode_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return fault_guard<PyObject*>(nullptr, [&] { return encode_wrapper(args, nargsf, kwnames); }, release_result);
}

constexpr int kFlags = METH_FASTCALL | METH_STATIC | METH_KEYWORDS;

constexpr const char kDecodeDoc[] =
    "decode(data)\n"
    "--\n"
    "\n"
    "Decode a WEXO-wrapped blob, verifying integrity.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : bytes\n"
    "    Raw contents of a `.wexo` file (payload + 20-byte footer).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "bytes\n"
    "    Decompressed original payload.\n"
    "\n"
    "Raises\n"
    "------\n"
    "WexoError\n"
    "    On bad magic, CRC mismatch, size mismatch, or unknown compression type.";

constexpr const char kEncodeDoc[] =
    "encode(data, comp_type=2)\n"
    "--\n"
    "\n"
    "Encode raw data into WEXO format.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : bytes\n"
    "    Uncompressed payload to wrap.\n"
    "comp_type : int\n"
    "    Compression mode: `COMP_NONE` (0), `COMP_LZ4` (1), or `COMP_LZ4_HC` (2, default).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "bytes\n"
    "    WEXO blob (compressed payload + 20-byte footer).\n"
    "\n"
    "Raises\n"
    "------\n"
    "UnknownCompressionError\n"
    "    If `comp_type` is not a recognized value.";

static_assert(sizeof(kDecodeDoc) - 1 == 323);
static_assert(sizeof(kEncodeDoc) - 1 == 396);

}  // namespace

PyMethodDef decode_method = {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode_entry)),
                             kFlags, kDecodeDoc};
PyMethodDef encode_method = {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode_entry)),
                             kFlags, kEncodeDoc};

}  // namespace wexo::python
