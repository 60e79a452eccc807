# The library as a WebAssembly module: build/wasm/zoravel.wasm (preset `wasm`,
# toolchain cmake/wasm32.cmake). Same source and same floating-point rules as
# the shared object and the DLL (src/ZoravelFlags.cmake); -nostdlib at link
# time makes an unresolved call a link error (wasm-ld would otherwise import it).
# Two modules from it, with and without -msimd128 (see below and docs/javascript.md).
# Linker:
#   --no-entry                        a library: no _start, no start function
#   --export=...                      exactly the seven functions, plus the memory
#                                     and __heap_base (the first byte the host may use)
#   --stack-first -z stack-size=65536 the shadow stack sits below everything else, so
#                                     an overflow traps instead of overwriting memory
# The module imports nothing; tools/audit_wasm.mjs checks that and the rest.

set(ZORAVEL_WASM_EXPORTS zrv_abi zrv_validate zrv_pose zrv_evaluate zrv_to_part zrv_web_target
  zrv_web_segment __heap_base)
list(TRANSFORM ZORAVEL_WASM_EXPORTS PREPEND "-Wl,--export=" OUTPUT_VARIABLE _zrv_wasm_exports)
include(${CMAKE_CURRENT_LIST_DIR}/../src/ZoravelFlags.cmake)
separate_arguments(_zrv_opt UNIX_COMMAND "${ZORAVEL_OPT_FLAGS}")

# zoravel_wasm_module(TARGET FILE_NAME [FLAGS...]): one build of the module,
# copied beside the JavaScript package (js/), which loads it from there.
function(zoravel_wasm_module target name)
  add_executable(${target} ${ZORAVEL_LIBRARY_SOURCE})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} SUFFIX .wasm)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../include)
  target_compile_options(${target} PRIVATE
    ${_zrv_opt} ${ARGN} ${ZORAVEL_FREESTANDING_FLAGS} ${ZORAVEL_FP_FLAGS} ${ZORAVEL_FRAME_FLAGS}
    -fvisibility=hidden -Wall -Wextra)
  target_link_options(${target} PRIVATE
    -nostdlib -Wl,--no-entry -Wl,--stack-first -Wl,-z,stack-size=65536 ${_zrv_wasm_exports})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}>
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../js/${name}.wasm)
  add_test(NAME audit_${target}
    COMMAND ${ZORAVEL_NODE} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tools/audit_wasm.mjs $<TARGET_FILE:${target}>)
endfunction()

find_program(ZORAVEL_NODE node REQUIRED)
enable_testing()
# zoravel.wasm: with the 128-bit SIMD instructions (every current browser and
# Node); the compiler vectorises where it can, each lane keeping the
# scalar operation order. zoravel-baseline.wasm: WebAssembly 1.0 only, for
# engines without SIMD; the package picks it when SIMD is missing.
zoravel_wasm_module(zoravel_wasm zoravel -msimd128)
zoravel_wasm_module(zoravel_wasm_baseline zoravel-baseline)

# zoravel_motion.wasm: the motion core (include/zoravel_motion.h) beside the
# library's modules, WebAssembly 1.0 only (it is small and runs once per
# frame); the package loads it when it is imported.
include(${CMAKE_CURRENT_LIST_DIR}/../motion/MotionCore.cmake)
list(TRANSFORM ZORAVEL_MOTION_EXPORTS PREPEND "-Wl,--export=" OUTPUT_VARIABLE _zrvm_wasm_exports)
add_executable(zoravel_motion_wasm ${ZORAVEL_MOTION_SOURCE})
set_target_properties(zoravel_motion_wasm PROPERTIES OUTPUT_NAME zoravel_motion SUFFIX .wasm)
target_include_directories(zoravel_motion_wasm PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../include)
target_compile_options(zoravel_motion_wasm PRIVATE
  ${_zrv_opt} ${ZORAVEL_FREESTANDING_FLAGS} ${ZORAVEL_FP_FLAGS} ${ZORAVEL_FRAME_FLAGS} -fvisibility=hidden -Wall -Wextra)
target_link_options(zoravel_motion_wasm PRIVATE
  -nostdlib -Wl,--no-entry -Wl,--stack-first -Wl,-z,stack-size=65536 ${_zrvm_wasm_exports} -Wl,--export=__heap_base)
add_custom_command(TARGET zoravel_motion_wasm POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:zoravel_motion_wasm> ${CMAKE_CURRENT_LIST_DIR}/../js/zoravel_motion.wasm)
add_test(NAME audit_zoravel_motion_wasm
  COMMAND ${ZORAVEL_NODE} ${CMAKE_CURRENT_LIST_DIR}/../tools/audit_wasm.mjs $<TARGET_FILE:zoravel_motion_wasm>
    ${ZORAVEL_MOTION_EXPORTS})

# ctest --preset wasm: the audits above and the package's tests under Node.
add_test(NAME js_package
  COMMAND ${ZORAVEL_NODE} --test --test-reporter=tap
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/../js)
