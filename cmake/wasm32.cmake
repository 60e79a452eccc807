# Toolchain for the WebAssembly module (preset `wasm`): clang for wasm32, no
# system, no runtime. Only the library is built with it (cmake/ZoravelWasm.cmake);
# wasm-ld comes from Debian's lld package.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET wasm32)
set(CMAKE_CXX_COMPILER_TARGET wasm32)
# There is no C library to link a test program against: the compiler checks
# build a static library instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
