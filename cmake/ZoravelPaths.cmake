# Copies of the library with one skinning path pinned (ZORAVEL_FORCE_PATH_*),
# so that the tests and the benchmarks run every path on a machine that has
# its instructions, whatever the per-call choice would pick there.
#
# zrv_path_library(NAME PATH) defines the shared library NAME: the sources,
# include directories, compile and link options of the target `zoravel`, plus
# the definition that pins PATH (portable, sse2, avx2 or avx512).
#
# zrv_recording_library(NAME) defines NAME as a copy of `zoravel` that still
# picks its path per call but records the path each call took
# (src/record_path.h) and exports zrv_test_take_path beside the seven: for
# the tests of the path choice only, never installed (it keeps state). ELF
# targets only (its export list is a version script).
#
# ZRV_PATHS_ON_THIS_CPU lists the pinned paths whose instructions the build
# machine's CPU has (read from /proc/cpuinfo; the Windows tests run under wine
# on the same machine). A path the CPU lacks would stop with an illegal
# instruction, so its tests are not registered. AArch64 builds (tests under
# qemu-aarch64) have the portable and the NEON path, which every AArch64 CPU
# runs.

# A copy of the target `zoravel` under another name.
function(zrv_library_copy name)
  get_target_property(sources zoravel SOURCES)
  get_target_property(source_dir zoravel SOURCE_DIR)
  list(TRANSFORM sources PREPEND "${source_dir}/" REGEX "^[^/]")
  add_library(${name} SHARED ${sources})
  foreach(prop INCLUDE_DIRECTORIES COMPILE_OPTIONS LINK_OPTIONS LINK_DEPENDS
          POSITION_INDEPENDENT_CODE CXX_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN)
    get_target_property(value zoravel ${prop})
    if(value)
      set_target_properties(${name} PROPERTIES ${prop} "${value}")
    endif()
  endforeach()
  get_target_property(inc zoravel INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${inc}")
  if(WIN32)
    set_target_properties(${name} PROPERTIES PREFIX "")
  endif()
endfunction()

function(zrv_path_library name path)
  string(TOUPPER "${path}" up)
  zrv_library_copy(${name})
  target_compile_definitions(${name} PRIVATE ZORAVEL_FORCE_PATH_${up})
endfunction()

function(zrv_recording_library name)
  zrv_library_copy(${name})
  target_compile_definitions(${name} PRIVATE ZORAVEL_RECORD_PATH)
  # The seven exports of src/zoravel.map and the query.
  get_target_property(source_dir zoravel SOURCE_DIR)
  set(map_in ${source_dir}/zoravel.map)
  set(map_out ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  file(READ ${map_in} map)
  string(REPLACE "local:" "zrv_test_take_path;\n  local:" map "${map}")
  file(WRITE ${map_out} "${map}")
  get_target_property(options ${name} LINK_OPTIONS)
  if(NOT options MATCHES "--version-script=${map_in}")
    message(FATAL_ERROR "zrv_recording_library: `zoravel` is not linked with ${map_in}")
  endif()
  string(REPLACE "${map_in}" "${map_out}" options "${options}")
  set_target_properties(${name} PROPERTIES LINK_OPTIONS "${options}" LINK_DEPENDS ${map_out})
endfunction()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(ZRV_PATHS_ON_THIS_CPU portable neon)
  return()
endif()

set(ZRV_PATHS_ON_THIS_CPU portable sse2)
if(EXISTS /proc/cpuinfo)
  file(STRINGS /proc/cpuinfo _zrv_flags REGEX "^flags" LIMIT_COUNT 1)
  if(_zrv_flags MATCHES " avx2( |$)")
    list(APPEND ZRV_PATHS_ON_THIS_CPU avx2)
  endif()
  if(_zrv_flags MATCHES " avx512vl( |$)")
    list(APPEND ZRV_PATHS_ON_THIS_CPU avx512)
  endif()
endif()
