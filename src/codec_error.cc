// Message rendering for CodecError and ContentTooLarge.
//
// Plain concatenation and std::to_string, not std::format: the module carries the
// C++ runtime inside it, and std::format would bring along the runtime's locale,
// floating-point and random-device code, a large part of the module's size and
// all of its needs for recent glibc symbols.
#include <cstdint>
#include <string>
#include <variant>

#include "codec_error.h"

namespace wexo {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// "0x" and exactly eight lowercase hex digits.
std::string hex32(std::uint32_t value) {
    std::string out = "0x00000000";
    for (std::size_t i = out.size(); i > 2; --i, value >>= 4) out[i - 1] = kHexDigits[value & 0xF];
    return out;
}

// b"...": printable ASCII stands for itself, unescaped even for the quote and the
// backslash; every other byte takes the two-digit \xNN form, never a short escape.
std::string byte_literal(const std::array<std::uint8_t, 4>& bytes) {
    std::string out = "b\"";
    for (const std::uint8_t byte : bytes) {
        if (byte >= 0x20 && byte <= 0x7E) {
            out += static_cast<char>(byte);
        } else {
            out += "\\x";
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0xF];
        }
    }
    out += '"';
    return out;
}

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Compilers before Clang 17 deduce aggregate template arguments only with a guide.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::string CodecError::message() const {
    return std::visit(
        Overloaded{
            [](const TooSmall& e) { return "File too small (" + std::to_string(e.length) + " bytes)"; },
            [](const BadMagic& e) { return "Bad magic: expected WEXO, got " + byte_literal(e.found); },
            [](const SizeMismatch& e) {
                return "Size mismatch: footer says " + std::to_string(e.expected) + ", got " + std::to_string(e.got);
            },
            [](const CrcMismatch& e) {
                return "CRC32 mismatch: expected " + hex32(e.expected) + ", got " + hex32(e.got);
            },
            [](const DecompressedSizeMismatch& e) {
                return "Decompressed size mismatch: expected " + std::to_string(e.expected) + ", got " +
                       std::to_string(e.got);
            },
            [](const UnknownCompression& e) { return "Unknown compression type: " + std::to_string(e.comp_type); },
            [](const Lz4& e) { return "lz4 error: " + e.detail; },
        },
        value_);
}

std::string ContentTooLarge::message() const {
    return "COMP_NONE content too large: " + std::to_string(size) + " bytes, the limit is " + std::to_string(limit) +
           " bytes";
}

}  // namespace wexo
