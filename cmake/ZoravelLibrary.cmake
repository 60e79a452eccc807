# The library target `zoravel`: freestanding, no runtime, exactly seven exports.
#
# Flags that keep it freestanding and bit-exact:
#   -ffreestanding -nostdlib          nothing from any runtime; a slip is a link error
#   -ffp-contract=off                 no fused multiply-add: operation order is the interface
#   -fno-math-errno                   __builtin_sqrtf becomes a bare sqrtss
#   -fno-semantic-interposition       exports call each other directly, not through the GOT
# Never add -ffast-math (it re-enables contraction) nor -fno-fast-math (placed
# after -fno-math-errno it turns math-errno back on).

add_library(zoravel SHARED ${CMAKE_CURRENT_LIST_DIR}/../src/core.cpp)
add_library(Zoravel::zoravel ALIAS zoravel)
target_include_directories(zoravel PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}/../include>
  $<INSTALL_INTERFACE:include>)
set_target_properties(zoravel PROPERTIES PUBLIC_HEADER ${CMAKE_CURRENT_LIST_DIR}/../include/zoravel.h)

separate_arguments(_zrv_opt UNIX_COMMAND "${ZORAVEL_OPT_FLAGS}")
target_compile_options(zoravel PRIVATE
  ${_zrv_opt}
  -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -fno-math-errno
  -ffp-contract=off -fno-threadsafe-statics -Wall -Wextra)

# -- Vector paths (skinning per call on SSE2, AVX2 or AVX-512) --
# ZORAVEL_FORCE_PATH pins one path for test and benchmark builds. mingw GCC
# may spill 32/64-byte vectors with aligned moves to a stack that Windows x64
# aligns to 16 bytes only (GCC bug 54412): have the assembler make every
# aligned vector move unaligned (same speed on current CPUs).
set(ZORAVEL_FORCE_PATH "" CACHE STRING "Pin one skinning path: portable, sse2, avx2 or avx512 (empty: chosen per call)")
if(ZORAVEL_FORCE_PATH)
  if(NOT ZORAVEL_FORCE_PATH MATCHES "^(portable|sse2|avx2|avx512)$")
    message(FATAL_ERROR "ZORAVEL_FORCE_PATH must be empty, portable, sse2, avx2 or avx512")
  endif()
  string(TOUPPER "${ZORAVEL_FORCE_PATH}" _zrv_path)
  target_compile_definitions(zoravel PRIVATE ZORAVEL_FORCE_PATH_${_zrv_path})
endif()
if(WIN32)
  target_compile_options(zoravel PRIVATE -Wa,-muse-unaligned-vector-move)
endif()
# -- end vector paths --

if(ZORAVEL_SANITIZE)
  # (vector paths) AddressSanitizer's red zones around every stack object
  # make the wide skinning paths' frames several KiB larger by design; the
  # 4 KiB rule (Windows stack probes) is enforced by every other build.
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(zoravel PRIVATE -Wframe-larger-than=4000 -Werror=frame-larger-than)
else()
  target_compile_options(zoravel PRIVATE -Werror=frame-larger-than=4000)
endif()

if(WIN32)
  set_target_properties(zoravel PROPERTIES PREFIX "")
  if(NOT ZORAVEL_SANITIZE)
    target_link_options(zoravel PRIVATE -nostdlib -Wl,-e,0 -Wl,--no-insert-timestamp)
  endif()
  # CMake appends the Win32 system libraries to every link; nothing is imported
  # unless referenced, and the import table audit catches any slip.
else()
  target_compile_options(zoravel PRIVATE -fPIC -fvisibility=hidden -fno-semantic-interposition -fno-plt)
  set(_zrv_map ${CMAKE_CURRENT_LIST_DIR}/../src/zoravel.map)
  set_target_properties(zoravel PROPERTIES LINK_DEPENDS ${_zrv_map})
  target_link_options(zoravel PRIVATE -Wl,--version-script=${_zrv_map} -Wl,-z,noexecstack)
  if(ZORAVEL_SANITIZE)
    target_compile_options(zoravel PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all)
    target_link_options(zoravel PRIVATE -fsanitize=address,undefined)
  else()
    target_link_options(zoravel PRIVATE -nostdlib -Wl,--no-undefined -Wl,-z,defs)
  endif()
endif()

# Install: library, header, CMake package (find_package(Zoravel) gives
# Zoravel::zoravel) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
install(TARGETS zoravel EXPORT ZoravelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT ZoravelTargets NAMESPACE Zoravel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Zoravel)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZoravelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/ZoravelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Zoravel)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ZoravelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ZoravelConfig.cmake ${CMAKE_BINARY_DIR}/ZoravelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Zoravel)
# The pkg-config file locates the prefix from its own place (${pcfiledir}), so
# an install made with `cmake --install --prefix DIR`, or moved afterwards,
# still points at its own header and library.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZRV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ZRV_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(ZRV_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH _zrv_pc_up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/+$" "" _zrv_pc_up "${_zrv_pc_up}")
  set(ZRV_PC_PREFIX "\${pcfiledir}/${_zrv_pc_up}")
  set(ZRV_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(ZRV_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zoravel.pc.in ${CMAKE_BINARY_DIR}/zoravel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zoravel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
