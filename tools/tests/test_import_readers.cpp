// The importer's road beyond glTF: joint names as real rigs spell them,
// facing and hand anchors, the format told from the bytes, the scene stream
// the child process hands back, the child process itself, and real files
// nobody in this project wrote read through assimp.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <thread>

#include "assimp_read.h"
#include "body_map.h"
#include "file_io.h"
#include "gltf_import.h"
#include "gltf_models.h"
#include "mesh_fit.h"
#include "model_format.h"
#include "rig_view.h"
#include "scene_stream.h"
#include "stages.h"
#include "zoravel.h"
#ifndef _WIN32
#include "child_process.h"
#endif

namespace {

using namespace zimport;

// ------------------------------------------------------------ a scene in memory
// A humanoid of named nodes, one skin over all of them, no mesh: enough for
// the joint map and the facing. Parts are spelled from a template where '%'
// stands for the side word.
struct Convention {
    const char *name;
    const char *hips;
    std::vector<const char *> spine;  // hips upwards
    const char *neck, *head;
    const char *side[2];  // left, right
    const char *parts[7];  // shoulder, upper arm, forearm, hand, thigh, shin, foot
    bool arms_on_neck;     // a 3ds Max biped hangs its clavicles from the neck
    const char *chest;     // expected chest joint: where the arms meet the spine
    bool head_matches;     // neck and head found (rigify names them "spine.00N": by the shape above the arms)
    const char *leg_root[2] = {nullptr, nullptr};  // left, right: a joint between the hips and each thigh
    const char *upper_neck = nullptr;              // a second neck joint above the first
};

std::string spell(const char *tmpl, const char *side) {
    std::string s(tmpl);
    const size_t at = s.find('%');
    if (at != std::string::npos) s.replace(at, 1, side);
    return s;
}

struct Built {
    Scene scene;
    int hips = -1, neck = -1, head = -1, chest = -1;
    int part[2][7];  // [left/right][part] -> node
};

// The character faces +z (left on +x); `left_x` -1 mirrors it to face -z.
Built build(const Convention &c, double left_x = 1) {
    Built b;
    Scene &sc = b.scene;
    auto add = [&](const std::string &name, int parent, double x, double y, double z) {
        Node n;
        n.name = name;
        n.parent = parent;
        double wx = 0, wy = 0, wz = 0;
        if (parent >= 0) wx = sc.world[parent].m[0][3], wy = sc.world[parent].m[1][3], wz = sc.world[parent].m[2][3];
        n.local.m[0][3] = x - wx, n.local.m[1][3] = y - wy, n.local.m[2][3] = z - wz;
        sc.nodes.push_back(n);
        const int i = (int)sc.nodes.size() - 1;
        if (parent >= 0) sc.nodes[parent].children.push_back(i);
        sc.order.push_back(i);
        compute_world(sc);
        return i;
    };
    b.hips = add(c.hips, -1, 0, 1, 0);
    int top = b.hips;
    double y = 1;
    for (const char *s : c.spine) {
        top = add(s, top, 0, y += 0.1, 0);
        if (c.chest && std::strcmp(s, c.chest) == 0) b.chest = top;
    }
    const int spine_top = top;
    b.neck = add(c.neck, top, 0, y += 0.1, 0);
    const int under_head = c.upper_neck ? add(c.upper_neck, b.neck, 0, y += 0.05, 0) : b.neck;
    b.head = add(c.head, under_head, 0, y += 0.1, 0);
    for (int s = 0; s < 2; ++s) {
        const double x = (s == 0 ? 1 : -1) * left_x;
        int p = c.arms_on_neck ? b.neck : spine_top;
        for (int k = 0; k < 4; ++k) p = b.part[s][k] = add(spell(c.parts[k], c.side[s]), p, x * 0.1 * (k + 1), 1.4, 0);
        p = c.leg_root[s] ? add(c.leg_root[s], b.hips, x * 0.05, 0.95, 0) : b.hips;
        for (int k = 4; k < 7; ++k) p = b.part[s][k] = add(spell(c.parts[k], c.side[s]), p, x * 0.1, 1.0 - 0.3 * (k - 3), 0);
    }
    Skin skin;
    for (size_t i = 0; i < sc.nodes.size(); ++i) {
        M4 ibm;
        inverse_affine(sc.world[i], ibm);  // bound where it stands
        skin.joints.push_back((int)i), skin.inverse_bind.push_back(ibm);
    }
    sc.skins.push_back(skin);
    return b;
}

Skeleton mapped(const Scene &sc, Result &res, const std::vector<MapEntry> &map = {}) {
    Skeleton sk = choose_bones(sc, map, "", res);
    rest_frames(sc, false, sk);
    map_joints(sc, map, sk, res);
    return sk;
}

const std::vector<Convention> kConventions = {
    {"Mixamo", "mixamorig:Hips", {"mixamorig:Spine", "mixamorig:Spine1", "mixamorig:Spine2"}, "mixamorig:Neck",
     "mixamorig:Head", {"Left", "Right"},
     {"mixamorig:%Shoulder", "mixamorig:%Arm", "mixamorig:%ForeArm", "mixamorig:%Hand", "mixamorig:%UpLeg",
      "mixamorig:%Leg", "mixamorig:%Foot"}, false, "mixamorig:Spine2", true},
    {"Mixamo through COLLADA", "mixamorig_Hips", {"mixamorig_Spine", "mixamorig_Spine1", "mixamorig_Spine2"},
     "mixamorig_Neck", "mixamorig_Head", {"Left", "Right"},
     {"mixamorig_%Shoulder", "mixamorig_%Arm", "mixamorig_%ForeArm", "mixamorig_%Hand", "mixamorig_%UpLeg",
      "mixamorig_%Leg", "mixamorig_%Foot"}, false, "mixamorig_Spine2", true},
    {"Armature| path", "Armature|Hips", {"Armature|Spine", "Armature|Chest"}, "Armature|Neck", "Armature|Head",
     {"L", "R"}, {"Armature|shoulder.%", "Armature|upper_arm.%", "Armature|forearm.%", "Armature|hand.%",
                  "Armature|thigh.%", "Armature|shin.%", "Armature|foot.%"}, false, "Armature|Chest", true},
    {"3ds Max biped", "Bip01 Pelvis", {"Bip01 Spine", "Bip01 Spine1", "Bip01 Spine2"}, "Bip01 Neck", "Bip01 Head",
     {"L", "R"}, {"Bip01 % Clavicle", "Bip01 % UpperArm", "Bip01 % Forearm", "Bip01 % Hand", "Bip01 % Thigh",
                  "Bip01 % Calf", "Bip01 % Foot"}, true, "Bip01 Spine2", true},
    {"side words as suffixes", "B_Root_Pelvis_L", {"B_Spine1", "B_Spine2", "B_Spine3", "B_Spine4"}, "B_Neck", "B_Head",
     {"Left", "Right"}, {"B_Clavicle_%", "B_UpperArm_%", "B_ForeArm_%", "B_Hand_%", "B_Hip_%", "B_Knee_%", "B_Ankle_%"},
     false, "B_Spine4", true},
    {"plain suffixes", "Hips", {"Spine"}, "Neck", "Head", {"Left", "Right"},
     {"Shoulder_%", "UpperArm_%", "LowerArm_%", "Hand_%", "UpperLeg_%", "LowerLeg_%", "Foot_%"}, false, "Spine", true},
    {"Blender rigify", "DEF-spine", {"DEF-spine.001", "DEF-spine.002", "DEF-spine.003"}, "DEF-spine.004",
     "DEF-spine.006", {"L", "R"}, {"DEF-shoulder.%", "DEF-upper_arm.%", "DEF-forearm.%", "DEF-hand.%", "DEF-thigh.%",
                                   "DEF-shin.%", "DEF-foot.%"}, false, "DEF-spine.003", true},
    {"Unreal", "pelvis", {"spine_01", "spine_02", "spine_03"}, "neck_01", "head", {"l", "r"},
     {"clavicle_%", "upperarm_%", "lowerarm_%", "hand_%", "thigh_%", "calf_%", "foot_%"}, false, "spine_03", true},
    {"VRoid", "J_Bip_C_Hips", {"J_Bip_C_Spine", "J_Bip_C_Chest", "J_Bip_C_UpperChest"}, "J_Bip_C_Neck", "J_Bip_C_Head",
     {"L", "R"}, {"J_Bip_%_Shoulder", "J_Bip_%_UpperArm", "J_Bip_%_LowerArm", "J_Bip_%_Hand", "J_Bip_%_UpperLeg",
                  "J_Bip_%_LowerLeg", "J_Bip_%_Foot"}, false, "J_Bip_C_UpperChest", true},
    {"CMU", "Hips", {"LowerBack", "Spine", "Spine1"}, "Neck", "Head", {"Left", "Right"},
     {"%Shoulder", "%Arm", "%ForeArm", "%Hand", "%UpLeg", "%Leg", "%Foot"}, false, "Spine1", true,
     {"LHipJoint", "RHipJoint"}, "Neck1"},
    // Biovision/Poser: side letters glued to the word; the buttocks lead to the thighs.
    {"Poser", "hip", {"abdomen", "chest"}, "neck", "head", {"l", "r"},
     {"%Collar", "%Shldr", "%ForeArm", "%Hand", "%Thigh", "%Shin", "%Foot"}, false, "chest", true,
     {"lButtock", "rButtock"}},
    // Shoulder under Collar is the upper arm; Hip with a side is the thigh.
    {"Collar Shoulder Elbow Wrist", "Hips", {"Ab", "Chest"}, "Neck", "Head", {"Left", "Right"},
     {"%Collar", "%Shoulder", "%Elbow", "%Wrist", "%Hip", "%Knee", "%Ankle"}, false, "Chest", true},
    {"Mixamo, four spine joints and two necks", "mixamorig:Hips",
     {"mixamorig:Spine", "mixamorig:Spine1", "mixamorig:Spine2", "mixamorig:Spine3"}, "mixamorig:Neck", "mixamorig:Head",
     {"Left", "Right"}, {"mixamorig:%Shoulder", "mixamorig:%Arm", "mixamorig:%ForeArm", "mixamorig:%Hand",
                         "mixamorig:%UpLeg", "mixamorig:%Leg", "mixamorig:%Foot"}, false, "mixamorig:Spine3", true,
     {nullptr, nullptr}, "mixamorig:Neck1"},
};

TEST(ImportNames, EveryConventionMapsAllEighteenJoints) {
    for (const Convention &c : kConventions) {
        SCOPED_TRACE(c.name);
        Built b = build(c);
        Result res;
        Skeleton sk;
        try {
            sk = mapped(b.scene, res);
        } catch (const Fail &f) {
            ADD_FAILURE() << f.what();
            continue;
        }
        // Source joints: 2-5 right arm, 7-10 left arm, 12-14 right leg, 15-17 left leg.
        int want[18];
        want[0] = b.hips, want[1] = b.chest, want[6] = c.head_matches ? b.neck : -1, want[11] = c.head_matches ? b.head : -1;
        for (int k = 0; k < 4; ++k) want[2 + k] = b.part[1][k], want[7 + k] = b.part[0][k];
        for (int k = 0; k < 3; ++k) want[12 + k] = b.part[1][4 + k], want[15 + k] = b.part[0][4 + k];
        for (int j = 0; j < 18; ++j)
            EXPECT_EQ(sk.joint_node[j], want[j]) << "joint " << j << ": got "
                                                 << (sk.joint_node[j] >= 0 ? b.scene.nodes[sk.joint_node[j]].name : "none");
    }
}

TEST(ImportNames, SplitNameUndoesPrefixesAndSides) {
    const struct {
        const char *raw;
        char side;
        const char *base;
    } cases[] = {
        {"mixamorig:LeftUpLeg", 'L', "upleg"}, {"mixamorig1_RightHand", 'R', "hand"}, {"Armature|hand.R", 'R', "hand"},
        {"Bip01 L UpperArm", 'L', "upperarm"}, {"Bip01 R Hand", 'R', "hand"},     {"Bip01 Pelvis", 0, "pelvis"},
        {"B_Hip_Left", 'L', "hip"},            {"UpperArm_Right", 'R', "upperarm"}, {"upper_arm.L", 'L', "upperarm"},
        {"DEF-forearm.R", 'R', "forearm"},     {"upperarm_l", 'L', "upperarm"},   {"spine_03", 0, "spine03"},
        {"J_Bip_C_Hips", 0, "hips"},           {"J_Bip_L_UpperArm", 'L', "upperarm"}, {"l_forearm", 'L', "forearm"},
        {"Bone.001", 0, "bone001"},
    };
    for (const auto &c : cases) {
        const auto got = split_name(c.raw);
        EXPECT_EQ(got.first, c.side) << c.raw;
        EXPECT_EQ(got.second, c.base) << c.raw;
    }
}

// The pelvis by structure (body_map.h): the named hips when they hold both
// thighs, else where the thighs and the spine meet; the reason goes into the
// report. Small skeletons, one joint per role, arms from the chest.
struct TreeRow {
    std::string name, parent;  // parent by name ("" for a root), listed before its children
    double x, y, z;
};
std::vector<TreeJoint> tree_of(const std::vector<TreeRow> &rows) {
    std::vector<TreeJoint> t;
    for (const TreeRow &s : rows) {
        TreeJoint j;
        j.name = s.name;
        for (size_t p = 0; p < t.size(); ++p)
            if (t[p].name == s.parent) j.parent = (int)p;
        j.pos[0] = s.x, j.pos[1] = s.y, j.pos[2] = s.z;
        t.push_back(j);
    }
    return t;
}
// `above`, then a spine from `spine_from` and legs from `legs_from`.
std::vector<TreeJoint> body(std::vector<TreeRow> above, const std::string &spine_from, const std::string &legs_from) {
    std::vector<TreeRow> b = std::move(above);
    b.insert(b.end(), {{"Spine", spine_from, 0, 1.15, 0}, {"Chest", "Spine", 0, 1.3, 0}, {"Neck", "Chest", 0, 1.5, 0},
                       {"Head", "Neck", 0, 1.6, 0}});
    for (const auto &[s, x] : {std::pair<std::string, double>{"Left", 1}, {"Right", -1}})
        b.insert(b.end(), {{s + "Shoulder", "Chest", 0.1 * x, 1.4, 0}, {s + "Arm", s + "Shoulder", 0.2 * x, 1.4, 0},
                           {s + "ForeArm", s + "Arm", 0.2 * x, 1.1, 0}, {s + "Hand", s + "ForeArm", 0.2 * x, 0.85, 0},
                           {s + "UpLeg", legs_from, 0.1 * x, 0.95, 0}, {s + "Leg", s + "UpLeg", 0.1 * x, 0.5, 0},
                           {s + "Foot", s + "Leg", 0.1 * x, 0.08, 0}});
    return tree_of(b);
}

TEST(ImportNames, ThePelvisIsTheNamedHipsWhenTheyHoldTheThighs) {
    const struct {
        const char *what;
        std::vector<TreeJoint> tree;
        const char *pelvis;
        bool says_not_held;  // the reason: the named hips do not hold the thighs
    } cases[] = {
        {"hips holding spine and thighs", body({{"Hips", "", 0, 1, 0}}, "Hips", "Hips"), "Hips", false},
        // A control joint named as the hips, at their height, above the joint
        // the spine and the thighs hang from: it holds the thighs.
        {"hips above the joint where spine and thighs meet",
         body({{"Hips", "", 0, 1, 0}, {"Pelvis", "Hips", 0, 1, 0}}, "Pelvis", "Pelvis"), "Hips", false},
        // Hips that carry only the spine: where the thighs and the spine meet.
        {"hips beside the thighs", body({{"Root", "", 0, 1, 0}, {"Hips", "Root", 0, 1.05, 0}}, "Hips", "Root"), "Root", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const BodyMap m = map_by_structure(c.tree);
        ASSERT_GE(m.joint[0], 0);
        EXPECT_EQ(c.tree[(size_t)m.joint[0]].name, c.pelvis) << m.how[0];
        EXPECT_NE(m.how[0].find("'Hips'"), std::string::npos) << m.how[0];
        EXPECT_EQ(m.how[0].find("does not hold the thighs") != std::string::npos, c.says_not_held) << m.how[0];
    }
}

// ------------------------------------------------------------ facing, anchors
template <class Record>
Record record_at(const std::vector<uint8_t> &blob, size_t offset_field, size_t index) {
    uint32_t at;
    std::memcpy(&at, blob.data() + offset_field, 4);
    Record r;
    std::memcpy(&r, blob.data() + at + sizeof(Record) * index, sizeof r);
    return r;
}
// The file's axis that the turn takes onto `to`.
V3 from_axis(const Orientation &o, const V3 &to) {
    V3 v{0, 0, 0};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) v[k] += o.turn.m[i][k] * to[i];
    return v;
}
M4 quarter_about_y() {
    M4 t = identity4();
    t.m[0][0] = 0, t.m[0][2] = 1, t.m[2][0] = -1, t.m[2][2] = 0;
    return t;
}
TEST(ImportFacing, TurnedToFaceTheSourceWayFromItsSides) {
    const Convention &c = kConventions[0];
    for (double left_x : {1.0, -1.0}) {
        Built b = build(c, left_x);
        Result res;
        const Skeleton sk = mapped(b.scene, res);
        const Orientation o = choose_orientation(b.scene, sk, "auto", "auto");
        EXPECT_EQ(o.front, (V3{0, 0, left_x}));
        EXPECT_EQ(o.up, (V3{0, 1, 0}));
        turn_scene(b.scene, o.turn);
        // After the turn the left hand is on +x, in front of nothing: z unchanged (0).
        EXPECT_GT(b.scene.world[b.part[0][3]].m[0][3], 0.2);
        EXPECT_NEAR(b.scene.world[b.part[0][3]].m[2][3], 0, 1e-12);
    }
    // A character facing +x (left on -z) turns by three quarters; --facing overrides.
    Built b = build(c);
    turn_scene(b.scene, quarter_about_y());  // a quarter turn about +y: now faces +x
    Result res;
    const Skeleton sk = mapped(b.scene, res);
    EXPECT_EQ(from_axis(choose_orientation(b.scene, sk, "auto", "auto"), {0, 0, 1}), (V3{1, 0, 0}));
    EXPECT_EQ(from_axis(choose_orientation(b.scene, sk, "+z", "auto"), {0, 0, 1}), (V3{0, 0, 1}));
    EXPECT_EQ(from_axis(choose_orientation(b.scene, sk, "-z", "auto"), {0, 0, 1}), (V3{0, 0, -1}));
}

// A VRM 0.x model faces -z by that format's rule, which decides when the
// model has no left and right joints to tell its front by: here the Mixamo
// humanoid facing -z with its limbs left out of the map, standing and lying
// on its side (up along -x). Turned, it faces +z with its left hand on +x.
TEST(ImportFacing, AVrm0ModelWithoutSidesFacesMinusZ) {
    M4 on_side = identity4();  // a quarter turn about +z: +y to -x
    on_side.m[0][0] = 0, on_side.m[0][1] = -1, on_side.m[1][0] = 1, on_side.m[1][1] = 0;
    for (bool lying : {false, true}) {
        SCOPED_TRACE(lying ? "lying on its side" : "standing");
        Built b = build(kConventions[0], -1);
        if (lying) turn_scene(b.scene, on_side);
        b.scene.vrm_version = 1;
        Result res;
        Skeleton sk = mapped(b.scene, res);
        for (int j : {2, 3, 4, 5, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17}) sk.joint_node[j] = -1;
        const Orientation o = choose_orientation(b.scene, sk, "auto", "auto");
        EXPECT_EQ(o.front, (V3{0, 0, -1})) << o.front_how;
        EXPECT_EQ(o.up, lying ? (V3{-1, 0, 0}) : (V3{0, 1, 0})) << o.up_how;
        EXPECT_EQ(o.front_how, "VRM 0.x models face -z");
        turn_scene(b.scene, o.turn);
        const M4 &hand = b.scene.world[b.part[0][3]], &hips = b.scene.world[b.hips], &head = b.scene.world[b.head];
        EXPECT_GT(hand.m[0][3] - hips.m[0][3], 0.2) << "the left hand on +x";
        EXPECT_GT(head.m[1][3] - hips.m[1][3], 0.3) << "the head above the hips";
    }
}

// The worked example of docs/importing.md: Debian's minetest player, mapped by its map
// file. Its right limbs stand on +x, so it faces -z and is turned; its hand
// joints name whole arms, so the arms take the upper-arm joints and the hand
// joints get anchor bones at the bottom of the hanging arms.
TEST(ImportFacing, MinetestPlayerFacesTheCameraWithHandsAtTheArmTips) {
    std::vector<unsigned char> map;
    std::string error;
    ASSERT_TRUE(zkit::read_file(ZRV_TEST_DATA "/minetest/character_map.json", 1 << 20, map, error)) << error;
    Options o;
    o.map_json.assign(map.begin(), map.end());
    Result r;
    ASSERT_TRUE(import_file(ZRV_TEST_DATA "/minetest/character.glb", o, r, error)) << error;
    bool turned = false;
    for (const std::string &l : r.report)
        turned |= l.rfind("facing: faces +z, up +y, after a 180 degree turn about +y (the file's front -z", 0) == 0;
    EXPECT_TRUE(turned);
    const zview::RigView rig = zview::read_rig(r.blob.data());
    for (const auto side : {std::pair<int, int>{5, 3}, {10, 8}}) {
        int hand = -1, arm = -1;
        for (uint32_t b = 0; b < rig.bone_count; ++b) {
            if (rig.source_joint[b] == side.first) hand = (int)b;
            if (rig.source_joint[b] == side.second) arm = (int)b;
        }
        ASSERT_GE(hand, 0);
        ASSERT_GE(arm, 0);
        const BoneRecord hb = record_at<BoneRecord>(r.blob, offsetof(RigHeader, bones_offset), (size_t)hand);
        EXPECT_EQ(hb.parent, arm);
        // The arm's own vertices: their lowest point is the tip; the anchor
        // sits there, on the arm's axis.
        float lo = 1e9f;
        double cx = 0;
        for (uint32_t v : rig.parts[side.second]) {
            const VertexRecord vr = record_at<VertexRecord>(r.blob, offsetof(RigHeader, vertices_offset), v);
            lo = std::min(lo, vr.position[1]), cx += vr.position[0];
        }
        cx /= (double)rig.parts[side.second].size();
        const float *m = hb.rest_world;
        EXPECT_NEAR(m[7], lo, 1e-4) << "joint " << side.first;
        EXPECT_NEAR(m[3], cx, 0.02) << "joint " << side.first;
        // The right arm is now on the source's right, -x.
        if (side.first == 5) EXPECT_LT(m[3], -0.1);
    }
}

// ------------------------------------------------------------ the self-check
// The stages of an import on a little humanoid, with `fault` done to the
// bones or the rest mesh before the rig is built; "" when the self-check
// passes, else its message.
std::string self_check_after(const std::function<void(Skeleton &, RawMesh &)> &fault) {
    std::string error;
    Scene sc;
    if (!read_gltf(gltf_models::humanoid().bytes(), "humanoid.gltf", "", sc, error)) return error;
    try {
        Options opt;
        Result res;
        const Source src = parse_source(sample_source_json());
        RestSkeleton rest = rest_skeleton(sc, {}, opt, res);
        Skeleton &sk = rest.skeleton;
        RawMesh raw = gather_meshes(sc, sk, false, res);
        fault(sk, raw);
        Placing pl;
        double bottom = 0;
        pl.scale = choose_scale(raw, sc, opt, false, res, bottom);
        pl.lift = stand_on_floor(src.ground / pl.scale, res.height / pl.scale, bottom, raw, sk, res);
        RigBones rb = build_bones(sc, sk, src, pl.scale, bottom, res);
        WeldedMesh mesh = weld(raw, pl.scale, res);
        zkit::Rig rig;
        std::vector<uint8_t> region = body_regions(mesh, sk);
        FitOptions fo;
        if (!fit_mesh(FitMesh{mesh.vertices, mesh.weights, mesh.triangles, region, mesh.vertex_mesh}, std::vector<std::string>(sk.bone_node.size()),
                      fo, rig.parts, rig.extra, res.report, res.warnings, error))
            return error;
        for (int j = 0; j < 18; ++j)
            for (int c = 0; c < 3; ++c) rig.source_rest[j][c] = (float)src.pos[j][c];
        rig.bones = rb.bones, rig.root_bone = rb.root, rig.source_scale = rb.source_scale;
        rig.vertices = mesh.vertices, rig.weights = mesh.weights, rig.triangles = mesh.triangles;
        self_check(sc, sk, pl, rig, false, zkit::write(rig).bytes, src, rig_host_rest(sc, sk), res.height, res);
    } catch (const Fail &f) {
        return f.what();
    }
    return "";
}

// The self-check holds the rig against the model's own skinning, not
// against what the stages made: a bone out of place or a rest mesh in
// another space, which the rig itself reproduces faithfully at rest, fails.
TEST(ImportSelfCheck, ABoneOrAMeshInAnotherSpaceFails) {
    EXPECT_EQ(self_check_after([](Skeleton &, RawMesh &) {}), "");
    const std::string moved = self_check_after([](Skeleton &sk, RawMesh &) { sk.frame[2].t[0] += 0.05; });  // hand.L's bone
    EXPECT_EQ(moved.rfind("self-check: posed with every driven joint turned, the rig puts a vertex ", 0), 0u) << moved;
    const std::string scaled = self_check_after([](Skeleton &sk, RawMesh &raw) {
        for (RawVertex &v : raw.vertices)
            for (double &x : v.p) x *= 1.01;
        for (Frame &f : sk.frame)
            for (double &x : f.t) x *= 1.01;
    });
    EXPECT_EQ(scaled, "self-check: 16 rig vertices lie where the model's own skinning puts no file vertex at rest") << scaled;
}

// ------------------------------------------------------------ format
TEST(ImportFormat, ToldFromTheBytesNotTheName) {
    const struct {
        std::string bytes;
        Reader reader;
        const char *name;
    } cases[] = {
        {"glTF\x02\0\0\0", Reader::gltf, "glTF binary"},
        {"\xef\xbb\xbf  {\"asset\":{}}", Reader::gltf, "glTF"},
        {"Kaydara FBX Binary  \0\x1a\0", Reader::assimp, "FBX"},
        {"; FBX 7.4.0 project file\nFBXHeaderExtension: {", Reader::assimp, "FBX"},
        {"<?xml version=\"1.0\"?>\n<COLLADA xmlns=", Reader::assimp, "COLLADA"},
        {"xof 0303txt 0032\n", Reader::assimp, "DirectX"},
        {"BB3D\x10\0\0\0", Reader::assimp, "B3D"},
        {"version 1\nnodes\n0 \"root\" -1\nend\n", Reader::assimp, "SMD"},
        {"MD5Version 10\n", Reader::assimp, "MD5"},
        {"\x89PNG\r\n\x1a\n", Reader::none, "PNG"},
        {"ZRV2\x03\0\0\0", Reader::none, "a rig blob"},
        {"v 1 2 3\nf 1 2 3\n", Reader::none, "text"},
        {std::string("\0\1\2\3", 4), Reader::none, "binary data"},
        {"", Reader::none, "an empty file"},
    };
    for (const auto &c : cases) {
        const ModelFormat f = detect_format(std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
        EXPECT_EQ(f.reader, c.reader) << c.name;
        EXPECT_EQ(f.name, c.name);
    }
    // The message for what no reader takes.
    const std::string png = "\x89PNG\r\n\x1a\n rest of a picture";
    Result r;
    std::string error;
    EXPECT_FALSE(import_memory(std::vector<uint8_t>(png.begin(), png.end()), "face.fbx", {}, r, error));
    EXPECT_EQ(error, "face.fbx: not a model file this importer reads (looks like PNG)");
}

// ------------------------------------------------------------ clips
// An animated root goes under what the reader folded into it (here the quarter
// turn a z-up file gets) and then under the importer's facing turn (half a
// turn about y); an unanimated child keeps its rest offset. Worked by hand.
TEST(ImportClips, AnimatedRootGoesUnderItsFoldedTransformAndTheFacingTurn) {
    Scene sc;
    sc.nodes.resize(2);
    sc.nodes[1].parent = 0;
    sc.nodes[0].children = {1};
    sc.order = {0, 1};
    M4 up = identity4();  // z up -> y up: y' = z, z' = -y
    up.m[1][1] = 0, up.m[1][2] = 1, up.m[2][1] = -1, up.m[2][2] = 0;
    sc.nodes[0].clip_base = up;
    sc.nodes[1].local.m[0][3] = 1;  // the child one unit along x
    sc.turn.m[0][0] = -1, sc.turn.m[2][2] = -1;
    Clip clip;
    ClipChannel move;
    move.node = 0, move.times = {0, 1}, move.values = {0, 0, 1, 0, 0, 3};
    clip.channels = {move};
    clip.end = 1;
    std::vector<M4> local, world;
    clip_locals(sc, clip, 0.5, local);  // the root at (0, 0, 2) in the file's axes
    world_from_locals(sc, local, world);
    const double want[2][3] = {{0, 2, 0}, {-1, 2, 0}};
    for (int n = 0; n < 2; ++n)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(world[n].m[k][3], want[n][k], 1e-12) << n << " " << k;
}

// ------------------------------------------------------------ scene stream
TEST(ImportSceneStream, RoundTripsAndRefusesEveryCutAndBadLink) {
    Built b = build(kConventions[0]);
    Scene &sc = b.scene;
    Mesh m;
    m.name = "mesh 0";
    Primitive p;
    p.name = "mesh 0";
    p.count = 3;
    p.position = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    p.has_normal = true;
    p.normal = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    p.influences = 2;
    p.joint = {0, 1, 0, 1, 2, 0};
    p.weight = {0.5, 0.5, 1, 0, 0.25, 0.75};
    p.triangles = {{0, 1, 2}};
    m.primitives.push_back(p);
    sc.meshes.push_back(m);
    sc.nodes[b.hips].mesh = 0;
    sc.nodes[b.hips].skin = 0;
    sc.notes.push_back("file unit: 1 cm");
    // A clip turning the hips (under a folded transform) and moving the root.
    sc.nodes[b.hips].clip_base.m[0][3] = 2;
    Clip clip;
    clip.name = "walk";
    clip.start = 0.5, clip.end = 1.5;
    ClipChannel turn;
    turn.node = b.hips, turn.path = ClipChannel::kRotation, turn.times = {0.5, 1.5}, turn.values = {0, 0, 0, 1, 0, 1, 0, 0};
    ClipChannel move;
    move.node = 0, move.step = true, move.times = {1}, move.values = {0, 1, 0};
    clip.channels = {turn, move};
    sc.clips.push_back(clip);
    sc.clip_error = "";
    const std::vector<uint8_t> bytes = write_scene_stream(sc);
    Scene back;
    read_scene_stream(bytes, back);
    ASSERT_EQ(back.nodes.size(), sc.nodes.size());
    for (size_t i = 0; i < sc.nodes.size(); ++i) {
        EXPECT_EQ(back.nodes[i].name, sc.nodes[i].name);
        EXPECT_EQ(back.nodes[i].parent, sc.nodes[i].parent);
        EXPECT_EQ(back.world[i].m[1][3], sc.world[i].m[1][3]);
    }
    ASSERT_EQ(back.meshes.size(), 1u);
    EXPECT_EQ(back.meshes[0].primitives[0].weight, p.weight);
    EXPECT_EQ(back.meshes[0].primitives[0].joint, p.joint);
    EXPECT_EQ(back.notes, sc.notes);
    EXPECT_EQ(back.nodes[b.hips].clip_base.m[0][3], 2);
    ASSERT_EQ(back.clips.size(), 1u);
    EXPECT_EQ(back.clips[0].name, "walk");
    EXPECT_EQ(back.clips[0].start, 0.5);
    EXPECT_EQ(back.clips[0].end, 1.5);
    ASSERT_EQ(back.clips[0].channels.size(), 2u);
    EXPECT_EQ(back.clips[0].channels[0].values, turn.values);
    EXPECT_EQ(back.clips[0].channels[1].path, ClipChannel::kTranslation);
    EXPECT_TRUE(back.clips[0].channels[1].step);
    EXPECT_EQ(back.clips[0].channels[1].times, move.times);
    {
        Scene e = sc, f;
        e.clips.clear();
        e.clip_error = "animation 0 channel 2 animates the FBX pivot helper 'Hips_$AssimpFbx$_Rotation'";
        read_scene_stream(write_scene_stream(e), f);
        EXPECT_EQ(f.clip_error, e.clip_error);
        EXPECT_TRUE(f.clips.empty());
    }

    // Every cut is refused with one line.
    for (size_t n = 0; n < bytes.size(); ++n) {
        Scene s;
        try {
            read_scene_stream(std::vector<uint8_t>(bytes.begin(), bytes.begin() + (ptrdiff_t)n), s);
            ADD_FAILURE() << "a stream cut to " << n << " bytes was read";
        } catch (const Fail &f) {
            EXPECT_EQ(std::string(f.what()).find('\n'), std::string::npos);
        }
    }
    // Links that name what does not exist.
    auto refused = [&](const std::function<void(Scene &)> &spoil, const char *what) {
        Scene s = sc;
        spoil(s);
        Scene t;
        EXPECT_THROW(read_scene_stream(write_scene_stream(s), t), Fail) << what;
    };
    refused([](Scene &s) { s.nodes[1].parent = 5; }, "parent after child");
    refused([](Scene &s) { s.nodes[0].mesh = 3; }, "mesh index");
    refused([](Scene &s) { s.nodes[0].skin = 1; }, "skin index");
    refused([](Scene &s) { s.skins[0].joints[0] = 999; }, "joint node");
    refused([](Scene &s) { s.meshes[0].primitives[0].triangles[0][2] = 3; }, "triangle corner");
    refused([](Scene &s) { s.skins[0].inverse_bind[0].m[0][0] = 0, s.skins[0].inverse_bind[0].m[1][1] = 0; }, "singular bind");
    refused([](Scene &s) { s.nodes[0].clip_base.m[2][3] = NAN; }, "clip base not finite");
    refused([](Scene &s) { s.clips[0].channels[0].node = 999; }, "clip channel node");
    refused([](Scene &s) { s.clips[0].channels[0].times = {1.5, 0.5}; }, "clip times descending");
    refused([](Scene &s) { s.clips[0].channels[1].times = {NAN}; }, "clip time not finite");
    refused([](Scene &s) { s.clips[0].channels[0].values[5] = INFINITY; }, "clip value not finite");
    refused([](Scene &s) { s.clips[0].channels[1].times.clear(), s.clips[0].channels[1].values.clear(); }, "channel without keys");
    refused([](Scene &s) { s.clips[0].channels.clear(); }, "clip without channels");
    refused([](Scene &s) { s.clips[0].end = 0; }, "clip span reversed");
    // An error stream carries its message.
    Scene s;
    try {
        read_scene_stream(write_error_stream("the FBX reader refused the file: bad header"), s);
        ADD_FAILURE();
    } catch (const Fail &f) {
        EXPECT_STREQ(f.what(), "the FBX reader refused the file: bad header");
    }
}

#ifndef _WIN32
// ------------------------------------------------------------ the child process
TEST(ImportChildProcess, CrashHangAndMemoryBecomeOneLine) {
    ChildLimits fast;
    fast.cpu_seconds = 1;
    fast.wall_seconds = 120;  // the CPU limit stops the spinning child first, however loaded the machine
    fast.memory_bytes = 512ull << 20;
    auto oom = [] { return std::vector<uint8_t>{'O', 'O', 'M'}; };
    std::vector<uint8_t> out;
    std::string problem;
    EXPECT_TRUE(run_in_child([] { return std::vector<uint8_t>(100000, 7); }, oom, fast, out, problem)) << problem;
    EXPECT_EQ(out.size(), 100000u);
    EXPECT_FALSE(run_in_child([]() -> std::vector<uint8_t> { std::raise(SIGSEGV); return {}; }, oom, fast, out, problem));
    EXPECT_EQ(problem, "crashed on this file (signal 11)");
    EXPECT_FALSE(run_in_child([]() -> std::vector<uint8_t> {
        volatile uint64_t x = 0;
        for (;;) x = x + 1;
    }, oom, fast, out, problem));
    EXPECT_NE(problem.find("ran out of time"), std::string::npos) << problem;
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_TRUE(run_in_child([] { return std::vector<uint8_t>(size_t(1) << 31, 1); }, oom, fast, out, problem)) << problem;
    EXPECT_EQ(out, (std::vector<uint8_t>{'O', 'O', 'M'}));
#endif
    fast.wall_seconds = 1;
    fast.cpu_seconds = 30;
    EXPECT_FALSE(run_in_child([] {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        return std::vector<uint8_t>();
    }, oom, fast, out, problem));
    EXPECT_NE(problem.find("took more than 1 s"), std::string::npos) << problem;
}
#endif

// ------------------------------------------------------------ real files through assimp
const char *const kModels = "/usr/share/assimp/models";
const std::string kB3d = "/usr/share/games/minetest/games/minetest_game/mods/player_api/models/character.b3d";

TEST(ImportAssimp, RealCharactersImportOrFailWithOneLine) {
    const std::string minetest_map = R"({"joints":{"0":"Body","5":"Arm_Right","10":"Arm_Left"}})";
    const struct {
        std::string path, map;
        uint32_t bones, vertices;  // 0: must fail
        const char *error;
    } cases[] = {
        {std::string(kModels) + "/FBX/huesitos.fbx", R"({"joints":{"0":"Bone","5":"Bone.006","10":"Bone.008"}})", 11, 62, ""},
        {kB3d, minetest_map, 8, 168, ""},
        {std::string(kModels) + "/FBX/huesitos.fbx", "", 0, 0, "(joint 0: no name looks like it; joint 5: no name looks like it; joint 10: no name looks like it); write a --map file. Nodes: 0'RootNode'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Options o;
        o.map_json = c.map;
        Result r;
        std::string error;
        const bool ok = import_file(c.path, o, r, error);
        if (!assimp_available()) {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find("not available"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(ok, c.vertices > 0) << error;
        if (!ok) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos);
            continue;
        }
        EXPECT_EQ(r.bones, c.bones);
        EXPECT_EQ(r.vertices, c.vertices);
        EXPECT_EQ(zrv_validate(r.blob.data(), (uint32_t)r.blob.size()), 0);
    }
    // The player read straight from its .b3d is the player of the converted .glb.
    Options o;
    o.map_json = minetest_map;
    Result b3d, glb;
    std::string error;
    if (assimp_available()) {
        ASSERT_TRUE(import_file(kB3d, o, b3d, error)) << error;
        ASSERT_TRUE(import_file(ZRV_TEST_DATA "/minetest/character.glb", o, glb, error)) << error;
        EXPECT_NEAR(b3d.height, glb.height, 1e-6);
        EXPECT_EQ(b3d.triangles, glb.triangles);
    }
}

TEST(ImportAssimp, CutAndSpoiledFilesFailWithOneLine) {
    std::vector<unsigned char> fbx;
    std::string error;
    ASSERT_TRUE(zkit::read_file(std::string(kModels) + "/FBX/huesitos.fbx", 1 << 24, fbx, error)) << error;
    for (size_t cut : {size_t(30), size_t(3000), fbx.size() / 2}) {
        Result r;
        EXPECT_FALSE(import_memory(std::vector<uint8_t>(fbx.begin(), fbx.begin() + (ptrdiff_t)cut), "cut.fbx", {}, r, error));
        EXPECT_EQ(error.rfind("cut.fbx: ", 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_TRUE(r.blob.empty());
    }
}

// The dancing humanoid of assimp's test models maps by its own names
// (B_Hip_Left, B_UpperArm_Right, a four-joint spine, a pelvis named with a
// stray "_L"), with nothing to write by hand.
TEST(ImportAssimp, DirectXDancerMapsByItsNames) {
    if (!assimp_available()) GTEST_SKIP() << "no assimp in this build";
    std::vector<unsigned char> bytes;
    std::string error;
    const std::string path = std::string(kModels) + "/X/BCN_Epileptic.X";
    ASSERT_TRUE(zkit::read_file(path, 1 << 24, bytes, error)) << error;
    Scene sc;
    ASSERT_TRUE(read_assimp(bytes, detect_format(bytes), "BCN", sc, error)) << error;
    Result res;
    const Skeleton sk = mapped(sc, res);
    const char *want[18] = {"B_Root_Pelvis_L", "B_Spine4", "B_Clavicle_Right", "B_UpperArm_Right", "B_ForeArm_Right",
                            "B_Hand_Right",    "B_Neck",   "B_Clavicle_Left",  "B_UpperArm_Left",  "B_ForeArm_Left",
                            "B_Hand_Left",     nullptr,    "B_Hip_Right",      "B_Knee_Right",     "B_Ankle_Right",
                            "B_Hip_Left",      "B_Knee_Left", "B_Ankle_Left"};
    for (int j = 0; j < 18; ++j)
        EXPECT_EQ(sk.joint_node[j] >= 0 ? sc.nodes[sk.joint_node[j]].name : std::string("none"), want[j] ? want[j] : "none")
            << "joint " << j;
    const Orientation o = choose_orientation(sc, sk, "auto", "auto");  // already faces +z
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(o.turn.m[i][k], i == k);
    // The whole import needs more than 256 vertices in a part (its pelvis
    // region has 305): that takes the part packing of version-3 rigs.
    Result r;
    ASSERT_TRUE(import_file(path, {}, r, error)) << error;
    EXPECT_EQ(zrv_validate(r.blob.data(), (uint32_t)r.blob.size()), 0);
}

}  // namespace
