// The joint map by structure: which joint of a skeleton plays each of the 18
// source joints, told from names *and* from where the joints stand in the
// tree, for a character's bones (zrv import) and a capture's joints (zrv
// motion) alike.
//
// Names give each joint a role (hand, forearm, upper arm, clavicle, foot,
// shin, thigh, pelvis, neck, head), side markers its side (split_name). The
// tree then decides what names alone cannot:
//  - a limb is a chain: the forearm is the hand's nearest ancestor named as
//    one, the upper arm the next one above it, the clavicle the next above
//    that, so a "Shoulder" under a "Collar" is the upper arm and a "Shoulder"
//    over an "Arm" the clavicle; likewise foot, shin ("Leg", "Knee", "Calf"),
//    thigh ("UpLeg", "Hip" with a side);
//  - the pelvis is the named hips when they hold both thighs, else the
//    lowest common ancestor of the thighs and the spine;
//  - the chest joint is the chest point, where the two arm chains meet the
//    spine (below the neck when the clavicles hang from it), however many
//    spine joints lie between it and the pelvis;
//  - the neck is the lowest neck-named joint under the head;
//  - hands, feet and the head get an end: the middle finger (else the mean of
//    the fingers), the toe, the head top (a capture's end sites count).
// A limb segment split into several joints ("upper_arm.L.01", ".02") plays
// its source joint on its first joint; the others hang from it.
//
// Then the shape: the limbs are the long chains that leave the spine at two
// branch points (the legs at the pelvis, the arms where they meet the spine),
// each cut into its segments by its rest geometry (the hand or foot where
// little of the chain is left beyond it, the elbow or knee half-way, a
// clavicle when the two chains start close together). The shape fills what
// the names left open, so an unnamed humanoid maps by shape alone. Left and
// right come from the front the rig shows (its toes and face ahead of their
// joints in the skin, else toe joints ahead of the feet): names that put a
// limb on the other side give way, with a warning.
// A limb end that is not under its limb (an IK foot under the armature root)
// is still mapped and reported in `detached`, for the importer to hang it
// under the limb; other joints named as that hand or foot off the limb that
// carry vertices below them (an IK goal the fingers hang from) are reported
// in `helpers`, to hang under the mapped hand or foot.
#pragma once

#include <string>
#include <vector>

namespace zimport {

struct TreeJoint {
    std::string name;
    int parent = -1;           // a lower index, -1 for a root
    double pos[3] = {0, 0, 0}; // rest position
    bool mappable = true;      // may play a source joint (a character's bone)
    bool deform = true;        // carries skinned vertices
    bool end_site = false;     // a capture's end site: only the end of a hand, foot or head
};

// A skinned vertex at rest and the joint carrying most of its weight: where
// the skin lies tells the front (toes and face lean ahead of their joints).
struct SkinPoint {
    int joint;
    double pos[3];
};

struct BodyMap {
    int joint[18];              // tree index per source joint, -1 unmapped
    std::string how[18];        // the rule that chose it, for reports
    std::vector<int> ends[18];  // hands, feet, head: the joints further along (their mean is the end)
    int chest_point = -1;       // where the arms meet the spine
    std::vector<int> detached;  // source joints (hands, feet) mapped to a joint outside their limb's chain
    // Joints named as a hand or foot of a side outside its limb (an IK goal
    // the fingers hang from), whose subtree carries vertices: (tree joint,
    // source joint of the hand or foot they belong to).
    std::vector<std::pair<int, int>> helpers;
    // Tree joints below a floor-level meeting point of the thighs and the
    // spine that carry a thigh: the pelvis carries them in the rig.
    std::vector<int> carried;
    // The limbs as the shape finds them: each chain's joints from where it
    // leaves the spine (right arm, left arm, right leg, left leg).
    std::vector<int> chain[4];
    int by_shape[18] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};  // the shape's pick per source joint
    // The rig's left at rest (zero when nothing tells it) and its evidence.
    double left[3] = {0, 0, 0};
    std::string left_how;
    std::vector<std::string> warnings;
};

// Maps a tree by names and structure. Fails (throws Fail) only when two
// joints claim one source joint with equal right; a tree with no humanoid
// in it gives a map with the joints it could find.
BodyMap map_by_structure(const std::vector<TreeJoint> &tree, const std::vector<SkinPoint> &skin = {});

// Finishes a map whose joints were given or changed (a file's humanoid map,
// a map file): the chest point and the ends are found again, and with
// `move_chest` the chest joint moves to the chest point.
void finish_map(const std::vector<TreeJoint> &tree, BodyMap &map, bool move_chest);

// Mapped left/right pairs whose left joint stands on the right of the rig's
// left (BodyMap::left): "joint 15 'thigh.L' at (...) stands right of joint 12
// 'thigh.R' at (...)" for each, empty when the sides agree or nothing tells.
std::vector<std::string> swapped_sides(const std::vector<TreeJoint> &tree, const BodyMap &map, const std::vector<int> &joints = {});

// Joints of an arm or leg chain that carry skin (any joint for a capture)
// with no mapped joint at or above them on their chain: a limb that would
// hang frozen from the body. One line naming each open source joint of such
// limbs, its candidates on the chain and the --map entries that would fix
// it; empty when every limb moves.
std::string frozen_limbs(const std::vector<TreeJoint> &tree, const BodyMap &map);

// For an error message: the names that look nearest to each source joint the
// map left open among 0 (pelvis), 5 and 10 (the hands), one line.
std::string nearest_candidates(const std::vector<TreeJoint> &tree, const BodyMap &map, const int *required, int count);

}  // namespace zimport
