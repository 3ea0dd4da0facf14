// Preloaded into the Arm test run that must see a processor without the CRC32
// instructions (no qemu CPU model lacks them): getauxval reports AT_HWCAP with
// HWCAP_CRC32 cleared and everything else as the C library has it.
#include <dlfcn.h>
#include <sys/auxv.h>

namespace {

using GetauxvalFunction = unsigned long (*)(unsigned long);

constexpr unsigned long kHwcapCrc32 = 1ul << 7;

}  // namespace

// Exported explicitly: the project builds with hidden visibility by default.
// The real function is looked up on every call (there are few), not kept in a
// function-local static, whose guard would bring in the C++ runtime and with it
// glibc symbols newer than Debian 12's, whose CPython the shim also serves.
extern "C" __attribute__((visibility("default"))) unsigned long getauxval(unsigned long type) noexcept {
    const auto real = reinterpret_cast<GetauxvalFunction>(dlsym(RTLD_NEXT, "getauxval"));
    const unsigned long value = real(type);
    return type == AT_HWCAP ? value & ~kHwcapCrc32 : value;
}
