#include "scratch_pool.h"

#include <cstdlib>
#include <new>

namespace wexo {

// A block's size sits in front of its bytes, which keep malloc's alignment.
struct alignas(std::max_align_t) ScratchPool::Block {
    std::size_t capacity;
    std::uint8_t* bytes() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
};

std::size_t ScratchPool::kept() const noexcept {
    std::size_t total = 0;
    for (const auto& slot : slots_) {
        // Only a thread that holds no lease calls this, in the tests.
        if (const Block* block = slot.load(std::memory_order_acquire)) total += block->capacity;
    }
    return total;
}

ScratchLease::ScratchLease(ScratchPool& pool, std::size_t size) noexcept {
    if (size > pool.limit_) return;
    ScratchPool::Block* block = nullptr;
    for (auto& slot : pool.slots_) {
        if (slot.load(std::memory_order_relaxed) == nullptr) continue;
        if ((block = slot.exchange(nullptr, std::memory_order_acquire)) != nullptr) break;
    }
    if (block == nullptr || block->capacity < size) {
        // Twice the old block within the limit, so that sizes that creep up
        // call after call grow it a few times, not on every call. The old bytes
        // are not wanted, so the old block goes first rather than through
        // realloc, which would copy them.
        const std::size_t doubled = block ? 2 * block->capacity : 0;
        const std::size_t wanted = doubled > size ? (doubled < pool.limit_ ? doubled : pool.limit_) : size;
        std::free(block);
        block = ScratchPool::new_block(wanted);
        if (block == nullptr && wanted > size) block = ScratchPool::new_block(size);
        if (block == nullptr) return;
    }
    pool_ = &pool;
    block_ = block;
}

ScratchLease::~ScratchLease() {
    if (block_ == nullptr) return;
    for (auto& slot : pool_->slots_) {
        ScratchPool::Block* empty = nullptr;
        if (slot.compare_exchange_strong(empty, block_, std::memory_order_release, std::memory_order_relaxed)) {
            return;
        }
    }
    std::free(block_);  // every slot holds a block already
}

std::uint8_t* ScratchLease::data() const noexcept { return block_ ? block_->bytes() : nullptr; }

ScratchPool::Block* ScratchPool::new_block(std::size_t capacity) noexcept {
    void* memory = std::malloc(sizeof(Block) + capacity);
    if (memory == nullptr) return nullptr;
    return new (memory) Block{capacity};
}

}  // namespace wexo
