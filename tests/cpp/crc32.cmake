add_executable(crc32_tests crc32_test.cc)
target_link_libraries(crc32_tests PRIVATE wexo_crc32 GTest::gtest_main ZLIB::ZLIB)
add_test(NAME crc32_tests COMMAND crc32_tests)

# Under qemu every Arm CPU model has the CRC32 instructions; a second run hides
# them from getauxval so that the table path is the one picked by default.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" wexo_crc32_test_cpu)
if(CMAKE_CROSSCOMPILING AND wexo_crc32_test_cpu MATCHES "^(aarch64|arm64)$")
  add_library(crc32_hide_hwcap_shim SHARED crc32_hide_hwcap_shim.cc)
  add_dependencies(crc32_tests crc32_hide_hwcap_shim)
  add_test(NAME crc32_tests_without_crc_instructions COMMAND crc32_tests)
  set_tests_properties(crc32_tests_without_crc_instructions PROPERTIES
    ENVIRONMENT "QEMU_SET_ENV=LD_PRELOAD=$<TARGET_FILE:crc32_hide_hwcap_shim>"
    PASS_REGULAR_EXPRESSION "has_crc32_instructions\\(\\) = false"
    FAIL_REGULAR_EXPRESSION "FAILED")
endif()
