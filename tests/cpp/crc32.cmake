add_executable(crc32_tests crc32_test.cc)
target_link_libraries(crc32_tests PRIVATE wexo_crc32 GTest::gtest_main ZLIB::ZLIB)
add_test(NAME crc32_tests COMMAND crc32_tests)

# Under qemu every Arm CPU model has the CRC32 instructions. This shim, preloaded
# by dev/qemu-arm64 --without-crc32, hides them from getauxval so that the table
# path is the one picked; the C++ tests and the Python suite both run that way.
# It needs no C++ runtime, so it also loads into the unpacked Arm roots'
# CPythons, which have no libstdc++, Debian 12's with its older glibc among them.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" wexo_crc32_test_cpu)
if(CMAKE_CROSSCOMPILING AND wexo_crc32_test_cpu MATCHES "^(aarch64|arm64)$")
  add_library(crc32_hide_hwcap_shim SHARED crc32_hide_hwcap_shim.cc)
  # Without exceptions it refers to nothing of the C++ runtime (no personality
  # routine), so none of the runtime, nor the newer glibc it would need, is linked.
  target_compile_options(crc32_hide_hwcap_shim PRIVATE -fno-exceptions)
  target_link_options(crc32_hide_hwcap_shim PRIVATE -static-libstdc++ -static-libgcc)
  add_dependencies(crc32_tests crc32_hide_hwcap_shim)
endif()
