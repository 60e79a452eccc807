/*
 * Thin wrappers that expose the motion core's pose builders and frame player as bool-returning kit
 * calls, with success only for ZRVM_OK. Each passes its 2-D arrays as a pointer to their first
 * element, which works because a float[18][3] or double[18][N] is one contiguous block where joint
 * j starts at element 3j or Nj. blob_source_rest is the only function that reads data itself.
 */
#include "source_pose.h"

#include <cstring>

#include "zoravel.h"
#include "zoravel_motion.h"

namespace zkit {

const char *const kSourceJointNames[18] = {
    "pelvis",     "chest",          "right clavicle", "right upper arm", "right forearm", "right hand",
    "neck",       "left clavicle",  "left upper arm", "left forearm",    "left hand",     "head",
    "right thigh", "right shin",    "right foot",     "left thigh",      "left shin",     "left foot"};

bool pose_from_world_matrices(const float rest[18][3], const double world[18][9], const double root[3],
                              float out[216]) {
    return zrvm_pose_from_matrices(&rest[0][0], &world[0][0], root, out) == ZRVM_OK;
}

bool pose_from_world(const float rest[18][3], const double world[18][4], const double root[3], float out[216]) {
    return zrvm_pose_from_world(&rest[0][0], &world[0][0], root, out) == ZRVM_OK;
}

bool pose_from_local(const float rest[18][3], const double local[18][4], const double root[3], float out[216]) {
    return zrvm_pose_from_local(&rest[0][0], &local[0][0], root, out) == ZRVM_OK;
}

bool play_frame(const float rest[18][3], const float frame[216], float out[216]) {
    // The {} initialiser zeroes every field, and only size and source_rest are filled in
    // afterwards, so the rest of the rig stays zero.
    ZrvmRig rig{};
    rig.size = sizeof rig;
    std::memcpy(rig.source_rest, rest, sizeof rig.source_rest);
    return zrvm_play_frame(&rig, frame, ZRVM_FRAME_FLOATS, out) == ZRVM_OK;
}

bool blob_source_rest(const uint8_t *blob, size_t size, float rest[18][3]) {
    const size_t at = offsetof(RigHeader, source_rest);
    // 54 floats are 18 joints times 3 coordinates; a blob that ends anywhere before the last of
    // them is rejected, for example one cut at the offset itself.
    if (blob == nullptr || size < at + sizeof(float) * 54) return false;
    std::memcpy(rest, blob + at, sizeof(float) * 54);  // little-endian hosts only, as the rest of the kit
    return true;
}

}  // namespace zkit
