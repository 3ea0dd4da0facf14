// The WEXO container layout: a payload followed by a 20-byte little-endian footer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compression_types.h"

namespace wexo {

inline constexpr std::size_t FOOTER_SIZE = 20;

inline constexpr std::array<std::uint8_t, 4> kFooterMagic = {'W', 'E', 'X', 'O'};

// The footer's fields are 32 bits wide, so neither the content nor the payload of a
// container can reach this many bytes.
inline constexpr std::uint64_t kContainerSizeLimit = std::uint64_t{1} << 32;

struct Footer {
    std::uint32_t original_size = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t comp_type = 0;
    std::array<std::uint8_t, 4> magic = kFooterMagic;

    // Reads the 20 bytes at `at`, which need no particular alignment.
    static Footer read(const std::uint8_t* at) noexcept {
        Footer f;
        f.original_size = load_le32(at);
        f.compressed_size = load_le32(at + 4);
        f.crc32 = load_le32(at + 8);
        f.comp_type = load_le32(at + 12);
        std::memcpy(f.magic.data(), at + 16, 4);
        return f;
    }

    void write(std::uint8_t* at) const noexcept {
        store_le32(at, original_size);
        store_le32(at + 4, compressed_size);
        store_le32(at + 8, crc32);
        store_le32(at + 12, comp_type);
        std::memcpy(at + 16, magic.data(), 4);
    }

    bool has_valid_magic() const noexcept { return magic == kFooterMagic; }

private:
    static std::uint32_t load_le32(const std::uint8_t* p) noexcept {
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
               std::uint32_t{p[3]} << 24;
    }
    static void store_le32(std::uint8_t* p, std::uint32_t v) noexcept {
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
        p[2] = static_cast<std::uint8_t>(v >> 16);
        p[3] = static_cast<std::uint8_t>(v >> 24);
    }
};

}  // namespace wexo
