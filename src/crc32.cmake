# CRC-32: the portable table path, the hardware paths (each compiled with its own
# instruction-set flags, and only that file), detection and the dispatcher.
add_library(wexo_crc32 STATIC crc32.cc crc32_table.cc crc32_copy.cc crc32_cpu_features.cc)
target_include_directories(wexo_crc32 PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(wexo_codec PUBLIC wexo_crc32)

# Only the kernel files get instruction-set flags; the dispatcher picks one at run
# time, so no other code can pick up an instruction this processor may lack.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" wexo_crc32_cpu)
if(wexo_crc32_cpu MATCHES "^(x86_64|amd64)$")
  target_sources(wexo_crc32 PRIVATE crc32_x86_clmul.cc crc32_x86_vpclmul256.cc crc32_x86_vpclmul.cc)
  set_source_files_properties(crc32_x86_clmul.cc PROPERTIES
    COMPILE_OPTIONS "-mpclmul;-msse4.1")
  set_source_files_properties(crc32_x86_vpclmul256.cc PROPERTIES
    COMPILE_OPTIONS "-mpclmul;-msse4.1;-mavx2;-mvpclmulqdq")
  set_source_files_properties(crc32_x86_vpclmul.cc PROPERTIES
    COMPILE_OPTIONS "-mpclmul;-msse4.1;-mavx512f;-mavx512bw;-mavx512vl;-mvpclmulqdq")
  target_compile_definitions(wexo_crc32 PUBLIC WEXO_CRC32_X86_KERNELS)
elseif(wexo_crc32_cpu MATCHES "^(aarch64|arm64)$")
  target_sources(wexo_crc32 PRIVATE crc32_arm64.cc)
  set_source_files_properties(crc32_arm64.cc PROPERTIES COMPILE_OPTIONS "-march=armv8-a+crc")
  target_compile_definitions(wexo_crc32 PUBLIC WEXO_CRC32_ARM64_KERNEL)
endif()
