// Storage kept from one codec call to the next for work whose output is not the
// result itself: a compressed block before its size is known, liblz4's
// high-compression state. Got new from the allocator on every call, such storage
// comes from the kernel on every call once it is 128 KiB or more, for glibc hands
// blocks that large out as mappings of their own: fresh pages, zero-filled and
// each taken by a fault, which cost more than compressing a few hundred KiB
// (docs/benchmarks.md, "Fresh pages on every call").
//
// A pool is process-wide, not per thread: a thread that ends leaves nothing
// behind to free, and what the process keeps has a bound that does not grow with
// its threads. It holds at most kScratchSlots blocks of at most its limit each; a
// request above the limit is refused (the caller then uses storage of its own for
// that call), and a call that finds every kept block lent gets a new one, which
// goes back to the allocator afterwards if no slot is free for it. The blocks
// are never freed while the process runs: a pool is a static object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace wexo {

// How many blocks a pool keeps: enough for a few threads calling at once.
inline constexpr std::size_t kScratchSlots = 4;

class ScratchPool {
public:
    // Blocks of at most `limit` bytes are kept.
    explicit constexpr ScratchPool(std::size_t limit) noexcept : limit_(limit) {}
    ScratchPool(const ScratchPool&) = delete;
    ScratchPool& operator=(const ScratchPool&) = delete;

    std::size_t limit() const noexcept { return limit_; }

    // Bytes the pool keeps now, in blocks that are not lent (for tests).
    std::size_t kept() const noexcept;

private:
    friend class ScratchLease;
    struct Block;
    static Block* new_block(std::size_t capacity) noexcept;
    std::size_t limit_;
    std::atomic<Block*> slots_[kScratchSlots] = {};
};

// At least `size` bytes of storage for the lease's lifetime, from `pool` when
// `size` is within its limit, its contents undefined. `data()` is null when
// `size` is above the limit or the allocator refuses a block.
class ScratchLease {
public:
    ScratchLease(ScratchPool& pool, std::size_t size) noexcept;
    ~ScratchLease();
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    std::uint8_t* data() const noexcept;

private:
    ScratchPool* pool_ = nullptr;
    ScratchPool::Block* block_ = nullptr;
};

}  // namespace wexo
