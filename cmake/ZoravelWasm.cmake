# The library as a WebAssembly module: build/wasm/zoravel.wasm (preset `wasm`,
# toolchain cmake/wasm32.cmake). Same source and same floating-point rules as
# the shared object and the DLL:
#   -ffreestanding -nostdlib          no runtime; an unresolved call is a link error
#                                     (wasm-ld would otherwise have to import it)
#   -ffp-contract=off                 no fused multiply-add (baseline WebAssembly has
#                                     none anyway; the flag keeps the rule in one place)
#   -fno-math-errno                   __builtin_sqrtf becomes a bare f32.sqrt
# Baseline WebAssembly 1.0 only: no -msimd128 (see the README, "WebAssembly").
# Linker:
#   --no-entry                        a library: no _start, no start function
#   --export=...                      exactly the seven functions, plus the memory
#                                     and __heap_base (the first byte the host may use)
#   --stack-first -z stack-size=65536 the shadow stack sits below everything else, so
#                                     an overflow traps instead of overwriting memory
# The module imports nothing; tools/audit_wasm.mjs checks that and the rest.

set(ZORAVEL_WASM_EXPORTS zrv_abi zrv_validate zrv_pose zrv_evaluate zrv_to_part zrv_web_target
  zrv_web_segment __heap_base)

add_executable(zoravel_wasm ${CMAKE_CURRENT_LIST_DIR}/../src/core.cpp)
set_target_properties(zoravel_wasm PROPERTIES OUTPUT_NAME zoravel SUFFIX .wasm)
target_include_directories(zoravel_wasm PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../include)
separate_arguments(_zrv_opt UNIX_COMMAND "${ZORAVEL_OPT_FLAGS}")
target_compile_options(zoravel_wasm PRIVATE
  ${_zrv_opt}
  -ffreestanding -fno-exceptions -fno-rtti -fno-math-errno -ffp-contract=off
  -fno-threadsafe-statics -fvisibility=hidden -Wall -Wextra
  -Wframe-larger-than=4000 -Werror=frame-larger-than)
list(TRANSFORM ZORAVEL_WASM_EXPORTS PREPEND "-Wl,--export=" OUTPUT_VARIABLE _zrv_wasm_exports)
target_link_options(zoravel_wasm PRIVATE
  -nostdlib -Wl,--no-entry -Wl,--stack-first -Wl,-z,stack-size=65536 ${_zrv_wasm_exports})

# The JavaScript package (js/) loads the module from beside its own source.
add_custom_command(TARGET zoravel_wasm POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:zoravel_wasm> ${CMAKE_CURRENT_LIST_DIR}/../js/zoravel.wasm)

# ctest --preset wasm: the audit and the package's tests under Node.
find_program(ZORAVEL_NODE node REQUIRED)
enable_testing()
add_test(NAME audit_wasm
  COMMAND ${ZORAVEL_NODE} ${CMAKE_CURRENT_LIST_DIR}/../tools/audit_wasm.mjs $<TARGET_FILE:zoravel_wasm>)
add_test(NAME js_package
  COMMAND ${ZORAVEL_NODE} --test --test-reporter=spec
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/../js)
