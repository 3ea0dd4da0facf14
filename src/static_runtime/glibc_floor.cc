// The module links the C++ runtime and the unwinder statically, so that it
// loads next to any libstdc++ (or none) and keeps them private. They were
// compiled against this build machine's glibc, and a few of their objects refer
// to glibc symbols much newer than the oldest glibc the wheels are tagged for
// (manylinux_2_17, which dev/wheels enforces). Each is defined here, inside the
// module, and the version script keeps it local: the linker binds the runtime's
// references to these definitions, so the module needs nothing newer than what
// its own code uses. Each does what glibc's own version does, in terms of
// functions that every glibc has.
//
// Which runtime code reaches which definition depends on the toolchain that
// built the module; the distribution tests list the callers of each one from
// the linked module's disassembly and fail when that list changes.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "futex_word.h"
#include "process_generation.h"

#ifdef __GLIBC__

// The plain strtoul, bound by name: in C++ the headers of glibc 2.38 and later
// rename strtoul to __isoc23_strtoul, which is the very symbol defined below.
extern "C" unsigned long wexo_plain_strtoul(const char* text, char** end, int base) __asm__("strtoul");

// Hidden, and local in the module's symbol table: these definitions serve the
// module's own copy of the runtime and must never stand in for the process's.
#define WEXO_PRIVATE __attribute__((visibility("hidden")))

extern "C" {

// glibc 2.32: tells the runtime whether the process has only one thread, so that
// it may skip atomic operations. Always "no" here: the runtime then always uses
// them, which is correct whatever the process does.
WEXO_PRIVATE char __libc_single_threaded = 0;

// glibc 2.38: strtoul with C23's "0b" prefix for base 0 and 2. The runtime's
// emergency exception pool reads its size from GLIBCXX_TUNABLES with it, in a
// static constructor, when that variable is set. The numbers it reads are
// decimal, which the plain strtoul reads the same way.
WEXO_PRIVATE unsigned long __isoc23_strtoul(const char* text, char** end, int base) noexcept {
    return wexo_plain_strtoul(text, end, base);
}

// glibc 2.36: random bits. The runtime's atomic wait and notify salt a hash
// with them on first use; the module does its own waiting with the futex
// (futex_word.h), so nothing it runs reaches this today. Like glibc's,
// it takes the bits from getrandom, and from /dev/urandom on kernels that lack
// getrandom (before Linux 3.17) or where it is refused. It never ends the
// process: if neither source answers, the bits of a counter and an address
// serve, since nothing here needs them to be unpredictable.
namespace {

bool read_urandom(void* buffer, std::size_t size) noexcept {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = read(fd, static_cast<char*>(buffer) + filled, size - filled);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    return filled == size;
}

}  // namespace

WEXO_PRIVATE std::uint32_t arc4random(void) noexcept {
    const int saved_errno = errno;
    std::uint32_t value = 0;
    long got;
    do {
        got = syscall(SYS_getrandom, &value, sizeof value, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<long>(sizeof value) && !read_urandom(&value, sizeof value)) {
        static std::atomic<std::uint32_t> counter{0};
        value = (counter.fetch_add(0x9E3779B9u, std::memory_order_relaxed) ^
                 static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&value)));
    }
    errno = saved_errno;
    return value;
}

// glibc 2.34 gave pthread_once a new symbol version when libpthread moved into
// libc. The unwinder uses it to fill a table once per process. pthread_once_t is
// an int, initially zero; here 0 means not run, 1 done, and any other value
// "running in process P" (P the process generation of process_generation.h,
// not the pid, which a descendant can share), so that a child forked while
// another thread ran the initialiser runs it again instead of waiting for a
// thread it does not have, as glibc's does. The unwinder's initialiser neither throws nor is a
// cancellation point, so a run cannot stop halfway.
WEXO_PRIVATE int pthread_once(pthread_once_t* control, void (*init)(void)) {
    static_assert(sizeof(pthread_once_t) == sizeof(std::atomic<std::uint32_t>));
    auto& state = *reinterpret_cast<std::atomic<std::uint32_t>*>(control);
    // The unwinder calls this on every throw: once done, no system call.
    if (state.load(std::memory_order_acquire) == 1) return 0;
    const auto running = (wexo::runtime::process_generation() << 2) | 2;
    for (;;) {
        std::uint32_t seen = state.load(std::memory_order_acquire);
        if (seen == 1) return 0;
        if (seen == running) {
            wexo::runtime::futex_wait(state, running);
            continue;
        }
        if (state.compare_exchange_strong(seen, running, std::memory_order_acquire)) {
            init();
            state.store(1, std::memory_order_release);
            wexo::runtime::futex_wake_all(state);
            return 0;
        }
    }
}

#ifdef DLFO_STRUCT_HAS_EH_DBASE
// glibc 2.35: the unwinder asks which loaded object holds a code address and
// where that object's unwind table (PT_GNU_EH_FRAME) is. Loading libgcc_s.so.1
// instead would avoid this, but it is a second shared library to open at import,
// which costs about as much as opening the module itself. This answers the
// question the way the unwinder did before glibc 2.35, with dl_iterate_phdr,
// which allocates nothing. It runs only while a C++ exception is thrown: an
// internal fault, or memory running out.
namespace {

struct ObjectSearch {
    std::uintptr_t address;
    dl_find_object* result;
};

int examine_object(dl_phdr_info* info, std::size_t, void* data) {
    auto* search = static_cast<ObjectSearch*>(data);
    std::uintptr_t start = UINTPTR_MAX, end = 0;
    void* unwind_table = nullptr;
    bool holds_address = false;
    for (std::size_t i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const std::uintptr_t first = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD) {
            const std::uintptr_t last = first + segment.p_memsz;
            if (first < start) start = first;
            if (last > end) end = last;
            if (search->address >= first && search->address < last) holds_address = true;
        } else if (segment.p_type == PT_GNU_EH_FRAME) {
            unwind_table = reinterpret_cast<void*>(first);
        }
    }
    if (!holds_address) return 0;
    *search->result = dl_find_object{};
    search->result->dlfo_map_start = reinterpret_cast<void*>(start);
    search->result->dlfo_map_end = reinterpret_cast<void*>(end);
    search->result->dlfo_eh_frame = unwind_table;
    return 1;
}

}  // namespace

WEXO_PRIVATE int _dl_find_object(void* address, dl_find_object* result) noexcept {
    ObjectSearch search{reinterpret_cast<std::uintptr_t>(address), result};
    return dl_iterate_phdr(examine_object, &search) == 1 ? 0 : -1;
}
#endif

}  // extern "C"

#endif  // __GLIBC__
