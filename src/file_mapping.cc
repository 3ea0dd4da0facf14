#include "file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

// Linux 5.14's advice; older headers lack the names, older kernels refuse them with EINVAL.
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace wexo {

namespace {

// The system call itself: glibc 2.33 made fstat a function of its own, which a
// module built against it would need, and the wheels serve glibc 2.17. The
// kernel's struct stat is glibc's on x86-64 and on aarch64.
int file_status(int fd, struct stat* status) noexcept { return static_cast<int>(syscall(SYS_fstat, fd, status)); }

std::size_t page_size() noexcept { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

SystemError failed(const char* what) { return SystemError{errno, what}; }

// Cleared once a kernel refuses the requests, so that an old kernel pays one
// failed call per process.
std::atomic<bool> kernel_populates{true};

// A request holds the process's memory-map lock for its length, which other
// threads' mmap and munmap wait for: a few MiB at a time keep that short.
constexpr std::size_t kPopulateStep = std::size_t{4} << 20;

}  // namespace

FileMapping::FileMapping(FileMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
    FileMapping old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
}

FileMapping::~FileMapping() {
    if (data_ && size_ != 0) munmap(data_, size_);
}

std::variant<FileMapping, SystemError> FileMapping::map_source(int fd) {
    struct stat status {};
    if (file_status(fd, &status) != 0) return failed("could not look at the source");
    if (!S_ISREG(status.st_mode)) return SystemError{EINVAL, "the source is not a regular file"};
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size == 0) return FileMapping();
    void* data = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return failed("could not map the source");
    return FileMapping(static_cast<std::uint8_t*>(data), size);
}

std::variant<FileMapping, SystemError> FileMapping::map_target(int fd, std::size_t size) {
    struct stat status {};
    if (file_status(fd, &status) != 0) return failed("could not look at the target");
    if (!S_ISREG(status.st_mode)) return SystemError{EINVAL, "the target is not a regular file"};
    if (size > static_cast<std::size_t>(INT64_MAX)) return SystemError{EFBIG, "could not size the target"};
    const auto length = static_cast<off_t>(size);
    if (status.st_size > length && ftruncate(fd, length) != 0) return failed("could not size the target");
    if (size == 0) return FileMapping();
    // Blocks allocated now, so that a full disk is ENOSPC here; file systems
    // without the call (EOPNOTSUPP) are sized with ftruncate, and a full disk
    // shows there as a fault during the work.
    int allocated = fallocate(fd, 0, 0, length);
    if (allocated != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return failed("could not make room for the target");
    if (allocated != 0 && ftruncate(fd, length) != 0) return failed("could not size the target");
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return failed("could not map the target");
    return FileMapping(static_cast<std::uint8_t*>(data), size);
}

namespace {

void request(std::uint8_t* base, std::size_t size, std::size_t from, std::size_t to, int advice) noexcept {
    if (!base || to > size) to = size;
    if (!base || from >= to) return;
    const std::size_t page = page_size();
    const std::size_t begin = (from + page - 1) & ~(page - 1);
    // The mapping's last partial page counts as whole: the mapping holds it.
    const std::size_t end = to == size ? to : to & ~(page - 1);
    if (end <= begin) return;
    const int saved_errno = errno;
    if (advice == MADV_DONTNEED) {
        madvise(base + begin, end - begin, MADV_DONTNEED);
    } else if (kernel_populates.load(std::memory_order_relaxed)) {
        for (std::size_t at = begin; at < end; at += kPopulateStep) {
            const std::size_t length = end - at < kPopulateStep ? end - at : kPopulateStep;
            if (madvise(base + at, length, advice) != 0) {
                // An old kernel, or a refusal (for want of memory, a signal, a
                // page past a file's end): the pages then come as they are touched.
                if (errno == EINVAL) kernel_populates.store(false, std::memory_order_relaxed);
                break;
            }
        }
    }
    errno = saved_errno;
}

}  // namespace

void FileMapping::populate_for_reading(std::size_t from, std::size_t to) const noexcept {
    request(data_, size_, from, to, MADV_POPULATE_READ);
}

void FileMapping::populate_for_writing(std::size_t from, std::size_t to) const noexcept {
    request(data_, size_, from, to, MADV_POPULATE_WRITE);
}

void FileMapping::release(std::size_t from, std::size_t to) const noexcept {
    request(data_, size_, from, to, MADV_DONTNEED);
}

}  // namespace wexo
