# The Windows zrv under wine (cmake -P): import the minetest character, check
# it, and render it as BMP; a failed import exits 2 and writes nothing; an
# output that is the model itself (by another name too) is refused, so the
# file identity test works on Windows as well.
#   -DZRV=<zrv.exe> -DEMULATOR=<wine> -DDATA=<tests/data> -DOUT=<scratch folder>
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
set(ENV{WINEDEBUG} "-all")
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
function(run want)
  execute_process(COMMAND ${EMULATOR} "${ZRV}" ${ARGN} INPUT_FILE /dev/null
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL want)
    message(FATAL_ERROR "zrv ${ARGN}: exit ${rc}, expected ${want}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()
run(0 import "${DATA}/minetest/character.glb" -o "${OUT}/mt.zrv" --map "${DATA}/minetest/character_map.json")
if(NOT out MATCHES "8 bones, 168 vertices")
  message(FATAL_ERROR "unexpected import summary: ${out}")
endif()
run(0 check "${OUT}/mt.zrv")
run(0 render "${OUT}/mt.zrv" -o "${OUT}/mt.bmp" --frames 2)
file(READ "${OUT}/mt.bmp" magic LIMIT 2)
if(NOT magic STREQUAL "BM")
  message(FATAL_ERROR "render wrote no BMP")
endif()
run(2 import "${DATA}/minetest/character.glb" -o "${OUT}/none.zrv")
if(EXISTS "${OUT}/none.zrv")
  message(FATAL_ERROR "a failed import left a file")
endif()

file(COPY "${DATA}/minetest/character.glb" DESTINATION "${OUT}/in")
file(SHA256 "${OUT}/in/character.glb" before)
run(2 import "${OUT}/in/character.glb" -o "${OUT}/in/../in/character.glb" --map "${DATA}/minetest/character_map.json")
file(SHA256 "${OUT}/in/character.glb" after)
if(NOT before STREQUAL after)
  message(FATAL_ERROR "an import over its own model changed the model")
endif()
# No assimp for mingw: an FBX file is named as not available here.
file(WRITE "${OUT}/model.fbx" "Kaydara FBX Binary  ")
execute_process(COMMAND ${EMULATOR} ${ZRV} import "${OUT}/model.fbx" -o "${OUT}/fbx.zrv"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "FBX files are not available in the Windows zrv")
  message(FATAL_ERROR "FBX import on Windows: exit ${rc}: ${err}")
endif()
