# The motion core's source and its exports, stated once. Included by
# motion/CMakeLists.txt (shared object, DLL) and cmake/ZoravelWasm.cmake (the
# WebAssembly module). Built with the library's freestanding and
# floating-point flags (src/ZoravelFlags.cmake), so its bits are the same in
# every build and every host.
set(ZORAVEL_MOTION_SOURCE ${CMAKE_CURRENT_LIST_DIR}/zoravel_motion.cpp)
set(ZORAVEL_MOTION_EXPORTS zrvm_revision zrvm_motion_header zrvm_motion_read zrvm_motion_check zrvm_motion_write
  zrvm_pose_from_local zrvm_pose_from_world zrvm_pose_from_matrices zrvm_segment_target zrvm_rest_alignment
  zrvm_body_rotations zrvm_pose_from_body zrvm_play_frame)
