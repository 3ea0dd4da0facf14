// The container codec's one error type. Each kind carries the numbers or bytes
// that explain the failure and renders them as a one-line English message; the
// Python surface raises that message word for word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace wexo {

class CodecError {
public:
    struct TooSmall {
        std::size_t length;
        bool operator==(const TooSmall&) const = default;
    };
    struct BadMagic {
        std::array<std::uint8_t, 4> found;
        bool operator==(const BadMagic&) const = default;
    };
    struct SizeMismatch {
        std::size_t expected;
        std::size_t got;
        bool operator==(const SizeMismatch&) const = default;
    };
    struct CrcMismatch {
        std::uint32_t expected;
        std::uint32_t got;
        bool operator==(const CrcMismatch&) const = default;
    };
    struct DecompressedSizeMismatch {
        std::size_t expected;
        std::size_t got;
        bool operator==(const DecompressedSizeMismatch&) const = default;
    };
    struct UnknownCompression {
        std::uint32_t comp_type;
        bool operator==(const UnknownCompression&) const = default;
    };
    struct Lz4 {
        std::string detail;
        bool operator==(const Lz4&) const = default;
    };

    // Declared in the order of the kinds above.
    enum class Kind { TooSmall, BadMagic, SizeMismatch, CrcMismatch, DecompressedSizeMismatch, UnknownCompression, Lz4 };

    static CodecError too_small(std::size_t length) { return CodecError(TooSmall{length}); }
    static CodecError bad_magic(std::array<std::uint8_t, 4> found) { return CodecError(BadMagic{found}); }
    static CodecError size_mismatch(std::size_t expected, std::size_t got) {
        return CodecError(SizeMismatch{expected, got});
    }
    static CodecError crc_mismatch(std::uint32_t expected, std::uint32_t got) {
        return CodecError(CrcMismatch{expected, got});
    }
    static CodecError decompressed_size_mismatch(std::size_t expected, std::size_t got) {
        return CodecError(DecompressedSizeMismatch{expected, got});
    }
    static CodecError unknown_compression(std::uint32_t comp_type) {
        return CodecError(UnknownCompression{comp_type});
    }
    static CodecError lz4(std::string detail) { return CodecError(Lz4{std::move(detail)}); }

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    template <class T> const T* get_if() const noexcept { return std::get_if<T>(&value_); }

    // The message text: ASCII, one line, no trailing newline.
    std::string message() const;

    bool operator==(const CodecError&) const = default;

private:
    using Value = std::variant<TooSmall, BadMagic, SizeMismatch, CrcMismatch, DecompressedSizeMismatch,
                               UnknownCompression, Lz4>;
    explicit CodecError(Value v) : value_(std::move(v)) {}
    Value value_;
};

}  // namespace wexo
