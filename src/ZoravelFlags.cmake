# The library's compile flags, stated once. Included by src/CMakeLists.txt (the
# freestanding shared library) and by fuzz/CMakeLists.txt (the same source
# under sanitizers, which takes the floating-point rules from here).
#
# ZORAVEL_FP_FLAGS: what keeps every build's bits the same.
#   -ffp-contract=off   no fused multiply-add (GCC contracts by default, clang
#                       within an expression): the operation order is the
#                       interface. src/core.cpp states it with pragmas as well.
#   -fno-math-errno     __builtin_sqrtf is a bare sqrtss, never a libm call.
# Never add -ffast-math or -Ofast (they reorder and re-enable contraction;
# src/core.cpp refuses to compile under them), nor -fno-fast-math (placed after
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
