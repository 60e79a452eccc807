# cmake -DADDON=... -DPACKAGE=... -DLIBRARY=... -DSONAME=... -DMOTION=... -DMOTION_SONAME=... -DSTAGE=...
#   -DOUTPUT=... -P make_zip.cmake
# Stages zoravel_export/ (the add-on's sources), zoravel_export/zoravel/ (the
# Python package, the library and the motion core) and zips the folder; only source files go in.
file(REMOVE_RECURSE ${STAGE})
file(GLOB addon_files ${ADDON}/*.py)
file(GLOB package_files ${PACKAGE}/*.py ${PACKAGE}/py.typed)
file(COPY ${addon_files} DESTINATION ${STAGE}/zoravel_export)
file(COPY ${package_files} DESTINATION ${STAGE}/zoravel_export/zoravel)
file(COPY_FILE ${LIBRARY} ${STAGE}/zoravel_export/zoravel/${SONAME})
file(COPY_FILE ${MOTION} ${STAGE}/zoravel_export/zoravel/${MOTION_SONAME})
file(REMOVE ${OUTPUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUTPUT} --format=zip zoravel_export
  WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot write ${OUTPUT}")
endif()
