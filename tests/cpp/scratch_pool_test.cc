// A scratch pool lends blocks of at least the size asked for, never two leases
// the same block, keeps what comes back up to its slots, and refuses sizes above
// its limit; what it keeps stays within slots times limit.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

#include "scratch_pool.h"

namespace wexo {
namespace {

TEST(ScratchPool, ReturnedBlockIsLentAgainAndKept) {
    static ScratchPool pool(1 << 20);
    std::uint8_t* first = nullptr;
    {
        const ScratchLease lease(pool, 300 << 10);
        ASSERT_NE(lease.data(), nullptr);
        std::memset(lease.data(), 0xA5, 300 << 10);  // the whole size is writable (ASan checks)
        first = lease.data();
    }
    EXPECT_EQ(pool.kept(), std::size_t{300} << 10);
    {
        // A smaller request reuses the kept block: a steady loop allocates nothing.
        const ScratchLease lease(pool, 100 << 10);
        EXPECT_EQ(lease.data(), first);
        EXPECT_EQ(pool.kept(), 0u);
    }
    {
        // A larger one within the limit grows it to twice its size, no further than the limit.
        const ScratchLease lease(pool, 400 << 10);
        ASSERT_NE(lease.data(), nullptr);
        std::memset(lease.data(), 0x5A, 400 << 10);
    }
    EXPECT_EQ(pool.kept(), std::size_t{600} << 10);
    {
        const ScratchLease lease(pool, 900 << 10);
        ASSERT_NE(lease.data(), nullptr);
    }
    EXPECT_EQ(pool.kept(), std::size_t{1} << 20);
}

TEST(ScratchPool, AboveTheLimitNothingIsLentOrKept) {
    static ScratchPool pool(64 << 10);
    const ScratchLease lease(pool, (64 << 10) + 1);
    EXPECT_EQ(lease.data(), nullptr);
    EXPECT_EQ(pool.kept(), 0u);
    const ScratchLease at_limit(pool, 64 << 10);
    EXPECT_NE(at_limit.data(), nullptr);
}

TEST(ScratchPool, LeasesHeldAtOnceGetDistinctBlocksAndOnlySlotsAreKept) {
    static ScratchPool pool(4096);
    {
        std::array<std::unique_ptr<ScratchLease>, kScratchSlots + 2> leases;
        for (auto& lease : leases) {
            lease = std::make_unique<ScratchLease>(pool, 4096);
            ASSERT_NE(lease->data(), nullptr);
            std::memset(lease->data(), 1, 4096);
        }
        for (std::size_t i = 0; i < leases.size(); ++i) {
            for (std::size_t j = i + 1; j < leases.size(); ++j) EXPECT_NE(leases[i]->data(), leases[j]->data());
        }
    }
    // The blocks that found no free slot went back to the allocator (LeakSanitizer checks).
    EXPECT_EQ(pool.kept(), kScratchSlots * 4096);
}

TEST(ScratchPool, EmptyRequestLendsAValidPointer) {
    static ScratchPool pool(16);
    const ScratchLease lease(pool, 0);
    EXPECT_NE(lease.data(), nullptr);
}

}  // namespace
}  // namespace wexo
