target_sources(wexo_codec PRIVATE crc32.cc crc32_table.cc)
