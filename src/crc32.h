// Standard CRC-32 (polynomial 0x04C11DB7 reflected, the one of zlib, gzip and PNG)
// as a small incremental hasher. The update path is picked once per process from
// what the processor offers; every path gives bit-identical results.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wexo {

enum class CrcPath : std::uint8_t {
    Table,     // slicing by 16 over CRC32_SLICE_TABLES; runs everywhere
    Hardware,  // the CPU's instructions: CRC32B/CRC32X on 64-bit Arm, carry-less multiply on x86-64
};

// Takes and returns a CRC in final form (0 for no bytes).
using CrcUpdateFunction = std::uint32_t (*)(std::uint32_t crc, const std::uint8_t* data, std::size_t length) noexcept;

class Crc32Hasher {
public:
    // A new hasher (CRC of no bytes) on the fastest path this processor offers.
    Crc32Hasher() noexcept;
    // A new hasher on `path`. Hardware on a processor without the instructions
    // runs on the table, and path() then reports Table.
    explicit Crc32Hasher(CrcPath path) noexcept;

    // The kernel was chosen when the hasher was made: an update is one call.
    void update(std::span<const std::uint8_t> bytes) noexcept {
        byte_count_ += bytes.size();
        crc_ = update_(crc_, bytes.data(), bytes.size());
    }
    std::uint32_t value() const noexcept { return crc_; }
    std::uint64_t byte_count() const noexcept { return byte_count_; }
    CrcPath path() const noexcept { return path_; }

private:
    CrcUpdateFunction update_;
    CrcPath path_;
    std::uint32_t crc_ = 0;
    std::uint64_t byte_count_ = 0;
};

// Each takes and returns a CRC in final form (0 for no bytes).
std::uint32_t update_table(std::uint32_t crc, const std::uint8_t* data, std::size_t length) noexcept;
// The fastest kernel of this processor, or the table where it has none.
std::uint32_t update_fastest(std::uint32_t crc, const std::uint8_t* data, std::size_t length) noexcept;

// Whether this processor offers instructions that one of the kernels runs on,
// so that update_fastest is not the table.
// Decided on first use and cached for the process.
bool has_crc32_instructions() noexcept;

// Copies `length` bytes from `src` to `dst` (which must not overlap) and returns
// the CRC of them continued from `crc`. On the fastest path this processor offers,
// every byte is loaded once, then both folded into the CRC and stored.
std::uint32_t crc32_copy(std::uint32_t crc, std::uint8_t* dst, const std::uint8_t* src,
                         std::size_t length) noexcept;
// The same on the portable path, whatever the processor offers.
std::uint32_t copy_table(std::uint32_t crc, std::uint8_t* dst, const std::uint8_t* src,
                         std::size_t length) noexcept;

}  // namespace wexo
