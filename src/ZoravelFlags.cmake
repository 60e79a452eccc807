# The library's source and compile flags, stated once. Included by
# src/CMakeLists.txt (the freestanding shared library), cmake/ZoravelWasm.cmake
# (the WebAssembly modules), fuzz/CMakeLists.txt and tools/fuzz/CMakeLists.txt
# (the same source under sanitizers, with the floating-point rules from here).

# ZORAVEL_LIBRARY_SOURCE: the one translation unit of the library; it
# includes the other files of src/ (see its head).
set(ZORAVEL_LIBRARY_SOURCE ${CMAKE_CURRENT_LIST_DIR}/zoravel.cpp)
#
# ZORAVEL_FP_FLAGS: what keeps every build's bits the same.
#   -ffp-contract=off   no fused multiply-add (GCC contracts by default, clang
#                       within an expression): the operation order is the
#                       interface. src/zoravel.cpp states it with pragmas as well.
#   -fno-math-errno     __builtin_sqrtf is a bare sqrtss, never a libm call.
# Never add -ffast-math or -Ofast (they reorder and re-enable contraction;
# src/zoravel.cpp refuses to compile under them), nor -fno-fast-math (placed after
# -fno-math-errno it turns math-errno back on and sqrtf becomes a call).
set(ZORAVEL_FP_FLAGS -ffp-contract=off -fno-math-errno)

# ZORAVEL_FREESTANDING_FLAGS: nothing from any runtime (with -nostdlib at link
# time, a slip is a link error), no unwinding tables or guards that would need
# one, no thread-safe statics (there are no statics).
set(ZORAVEL_FREESTANDING_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -fno-threadsafe-statics)

# Stack frames stay far below 4 KiB: a larger one needs ___chkstk_ms on
# Windows, which a -nostdlib DLL cannot link.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(ZORAVEL_FRAME_FLAGS -Wframe-larger-than=4000 -Werror=frame-larger-than)
else()
  set(ZORAVEL_FRAME_FLAGS -Werror=frame-larger-than=4000)
endif()
