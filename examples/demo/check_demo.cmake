# Runs the Windows demo under wine for a few frames (cmake -P): it must exit
# 0, report status 0 for every call of every frame, name the picture format
# it wrote, and write an OBJ holding every vertex of the rig blob it wrote
# beside it (the C example's test reads that blob too).
#   -DDEMO=<zoravel_demo.exe> -DEMULATOR=<wine> -DOUT=<scratch folder>
set(frames 3)
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
set(ENV{WINEDEBUG} "-all")
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
execute_process(
  COMMAND ${EMULATOR} "${DEMO}" --frames ${frames} --out "${OUT}/run" --write-rig "${OUT}/rig.bin"
  INPUT_FILE /dev/null
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zoravel_demo exited with ${rc}\n${out}\n${err}")
endif()
# It names the format it wrote: BMP, in this build.
if(NOT out MATCHES "contact_sheet\\.bmp \\(BMP, " OR out MATCHES "\\.png")
  message(FATAL_ERROR "the demo does not name the BMP it wrote:\n${out}")
endif()

# vertex_count: the little-endian word at byte 16 of the rig blob.
file(READ "${OUT}/rig.bin" word OFFSET 16 LIMIT 4 HEX)
string(SUBSTRING "${word}" 0 2 b0)
string(SUBSTRING "${word}" 2 2 b1)
string(SUBSTRING "${word}" 4 2 b2)
string(SUBSTRING "${word}" 6 2 b3)
math(EXPR vertex_count "0x${b3}${b2}${b1}${b0}")

file(STRINGS "${OUT}/run/character.obj" positions REGEX "^v ")
file(STRINGS "${OUT}/run/character.obj" normals REGEX "^vn ")
list(LENGTH positions np)
list(LENGTH normals nn)
if(NOT np EQUAL vertex_count OR NOT nn EQUAL vertex_count)
  message(FATAL_ERROR "character.obj has ${np} positions and ${nn} normals, the rig ${vertex_count} vertices")
endif()

file(STRINGS "${OUT}/run/summary.txt" lines REGEX "^frame ")
list(LENGTH lines nl)
if(NOT nl EQUAL frames)
  message(FATAL_ERROR "summary.txt has ${nl} frame lines, expected ${frames}")
endif()
foreach(line IN LISTS lines)
  if(NOT line MATCHES "evaluate=0 to_part=0 web_target=0 web_segment=0 ")
    message(FATAL_ERROR "a call returned a non-zero status: ${line}")
  endif()
endforeach()
message(STATUS "demo under wine: ${frames} frames, ${vertex_count} vertices, all statuses 0")
