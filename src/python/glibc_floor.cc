// The module links the C++ runtime and the unwinder statically, so that it
// loads next to any libstdc++ (or none) and keeps them private. They were
// compiled against this build machine's glibc, and a few of their objects refer
// to glibc symbols much newer than the oldest glibc the wheels are tagged for
// (manylinux_2_17; dev/wheels fails above 2.28). Each is defined here, inside the module, and the version script keeps
// it local: the linker binds the runtime's references to these definitions, so
// the module needs nothing newer than what its own code uses. Each does what
// glibc's own version does, in terms of functions that every glibc has.
//
// The C++ runtime's exception and string support shares object files with
// std::random_device, which brings in __isoc23_strtoul and arc4random; the
// module never makes a random_device, so those two are never called.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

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

// glibc 2.38: strtoul with C23's "0b" prefix for base 0 and 2. The runtime uses
// it only to read a std::random_device token, which the module never makes.
WEXO_PRIVATE unsigned long __isoc23_strtoul(const char* text, char** end, int base) noexcept {
    return wexo_plain_strtoul(text, end, base);
}

// glibc 2.36: random bits from the kernel, for std::random_device. Like glibc's,
// it never fails: it retries on interruption and ends the process if the kernel
// has no random bits to give.
WEXO_PRIVATE std::uint32_t arc4random(void) noexcept {
    std::uint32_t value = 0;
    for (;;) {
        const long got = syscall(SYS_getrandom, &value, sizeof value, 0);
        if (got == static_cast<long>(sizeof value)) return value;
        if (got < 0 && errno != EINTR) std::abort();
    }
}

// glibc 2.34 gave pthread_once a new symbol version when libpthread moved into
// libc. The unwinder uses it to fill a table once per process. pthread_once_t is
// an int, initially zero; here 0 means not run, 1 running, 2 done. The
// unwinder's initialiser neither throws nor is a cancellation point, so a run
// cannot stop halfway.
WEXO_PRIVATE int pthread_once(pthread_once_t* control, void (*init)(void)) {
    std::atomic_ref<int> state(*control);
    for (;;) {
        int seen = state.load(std::memory_order_acquire);
        if (seen == 2) return 0;
        if (seen == 0 && state.compare_exchange_strong(seen, 1, std::memory_order_acquire)) {
            init();
            state.store(2, std::memory_order_release);
            state.notify_all();
            return 0;
        }
        state.wait(1, std::memory_order_acquire);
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
