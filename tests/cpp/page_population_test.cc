// populate_for_writing makes a fresh mapping's whole pages present before the
// first write and leaves the bytes as they were; it declines for storage whose
// first page is present already and below its threshold.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "page_population.h"

namespace wexo {
namespace {

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

class Mapping {
public:
    explicit Mapping(std::size_t size) : size_(size) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
    }
    ~Mapping() {
        if (data_) munmap(data_, size_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    std::uint8_t* data() const { return data_; }

    // How many of the pages in [offset, offset + length) are present.
    std::size_t resident_pages(std::size_t offset, std::size_t length) const {
        const std::size_t page = page_size();
        std::vector<unsigned char> flags((length + page - 1) / page);
        EXPECT_EQ(mincore(data_ + offset, length, flags.data()), 0) << std::strerror(errno);
        std::size_t present = 0;
        for (unsigned char f : flags) present += f & 1;
        return present;
    }

private:
    std::uint8_t* data_;
    std::size_t size_;
};

// Kernels before 5.14 refuse the advice; qemu-user accepts it and does nothing.
bool kernel_populates() {
    Mapping probe(page_size());
    return madvise(probe.data(), page_size(), MADV_POPULATE_WRITE) == 0 && probe.resident_pages(0, page_size()) == 1;
}

// The cases that need the kernel to act on the advice.
class PagePopulationHere : public testing::Test {
protected:
    void SetUp() override {
        if (!kernel_populates()) GTEST_SKIP() << "MADV_POPULATE_WRITE is refused or ignored here";
    }
    const std::size_t page = page_size();
};

TEST_F(PagePopulationHere, MakesTheWholePagesOfALargeRangePresentAndKeepsTheirBytes) {
    const std::size_t pages = kPopulateFrom / page + 8;
    Mapping mapping(pages * page);
    ASSERT_NE(mapping.data(), nullptr);
    // One written page, whose bytes must survive; the rest untouched.
    std::memset(mapping.data() + 3 * page, 0xA5, page);
    ASSERT_EQ(mapping.resident_pages(0, pages * page), 1u);

    // A range that starts and ends inside pages: only the whole pages in it.
    populate_for_writing(mapping.data() + 1, (pages - 2) * page);

    EXPECT_EQ(mapping.resident_pages(0, page), 0u) << "the partial first page";
    EXPECT_EQ(mapping.resident_pages(page, (pages - 3) * page), pages - 3);
    EXPECT_EQ(mapping.resident_pages((pages - 2) * page, 2 * page), 0u) << "the partial last page and beyond";
    for (std::size_t i = 0; i < page; ++i) ASSERT_EQ(mapping.data()[3 * page + i], 0xA5) << i;
    EXPECT_EQ(mapping.data()[5 * page], 0);
}

TEST_F(PagePopulationHere, LeavesRecycledStorageAsItIs) {
    const std::size_t pages = kPopulateFrom / page + 2;
    Mapping mapping(pages * page);
    ASSERT_NE(mapping.data(), nullptr);
    // Storage handed back by the allocator: its first page has been written.
    mapping.data()[0] = 1;
    populate_for_writing(mapping.data(), pages * page);
    EXPECT_EQ(mapping.resident_pages(0, pages * page), 1u);
}

TEST(PagePopulation, LeavesRangesBelowTheThresholdToTheirWrites) {
    const std::size_t page = page_size();
    Mapping mapping(kPopulateFrom);
    ASSERT_NE(mapping.data(), nullptr);
    populate_for_writing(mapping.data(), kPopulateFrom - page);
    EXPECT_EQ(mapping.resident_pages(0, kPopulateFrom), 0u);
}

}  // namespace
}  // namespace wexo
