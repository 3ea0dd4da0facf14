// What the fuzz targets share: a check that stops the run with a readable
// report, and an OutputProvider that enforces the codec's side of the contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include <zlib.h>

#include "output_provider.h"

// libFuzzer saves the input and reports a crash when the process aborts.
#define FUZZ_CHECK(condition)                                                           \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                               \
        }                                                                               \
    } while (false)

namespace wexo::fuzz {

// zlib's CRC-32: an oracle written by someone else.
inline std::uint32_t zlib_crc(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(crc32_z(crc, bytes.data(), bytes.size()));
}

// Storage of exactly the size asked for, so that AddressSanitizer catches a write
// one byte past it. Fails the run if the codec asks twice, or discards or shrinks
// storage it never asked for.
class CheckedOutput final : public OutputProvider {
public:
    std::uint8_t* allocate(std::size_t size) noexcept override {
        FUZZ_CHECK(allocations_ == 0);
        ++allocations_;
        storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        size_ = size;
        return storage_.get();
    }
    void discard() noexcept override {
        FUZZ_CHECK(storage_ != nullptr);
        storage_.reset();
        size_ = 0;
    }
    bool shrink(std::size_t size) noexcept override {
        FUZZ_CHECK(storage_ != nullptr && size <= size_);
        size_ = size;
        return true;
    }

    // What the caller holds after the call: nothing if the codec discarded it.
    bool holds_storage() const noexcept { return storage_ != nullptr; }
    std::span<const std::uint8_t> bytes() const noexcept { return {storage_.get(), size_}; }

private:
    std::unique_ptr<std::uint8_t[]> storage_;
    std::size_t size_ = 0;
    int allocations_ = 0;
};

// Messages reach Python users: one line of printable ASCII, never empty.
inline bool is_one_line_of_ascii(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

}  // namespace wexo::fuzz
