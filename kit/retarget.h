// What a motion frame means, as code: every producer of source poses (zrv
// import for a character, zrv motion for a capture or a clip, a host in its
// own engine) turns its own skeleton's rest onto the source skeleton's rest
// the same way, so that any rig plays any motion.
//
// A source pose gives each source joint's world rotation *relative to the
// source skeleton's own rest pose* (the rest positions a rig's source_rest
// holds), in source axes: x the body's left, y up, z forward. A joint's
// rotation turns the segment that starts at it:
//
//   joint                        rest direction of its segment
//   pelvis, chest, neck,         towards its child joint (pelvis -> chest,
//   clavicles, upper arms,       chest -> neck, neck -> head, clavicle ->
//   forearms, thighs, shins      upper arm, ..., thigh -> shin, shin -> foot)
//   hands                        the forearm's (forearm -> hand)
//   head                         neck -> head
//   feet                         forward, +z
//
// A skeleton whose rest differs (a T-pose against the arms-down source, an
// A-pose, a foot turned out) is *aligned* per segment: its joint's rest turn
// A is the shortest turn from the source's rest direction onto its own. The
// skeleton's hands, feet and head point where their own next joint lies (the
// middle finger, the toe, the head top; a foot's direction taken across the
// floor, so a foot keeps its pitch); where the skeleton has no such joint, a
// hand or foot takes its parent's turn and a head is not turned (it keeps
// the attitude the source's head has at rest, whatever its neck leans).
// Where the skeleton lacks a joint of a
// segment (no forearm), the segment runs to the next joint it has, on both
// skeletons alike.
//
// So for a host skeleton that turned by T_j (world rotation of joint j now,
// times its rest rotation transposed, in source axes) the source joint's
// rotation is M_j = T_j A_j: at the host's rest every source segment points
// where the host's does. Where the host has joints between a joint and the
// next one of its segment (a spine of four bones, a neck of two), M_j is
// completed by the shortest turn that brings the segment onto the host's
// segment as it stands now. A joint the host lacks turns with its parent.
//
// zrv import builds each driven bone's rest_world from the same turns
// (rest rotation times A^T), so a rig at the source's rest has every limb
// along the source's, and a model's own clip, made into a motion with the
// same turns, plays on its own rig as in the model.
//
// The recipe is the motion core's (include/zoravel_motion.h, zrvm_*): these
// are its C++ spelling. Each call returns false, `out` untouched, where the
// core refuses the input (a value that is not finite, a quaternion of length 0).
#ifndef ZORAVEL_KIT_RETARGET_H
#define ZORAVEL_KIT_RETARGET_H

#include "zoravel_motion.h"

namespace zkit {

// A skeleton at rest as the 18 source joints see it: which joints it has and
// where they stand, in source axes (any unit: only directions are used).
struct HostRest {
    bool has[18] = {};
    double pos[18][3] = {};
    // Hands (5, 10), feet (14, 17) and head (11): a point further along the
    // skeleton's own bone (middle finger, toe, head top), when it has one.
    bool has_end[18] = {};
    double end[18][3] = {};
};

// The same skeleton as the motion core takes it.
ZrvmHost core_host(const HostRest &host);

// The rest alignment: for every joint, the shortest turn from the source's
// rest direction onto the host's (row-major 3x3), its parent's where the
// host gives it no direction, the identity for a pelvis without one.
bool rest_alignment(const float rest[18][3], const HostRest &host, double align[18][9]);

// One frame's source joint rotations (row-major 3x3) from the host's turns
// since its rest (`turn[j]`, in source axes; read where host.has[j]) and,
// optionally, where the host's joints stand now (`now`, source axes, may be
// null: then no completion).
bool body_turns(const float rest[18][3], const HostRest &host, const double turn[18][9], const double (*now)[3],
                double out[18][9]);

// The same as a source pose (216 floats): joint 0 at `root`, the other
// joints placed by forward kinematics as pose_from_world does.
bool pose_from_body(const float rest[18][3], const HostRest &host, const double turn[18][9], const double (*now)[3],
                    const double root[3], float out[216]);

}  // namespace zkit

#endif
