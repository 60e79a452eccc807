# Sanitizer and libFuzzer builds keep only line tables as debug information:
# their reports name each frame's function, file and line from them, and the
# full information costs about a fifth more compile time (70 s against 58 s
# for the importer's one-file build under AddressSanitizer).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-gline-tables-only)
endif()
