// Building source poses: the 216 floats zrv_pose takes (18 joint world
// transforms, a Mat34 each, joint order of kit/sample_character.h) from what an
// animation system holds, which is usually one rotation per joint relative to
// its parent plus a root position.
//
//   float rest[18][3];                  // the rig's source_rest (blob_source_rest)
//   double local[18][4];                // per joint x, y, z, w, relative to the parent joint
//   double root[3];                     // where joint 0 stands, source units
//   float pose[216];
//   zkit::pose_from_local(rest, local, root, pose);   // then zrv_evaluate(..., pose, ...)
//
// Rotations are relative to the source skeleton's rest: all identities and the
// root at rest[0] is the skeleton at rest. Joint translations other than
// joint 0's are not read by the library; they are filled with the joints'
// positions by forward kinematics along the source hierarchy, so a pose file
// also shows where every joint stands.
//
// The builders are the motion core's (include/zoravel_motion.h); each returns
// false, `out` untouched, for a value that is not finite or a quaternion of
// length 0.
#ifndef ZORAVEL_KIT_SOURCE_POSE_H
#define ZORAVEL_KIT_SOURCE_POSE_H

#include <cstddef>
#include <cstdint>

#include "sample_character.h"

namespace zkit {

// Names of the 18 source joints, index = SourceJoint ("pelvis", "chest",
// "right clavicle", ...), as tools/data/source_skeleton.json spells them.
extern const char *const kSourceJointNames[18];

// From rotations relative to the parent joint (unit quaternions x, y, z, w;
// joint 0's is its world rotation). Quaternions are normalised first.
bool pose_from_local(const float rest[18][3], const double local[18][4], const double root[3], float out[216]);

// From world rotations (unit quaternions x, y, z, w).
bool pose_from_world(const float rest[18][3], const double world[18][4], const double root[3], float out[216]);

// From world rotation matrices (row-major 3x3, proper rotations).
bool pose_from_world_matrices(const float rest[18][3], const double world[18][9], const double root[3],
                              float out[216]);

// A motion frame (216 floats) played on a rig whose source skeleton rests at
// `rest`: the source pose zrv_pose takes (zrvm_play_frame).
bool play_frame(const float rest[18][3], const float frame[216], float out[216]);

// The source skeleton's rest positions from a rig blob's header (offset 64);
// false when the blob is shorter than the header. Validate the blob first.
bool blob_source_rest(const uint8_t *blob, size_t size, float rest[18][3]);

}  // namespace zkit

#endif
