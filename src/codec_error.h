// Everything that can stop a Decoder or Encoder call short of its result: the
// codec's one error type for faults of the input, CodecError, and the two
// failures that are not the input's fault. Each carries the numbers or bytes
// that explain it; the Python surface raises the messages word for word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "out_of_memory.h"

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

private:
    using Value = std::variant<TooSmall, BadMagic, SizeMismatch, CrcMismatch, DecompressedSizeMismatch,
                               UnknownCompression, Lz4>;

public:
    // Declared in the order of the kinds above: a kind is its alternative's index.
    enum class Kind { TooSmall, BadMagic, SizeMismatch, CrcMismatch, DecompressedSizeMismatch, UnknownCompression, Lz4 };
    static constexpr std::size_t kKindCount = std::variant_size_v<Value>;
    static_assert(static_cast<std::size_t>(Kind::Lz4) + 1 == kKindCount, "one Kind per alternative, in order");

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
    explicit CodecError(Value v) : value_(std::move(v)) {}
    Value value_;
};

// COMP_NONE content that the footer's 32-bit size fields cannot describe
// (Python: OverflowError).
struct ContentTooLarge {
    std::uint64_t size;
    std::uint64_t limit;  // the largest size accepted
    bool operator==(const ContentTooLarge&) const = default;
    std::string message() const;
};

// OutOfMemory is not a CodecError: the input is fine, the process is short of
// memory (Python: MemoryError).
using CodecFailure = std::variant<CodecError, OutOfMemory, ContentTooLarge>;

// The outcome of a codec step that has no value to give: nothing on success.
using CodecStatus = std::optional<CodecFailure>;

}  // namespace wexo
