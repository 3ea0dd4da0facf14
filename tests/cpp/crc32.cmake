target_sources(codec_tests PRIVATE crc32_test.cc)
