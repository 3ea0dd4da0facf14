// Readies the module's own copy of the unwinder for a forced unwind that
// another unwinder starts.
//
// The module links libgcc's unwinder statically (CMakeLists.txt), but a thread
// ended with pthread_exit (CPython 3.13 ends a thread that asks for the
// interpreter while it finalizes) is unwound by the process's libgcc_s, which
// glibc loads. That unwinder calls our personality routine, which sets the
// landing pad's registers through our copy's _Unwind_SetGR. Our copy reads a
// table of register sizes that it fills the first time it unwinds itself; if
// the module has never thrown, the table is empty and _Unwind_SetGR aborts.
// One throw and catch at import fills it.
#pragma once

namespace wexo::runtime {

// Once per process; later calls cost an atomic load.
void prime_unwinder() noexcept;

}  // namespace wexo::runtime
