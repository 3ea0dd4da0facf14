// An owned byte array from the C allocator: the codec's scratch space and the
// result type for C++ callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace wexo {

class ByteBuffer {
public:
    ByteBuffer() = default;

    // An uninitialised buffer of `capacity` bytes with length `capacity`, or an
    // empty optional-like buffer (`ok()` false) when the allocator refuses.
    // A capacity of 0 allocates nothing and always succeeds.
    static ByteBuffer allocate(std::size_t capacity) noexcept {
        ByteBuffer b;
        if (capacity == 0) return b;
        b.data_.reset(static_cast<std::uint8_t*>(std::malloc(capacity)));
        if (!b.data_) {
            b.failed_ = true;
            return b;
        }
        b.length_ = b.capacity_ = capacity;
        return b;
    }

    bool ok() const noexcept { return !failed_; }
    std::uint8_t* data() noexcept { return data_.get(); }
    const std::uint8_t* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return length_; }
    std::size_t capacity() const noexcept { return capacity_; }

    // Only ever shrinks: the bytes past the new length stay allocated.
    void set_size(std::size_t length) noexcept { length_ = length <= capacity_ ? length : capacity_; }

    std::span<std::uint8_t> span() noexcept { return {data_.get(), length_}; }
    std::span<const std::uint8_t> span() const noexcept { return {data_.get(), length_}; }

private:
    struct Free {
        void operator()(std::uint8_t* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<std::uint8_t[], Free> data_;
    std::size_t length_ = 0;
    std::size_t capacity_ = 0;
    bool failed_ = false;
};

}  // namespace wexo
