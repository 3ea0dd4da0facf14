// Where the Decoder and Encoder put their result. The codec asks once for storage
// of the exact result size and writes straight into it, so a caller that owns a
// final object (the Python surface's new `bytes`) receives the bytes without a
// further copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_buffer.h"

namespace wexo {

// A provider's methods may unwind (they are not noexcept): one that has to wait
// for something may have its thread ended while it waits, and the codec lets
// that pass. They report every failure by their results.
class OutputProvider {
public:
    // Storage for exactly `size` bytes, valid until `discard` or the provider's end,
    // or nullptr when it cannot be had. Called at most once per codec call; a
    // size of 0 must still return a non-null pointer.
    virtual std::uint8_t* allocate(std::size_t size) = 0;

    // The call is failing after a successful `allocate`: drop the storage.
    virtual void discard() = 0;

    // The result is complete and only its first `size` bytes (at most the size
    // allocated) are wanted. Storage may move: the codec no longer touches it.
    // False when giving the rest back failed for want of memory and took the
    // storage with it: the call then fails as if `allocate` had.
    [[nodiscard]] virtual bool shrink(std::size_t size) = 0;

    // The codec is about to compress about `bytes` bytes (into the provider's
    // storage or into scratch space), to decompress `bytes` bytes into the
    // storage, or to work through about `bytes` bytes of output that does not
    // go into the provider's storage (a damaged block decoded into scratch
    // space to learn its true size). A provider that lets other work run
    // during long calls can take this as its cue.
    virtual void starting_work(std::size_t bytes) { (void)bytes; }

protected:
    ~OutputProvider() = default;
};

// The default provider: the result lands in an owned ByteBuffer.
class BufferOutput final : public OutputProvider {
public:
    std::uint8_t* allocate(std::size_t size) noexcept override {
        buffer_ = ByteBuffer::allocate(size);
        if (!buffer_.ok()) return nullptr;
        static std::uint8_t empty;
        return size == 0 ? &empty : buffer_.data();
    }
    void discard() noexcept override { buffer_ = ByteBuffer(); }
    bool shrink(std::size_t size) noexcept override {
        buffer_.set_size(size);
        return true;
    }
    ByteBuffer take() noexcept { return std::move(buffer_); }

private:
    ByteBuffer buffer_;
};

}  // namespace wexo
