// A procedural sample character and a source motion to drive it. Host-side
// only (never linked into the library): the demo renders it, and tests and
// benchmarks can use it as a realistic rig.
//
// Source joint numbering used by the character and by the motion (the
// library itself only gives meaning to joint 0, the root translation, and to
// joints 5 and 10, the two web anchors; here those are the two wrists):
//
//    0 pelvis (root)          6 neck                 12 right thigh (hip)
//    1 chest                  7 left clavicle        13 right shin (knee)
//    2 right clavicle         8 left upper arm       14 right foot (ankle)
//    3 right upper arm        9 left forearm         15 left thigh (hip)
//    4 right forearm         10 left hand (wrist)    16 left shin (knee)
//    5 right hand (wrist)    11 head                 17 left foot (ankle)
//
// A joint's world rotation turns the body segment that starts at that joint.
// Coordinates are metres, y up, the character faces +z, its left is +x.
#pragma once

#include <cstdint>
#include <vector>

#include "motion_file.h"
#include "rig_writer.h"

namespace zkit {

enum SourceJoint : int {
    kPelvis = 0,
    kChest = 1,
    kRightClavicle = 2,
    kRightUpperArm = 3,
    kRightForearm = 4,
    kRightHand = 5,
    kNeck = 6,
    kLeftClavicle = 7,
    kLeftUpperArm = 8,
    kLeftForearm = 9,
    kLeftHand = 10,
    kHead = 11,
    kRightThigh = 12,
    kRightShin = 13,
    kRightFoot = 14,
    kLeftThigh = 15,
    kLeftShin = 16,
    kLeftFoot = 17,
};

// Parent of each source joint in the source skeleton (-1 for the pelvis).
extern const int kSourceParent[18];

// The sample humanoid: 38 bones (one driven by each source joint, a parentless
// root at the ground, and bones that only hang from a parent: abdomen, twist
// bones, fingers, thumbs, toes, jaw, ponytail), capsule-shaped body segments
// with smooth weights of up to four bones across the joints, and non-identity
// bone corrections (a roll about the bone's own axis on the limbs).
//
// Version 3: about 4400 vertices in 21 parts. Part k < 18 is the body segment
// driven by source joint k; parts 18, 19, 20 are the abdomen, the belt and the
// ponytail (the part map ties them to joint 0).
// Version 2: a coarser mesh (about 2100 vertices) in the 18 parts; the
// abdomen is in the chest's part, the belt in the pelvis's, the ponytail in
// the head's.
//
// The rig is 0.95 times the size of the source skeleton (source_scale 0.95),
// so with the source at rest (see sample_rest_pose) every bone sits at its
// bind pose and the mesh skins to its rest shape.
Rig sample_character(uint32_t version = 3);

// Size of the rig relative to the source skeleton (the rig's source_scale).
constexpr float kSampleRigScale = 0.95f;

// Rest positions of the 18 source joints (the rig's source_rest).
void sample_source_rest(float rest[18][3]);

// The source skeleton standing at rest: identity rotations, joint j at rest[j].
std::vector<float> sample_rest_pose(const float rest[18][3]);

// A walk along +z at 1 m/s that slows down from 0.55 s to a stop at 1.25 s
// (0.9 m covered), while the right arm rises between 0.2 s and 0.8 s to reach
// for `reach_target` (source coordinates) and then holds: the 18 joint world
// transforms (216 floats, a Mat34 per joint, rotation blocks proper
// rotations) at `seconds` after the start. `rest` is the source skeleton's
// rest pose; any rig's source_rest works. Deterministic.
std::vector<float> sample_motion(const float rest[18][3], double seconds,
                                 const double reach_target[3]);

// The demo's motion as a motion file: sample_motion reaching for
// kSampleReach, sampled at kSampleWalkFps from 0 to 1.4 s (43 frames).
// tools/data/sample_walk.zrvm holds it for the sample source skeleton
// (`zoravel_demo --write-motion` writes it; a test keeps the two equal).
constexpr float kSampleWalkFps = 30.0f;
constexpr uint32_t kSampleWalkFrames = 43;
extern const double kSampleReach[3];
Motion sample_walk(const float rest[18][3]);

}  // namespace zkit
