// Message rendering for CodecError and ContentTooLarge.
#include <format>
#include <string>
#include <variant>

#include "codec_error.h"
#include "codec_failure.h"

namespace wexo {
namespace {

// b"...": printable ASCII stands for itself, unescaped even for the quote and the
// backslash; every other byte takes the two-digit \xNN form, never a short escape.
std::string byte_literal(const std::array<std::uint8_t, 4>& bytes) {
    std::string out = "b\"";
    for (const std::uint8_t byte : bytes) {
        if (byte >= 0x20 && byte <= 0x7E) {
            out += static_cast<char>(byte);
        } else {
            out += std::format("\\x{:02x}", byte);
        }
    }
    out += '"';
    return out;
}

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace

std::string CodecError::message() const {
    return std::visit(
        Overloaded{
            [](const TooSmall& e) { return std::format("File too small ({} bytes)", e.length); },
            [](const BadMagic& e) { return "Bad magic: expected WEXO, got " + byte_literal(e.found); },
            [](const SizeMismatch& e) {
                return std::format("Size mismatch: footer says {}, got {}", e.expected, e.got);
            },
            [](const CrcMismatch& e) {
                return std::format("CRC32 mismatch: expected {:#010x}, got {:#010x}", e.expected, e.got);
            },
            [](const DecompressedSizeMismatch& e) {
                return std::format("Decompressed size mismatch: expected {}, got {}", e.expected, e.got);
            },
            [](const UnknownCompression& e) { return std::format("Unknown compression type: {}", e.comp_type); },
            [](const Lz4& e) { return "lz4 error: " + e.detail; },
        },
        value_);
}

std::string ContentTooLarge::message() const {
    return std::format("COMP_NONE content too large: {} bytes, the limit is {} bytes", size, limit);
}

}  // namespace wexo
