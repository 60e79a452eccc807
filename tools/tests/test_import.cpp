// The glTF importer: real files nobody in this project wrote (Debian's
// minetest character, assimp's simple_skin), small glTF files written here
// for what they do not reach, and hostile files that must fail with one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "file_io.h"
#include "gltf_import.h"
#include "gltf_models.h"
#include "motion_import.h"
#include "rig_poses.h"
#include "rig_view.h"
#include "sample_character.h"
#include "simplify.h"
#include "zoravel.h"

namespace {

using nlohmann::json;
using namespace gltf_models;

std::string read_text(const std::string &path) {
    std::vector<unsigned char> bytes;
    std::string error;
    EXPECT_TRUE(zkit::read_file(path, 1 << 20, bytes, error)) << error;
    return std::string(bytes.begin(), bytes.end());
}

struct Imported {
    bool ok;
    std::string error;
    zimport::Result r;
};
Imported run(Gltf g, zimport::Options o = {}) {
    Imported x;
    x.ok = zimport::import_memory(g.bytes(), "test.gltf", o, x.r, x.error);
    return x;
}

// Posed at the bind pose and at its own rest, the blob gives the rest mesh.
void expect_rest_mesh(const std::vector<uint8_t> &blob, std::vector<int> flag_list = {0, ZRV_FLAG_BIND_POSE}) {
    ASSERT_EQ(zrv_validate(blob.data(), (uint32_t)blob.size()), 0);
    const zview::RigView rig = zview::read_rig(blob.data());
    std::vector<float> bones(12 * rig.bone_count), verts(6 * rig.vertex_count), pose = ztest::own_rest_pose(blob);
    for (int flags : flag_list) {
        ASSERT_EQ(zrv_evaluate(blob.data(), (uint32_t)blob.size(), pose.data(), flags, bones.data(), (uint32_t)bones.size(),
                               verts.data(), (uint32_t)verts.size()),
                  0);
        uint32_t verts_at;
        std::memcpy(&verts_at, blob.data() + 32, 4);
        for (uint32_t i = 0; i < rig.vertex_count; ++i)
            for (int c = 0; c < 3; ++c) {
                float rest;
                std::memcpy(&rest, blob.data() + verts_at + 32 * i + 4 * c, 4);
                EXPECT_NEAR(verts[6 * i + c], rest, 1e-5) << "vertex " << i << " flags " << flags;
            }
    }
}

void expect_rest_mesh_bind_only(const std::vector<uint8_t> &blob) { expect_rest_mesh(blob, {ZRV_FLAG_BIND_POSE}); }

TEST(ImportGenerated, HumanoidByNamesGivesAValidRigThatRestsInPlace) {
    Imported x = run(humanoid());
    ASSERT_TRUE(x.ok) << x.error;
    EXPECT_EQ(x.r.bones, 4u);
    EXPECT_EQ(x.r.vertices, 16u);
    EXPECT_EQ(x.r.triangles, 8u);
    const zview::RigView rig = zview::read_rig(x.r.blob.data());
    // Names: Hips -> 0 (namespace stripped), hand.L -> 10, hand.R -> 5; Spine,
    // where the hands meet, is the chest.
    EXPECT_EQ(rig.source_joint, (std::vector<int32_t>{0, 1, 10, 5}));
    expect_rest_mesh(x.r.blob);
}

TEST(ImportGenerated, CentimetreRigKeepsRigidBonesAndScalesVertices) {
    Imported m = run(humanoid(1)), cm = run(humanoid(100));
    ASSERT_TRUE(m.ok && cm.ok) << m.error << cm.error;
    EXPECT_NEAR(cm.r.height, m.r.height, 1e-6);
    // Same blob bar rounding: every inverse bind is rigid in both.
    ASSERT_EQ(m.r.blob.size(), cm.r.blob.size());
    const zview::RigView a = zview::read_rig(m.r.blob.data());
    std::vector<float> bones(12 * a.bone_count), va(6 * a.vertex_count), vb(6 * a.vertex_count);
    std::vector<float> pose(216, 0.0f);
    for (int j = 0; j < 18; ++j) pose[12 * j] = pose[12 * j + 5] = pose[12 * j + 10] = 1;
    ASSERT_EQ(zrv_evaluate(m.r.blob.data(), (uint32_t)m.r.blob.size(), pose.data(), 2, bones.data(), (uint32_t)bones.size(), va.data(), (uint32_t)va.size()), 0);
    ASSERT_EQ(zrv_evaluate(cm.r.blob.data(), (uint32_t)cm.r.blob.size(), pose.data(), 2, bones.data(), (uint32_t)bones.size(), vb.data(), (uint32_t)vb.size()), 0);
    for (size_t i = 0; i < va.size(); ++i) EXPECT_NEAR(va[i], vb[i], 1e-5);
}

TEST(ImportGenerated, StripsBecomeTriangles) {
    Imported x = run(humanoid(1, true));
    ASSERT_TRUE(x.ok) << x.error;
    EXPECT_EQ(x.r.triangles, 14u);  // 16 vertices in one strip
}

TEST(ImportGenerated, SecondWeightSetAndSharedSkinJointsMerge) {
    Gltf g = humanoid();
    // JOINTS_1/WEIGHTS_1 naming the same joints again: the weights merge per bone.
    std::vector<uint16_t> j1(64, 0);
    std::vector<float> w1(64, 0.0f);
    for (int v = 0; v < 16; ++v) j1[4 * v] = (uint16_t)(v / 4), w1[4 * v] = 1.0f;  // doubles the first joint
    auto &attrs = g.doc["meshes"][0]["primitives"][0]["attributes"];
    attrs["JOINTS_1"] = g.accessor(j1.data(), 2 * j1.size(), 5123, "VEC4", 16);
    attrs["WEIGHTS_1"] = g.floats(w1, "VEC4", 4);
    // A second skin over the same joints on a second node with the same mesh.
    g.doc["skins"].push_back(g.doc["skins"][0]);
    const int n = g.node("Body2");
    g.doc["nodes"][n]["mesh"] = 0;
    g.doc["nodes"][n]["skin"] = 1;
    Imported x = run(g);
    ASSERT_TRUE(x.ok) << x.error;
    EXPECT_EQ(x.r.bones, 4u);       // joints shared, not repeated
    EXPECT_EQ(x.r.vertices, 16u);   // the second copy welds onto the first
    // (0.7 + 1) / 2 = 0.85 on the first joint, 0.15 on the second.
    const uint8_t *b = x.r.blob.data();
    uint32_t weights_at, verts_at;
    std::memcpy(&weights_at, b + 36, 4);
    std::memcpy(&verts_at, b + 32, 4);
    uint32_t first;
    std::memcpy(&first, b + verts_at + 32 * 5 + 24, 4);
    float w;
    std::memcpy(&w, b + weights_at + 8 * first + 4, 4);
    EXPECT_NEAR(w, 0.85f, 1e-6);
    expect_rest_mesh(x.r.blob);
}


TEST(ImportGenerated, VrmHumanoidMapWinsOverNames) {
    struct Vrm {
        const char *what;
        std::function<void(Gltf &)> add;
        std::vector<int32_t> joints;
    };
    const std::vector<Vrm> cases = {
        {"VRM 1.0", [](Gltf &g) {
             g.doc["extensionsUsed"] = {"VRMC_vrm"};
             g.doc["extensions"]["VRMC_vrm"] = {{"specVersion", "1.0"},
                 {"humanoid", {{"humanBones", {{"hips", {{"node", 1}}}, {"leftHand", {{"node", 3}}},
                                               {"rightHand", {{"node", 4}}}, {"spine", {{"node", 2}}}}}}}};
         }, {0, -1, 10, 5}},
        {"VRM 0.x", [](Gltf &g) {
             g.doc["extensionsUsed"] = {"VRM"};
             g.doc["extensions"]["VRM"] = {{"humanoid", {{"humanBones", {{{"bone", "hips"}, {"node", 1}}, {{"bone", "chest"}, {"node", 2}},
                                                                        {{"bone", "leftHand"}, {"node", 4}}, {{"bone", "rightHand"}, {"node", 3}}}}}}};
         }, {0, 1, 5, 10}},  // hands swapped against their names: the map decides
    };
    for (const Vrm &c : cases) {
        Gltf g = humanoid();
        c.add(g);
        Imported x = run(g);
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(x.ok) << x.error;
        EXPECT_EQ(zview::read_rig(x.r.blob.data()).source_joint, c.joints);
    }
}

// Direction from the bone driven by joint `a` to the one driven by `b`, posed
// with the source skeleton at rest.
std::array<double, 3> limb_at_rest(const std::vector<uint8_t> &blob, int a, int b) {
    const zview::RigView rig = zview::read_rig(blob.data());
    std::vector<float> bones(12 * rig.bone_count), pose(216, 0.0f);
    for (int j = 0; j < 18; ++j) {
        pose[12 * j] = pose[12 * j + 5] = pose[12 * j + 10] = 1;
        for (int c = 0; c < 3; ++c) pose[12 * j + 4 * c + 3] = rig.source_rest[j][c];
    }
    EXPECT_EQ(zrv_pose(blob.data(), (uint32_t)blob.size(), pose.data(), 0, bones.data(), (uint32_t)bones.size()), 0);
    const int ba = zview::bone_of_joint(rig, a), bb = zview::bone_of_joint(rig, b);
    std::array<double, 3> d;
    for (int c = 0; c < 3; ++c) d[c] = bones[12 * bb + 4 * c + 3] - bones[12 * ba + 4 * c + 3];
    const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (double &x : d) x /= l;
    return d;
}

// With the source at rest, a T-pose character holds its arms along the
// arms-down source's (its upper arms and forearms each along the source's
// segment, so the wrists stay straight); at its own rest it is itself again.
TEST(ImportGenerated, RestAlignmentPutsATPoseAlongTheArmsDownSource) {
    Imported x = run(t_pose());
    ASSERT_TRUE(x.ok) << x.error;
    float rest[18][3];
    zkit::sample_source_rest(rest);
    for (const auto &seg : {std::array<int, 2>{8, 9}, {9, 10}, {3, 4}, {4, 5}}) {
        double src[3], ls = 0;
        for (int c = 0; c < 3; ++c) src[c] = (double)rest[seg[1]][c] - rest[seg[0]][c], ls += src[c] * src[c];
        const std::array<double, 3> a = limb_at_rest(x.r.blob, seg[0], seg[1]);
        EXPECT_NEAR((a[0] * src[0] + a[1] * src[1] + a[2] * src[2]) / std::sqrt(ls), 1.0, 1e-5) << seg[0] << "->" << seg[1];
    }
    expect_rest_mesh(x.r.blob);
}

// A robot whose feet are IK bones under the armature's root bone (on the
// floor), whose fingers hang from an IK goal there, and whose legs hang from
// a sibling of the hips: the feet hang under the shins in the rig and the
// goal under the hand, their rest unchanged, and the hips stay the pelvis
// (the root, where legs and spine meet, stands under the hip joints).
TEST(ImportGenerated, IkFeetHangUnderTheirShinsAndTheHipsStayThePelvis) {
    Imported x = run(rigged({{"Root", -1, {0, 0, 0}},           {"Hips", 0, {0, 1.0, 0}},
                             {"Spine", 1, {0, 1.2, 0}},         {"Chest", 2, {0, 1.4, 0}},
                             {"Neck", 3, {0, 1.5, 0}},          {"Head", 4, {0, 1.6, 0}},
                             {"upper_arm.L", 3, {0.2, 1.45, 0}}, {"forearm.L", 6, {0.25, 1.15, 0}}, {"hand.L", 7, {0.28, 0.9, 0}},
                             {"upper_arm.R", 3, {-0.2, 1.45, 0}}, {"forearm.R", 9, {-0.25, 1.15, 0}}, {"hand.R", 10, {-0.28, 0.9, 0}},
                             {"LegRoot", 0, {0, 0.95, 0}},
                             {"thigh.L", 12, {0.1, 0.95, 0}},   {"shin.L", 13, {0.1, 0.5, 0}},
                             {"thigh.R", 12, {-0.1, 0.95, 0}},  {"shin.R", 15, {-0.1, 0.5, 0}},
                             {"foot.L", 0, {0.1, 0.08, 0.03}},  {"foot.R", 0, {-0.1, 0.08, 0.03}},
                             {"HandGoal.L", 0, {0.28, 0.9, 0}},  {"finger.L", 19, {0.29, 0.8, 0}}}));
    ASSERT_TRUE(x.ok) << x.error;
    const zview::RigView rig = zview::read_rig(x.r.blob.data());
    auto bone = [&](const char *name) {
        const auto at = std::find(rig.bone_names.begin(), rig.bone_names.end(), name);
        EXPECT_NE(at, rig.bone_names.end()) << name;
        return (int)(at - rig.bone_names.begin());
    };
    EXPECT_EQ(rig.source_joint[(size_t)bone("Hips")], 0);
    for (const auto &limb : {std::array<const char *, 4>{"thigh.R", "shin.R", "foot.R", nullptr}, {"thigh.L", "shin.L", "foot.L", nullptr}}) {
        const int thigh = bone(limb[0]), shin = bone(limb[1]), foot = bone(limb[2]);
        EXPECT_EQ(rig.parent[(size_t)foot], shin) << limb[2];
        EXPECT_EQ(rig.source_joint[(size_t)foot] - rig.source_joint[(size_t)thigh], 2) << limb[2];
    }
    // An IK goal named as the left hand, with the fingers under it, off the
    // arm: it hangs under the hand too.
    EXPECT_EQ(rig.parent[(size_t)bone("HandGoal.L")], bone("hand.L"));
    bool reported = false;
    for (const std::string &l : x.r.report) reported |= l.find("'foot.R' is not under") != std::string::npos;
    EXPECT_TRUE(reported);
    expect_rest_mesh(x.r.blob);
    // The right thigh swung forward by 90 degrees: the foot goes with the
    // shin, off the floor, its distance to the shin kept.
    std::vector<float> pose = ztest::own_rest_pose(x.r.blob), bones(12 * rig.bone_count);
    const int thigh_joint = rig.source_joint[(size_t)bone("thigh.R")];
    const float turn[9] = {1, 0, 0, 0, 0, -1, 0, 1, 0};  // about +x: down (-y) to forward (+z)
    for (int j : {thigh_joint, thigh_joint + 1, thigh_joint + 2}) {
        float m[9];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                m[3 * r + c] = turn[3 * r] * pose[12 * j + c] + turn[3 * r + 1] * pose[12 * j + 4 + c] + turn[3 * r + 2] * pose[12 * j + 8 + c];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) pose[12 * j + 4 * r + c] = m[3 * r + c];
    }
    ASSERT_EQ(zrv_pose(x.r.blob.data(), (uint32_t)x.r.blob.size(), pose.data(), 0, bones.data(), (uint32_t)bones.size()), 0);
    const int shin = bone("shin.R"), foot = bone("foot.R");
    double gap = 0;
    for (int c = 0; c < 3; ++c) gap += std::pow(bones[12 * foot + 4 * c + 3] - bones[12 * shin + 4 * c + 3], 2);
    EXPECT_NEAR(std::sqrt(gap), std::hypot(0.5 - 0.08, 0.03), 1e-6);  // metres: the model is 1.62 units tall
    EXPECT_GT(bones[12 * foot + 7], 0.5 * x.r.height);  // up at the knee's height, not on the floor
}

// Floating hands (the little humanoid: hips, spine and two hands, no arm or
// leg between) import, with one warning naming what the character lacks.
TEST(ImportGenerated, ACharacterWithoutLimbsImportsWithAWarningNamingWhatItLacks) {
    const Imported x = run(humanoid());
    ASSERT_TRUE(x.ok) << x.error;
    ASSERT_EQ(x.r.warnings.size(), 1u);
    EXPECT_NE(x.r.warnings[0].find("has no arms and legs"), std::string::npos) << x.r.warnings[0];
    EXPECT_NE(x.r.warnings[0].find("source joints 3 4 8 9 12 13 15 16 drive no bone"), std::string::npos) << x.r.warnings[0];
    const Imported t = run(t_pose());  // arms and legs: no such warning
    ASSERT_TRUE(t.ok) << t.error;
    for (const std::string &w : t.r.warnings) EXPECT_EQ(w.find("has no arms"), std::string::npos) << w;
}

// A model of rigid parts without any skin: the map names its nodes, they
// become bones, and each mesh hangs from its own node with weight 1.
TEST(ImportGenerated, RigidPartsRiggedByNamingTheirNodes) {
    Gltf g;
    std::vector<float> pos = {-0.1f, 0, 0, 0.1f, 0, 0, 0, 0.2f, 0};
    std::vector<uint16_t> idx = {0, 1, 2};
    const int p = g.floats(pos, "VEC3", 3), i = g.accessor(idx.data(), 6, 5123, "SCALAR", 3);
    json prim = {{"attributes", {{"POSITION", p}}}, {"indices", i}};
    g.doc["meshes"].push_back({{"primitives", json::array({prim})}});
    const int body = g.node("Torso", {0, 1, 0});
    const int left = g.node("PartA", {0.3, -0.9, 0}, body), right = g.node("PartB", {-0.3, -0.9, 0}, body);
    const int loose = g.node("Loose", {2, 0, 0});
    for (int n : {body, left, right, loose}) g.doc["nodes"][n]["mesh"] = 0;
    g.doc["nodes"][right]["scale"] = {2, 2, 2};  // a scaled part: the scale goes into its vertices
    zimport::Options o;
    o.map_json = R"({"joints": {"0": "Torso", "10": "PartA", "5": "PartB"}})";
    Imported x = run(g, o);
    ASSERT_TRUE(x.ok) << x.error;
    EXPECT_EQ(x.r.bones, 5u);
    EXPECT_EQ(x.r.vertices, 9u);  // the loose part, under no bone, is left out with a warning
    ASSERT_EQ(x.r.warnings.size(), 1u) << x.r.warnings.back();
    EXPECT_NE(x.r.warnings[0].find("Loose"), std::string::npos);
    // The hand joints name parts that are not hands: the parts take the
    // upper-arm joints, the hands anchor bones at the parts' tips.
    EXPECT_EQ(zview::read_rig(x.r.blob.data()).source_joint, (std::vector<int32_t>{0, 8, 3, 5, 10}));
    expect_rest_mesh(x.r.blob);
}

// The node pose bends the spine a quarter turn away from the bind pose: the
// default rest is the bent mesh, --rest bind the mesh as bound (the file's
// positions, since every joint's inverse bind undoes its bind transform).
TEST(ImportGenerated, RestBindKeepsTheBoundMeshDefaultRestTheNodePose) {
    Gltf g = humanoid();
    g.doc["nodes"][2]["rotation"] = {0, 0, 0.70710678, 0.70710678};
    zimport::Options bind;
    bind.rest_bind = true;
    Imported node_pose = run(g), bound = run(g, bind);
    ASSERT_TRUE(node_pose.ok && bound.ok) << node_pose.error << bound.error;
    expect_rest_mesh(node_pose.r.blob);
    expect_rest_mesh(bound.r.blob);
    // Vertex 12 (on hand.R and hand.L, both below the spine): bound at
    // (-0.6, 1.6) in the file, (-0.6, 0.2) from the spine's origin (0, 1.4);
    // bent a quarter turn about z, that offset becomes (-0.2, -0.6): (-0.2, 0.8).
    auto vertex = [](const std::vector<uint8_t> &b, uint32_t i, int c) {
        uint32_t at;
        float v;
        std::memcpy(&at, b.data() + 32, 4);
        std::memcpy(&v, b.data() + at + 32 * i + 4 * c, 4);
        return v;
    };
    // Both stand on the floor: raised by what their lowest vertex lay below it
    // (the hips' strip reaches 0.2 below the origin; bent, the hands reach lower).
    auto raised = [](const zimport::Result &r) {
        for (const std::string &l : r.report) {
            if (l.rfind("stood on the floor: raised by ", 0) == 0) return std::atof(l.c_str() + 30);
            if (l.rfind("stood on the floor: lowered by ", 0) == 0) return -std::atof(l.c_str() + 31);
        }
        return 0.0;
    };
    EXPECT_NEAR(raised(bound.r), 0.2, 1e-6);
    EXPECT_NEAR(vertex(bound.r.blob, 12, 0), -0.6f, 1e-6);
    EXPECT_NEAR(vertex(bound.r.blob, 12, 1), 1.6f + 0.2f, 1e-6);
    EXPECT_NEAR(vertex(node_pose.r.blob, 12, 0), -0.2f, 1e-6);
    EXPECT_NEAR(vertex(node_pose.r.blob, 12, 1), 0.8f + raised(node_pose.r), 1e-6);
    float lowest = 1e9f;
    for (uint32_t i = 0; i < node_pose.r.vertices; ++i) lowest = std::min(lowest, vertex(node_pose.r.blob, i, 1));
    EXPECT_NEAR(lowest, 0.0f, 1e-6);
}

// Format limits are errors that name the count, the limit, the meshes and
// the option that would work; version 3 continues a dense region in extra
// parts and simplifies past its vertex limit instead.
TEST(ImportGenerated, LimitsNameTheCountTheLimitAndTheMeshes) {
    struct Limit {
        uint32_t vertices, version;
        bool simplify;
        const char *text;  // nullptr: imports
    };
    const Limit cases[] = {{300, 2, true, "part 0 (source joint 0) gets 304 vertices, more than the 256 a part holds; a version-3 rig (--rig-version 3) continues a region in extra parts (meshes: mesh 0 primitive 0 4, mesh 1 'crowd' primitive 0 300)"},
                           {300, 3, true, nullptr},
                           {4100, 2, false, "4116 vertices after welding, more than the 4096 of a version-2 rig (meshes: mesh 0 primitive 0 16, mesh 1 'crowd' primitive 0 4100); --no-simplify was given"},
                           {4100, 3, true, nullptr}};
    for (const Limit &c : cases) {
        Gltf g = humanoid();
        std::vector<float> pos;
        std::vector<uint16_t> jnt;
        std::vector<float> wgt;
        for (uint32_t v = 0; v < c.vertices; ++v) {
            pos.insert(pos.end(), {0.001f * (float)(v % 100), 0.9f + 0.001f * (float)(v / 100), 0.0f});
            jnt.insert(jnt.end(), {0, 0, 0, 0});
            wgt.insert(wgt.end(), {1, 0, 0, 0});
        }
        json attrs = {{"POSITION", g.floats(pos, "VEC3", 3)},
                      {"JOINTS_0", g.accessor(jnt.data(), 2 * jnt.size(), 5123, "VEC4", c.vertices)},
                      {"WEIGHTS_0", g.floats(wgt, "VEC4", 4)}};
        json prim = {{"attributes", attrs}};  // 8 of the humanoid's own vertices lean on the hips too
        g.doc["meshes"].push_back({{"name", "crowd"}, {"primitives", json::array({prim})}});
        const int n = g.node("Crowd");
        g.doc["nodes"][n]["mesh"] = 1;
        g.doc["nodes"][n]["skin"] = 0;
        zimport::Options o;
        o.version = c.version;
        o.simplify = c.simplify;
        Imported x = run(g, o);
        SCOPED_TRACE(c.text ? c.text : "imports");
        if (!c.text) {
            ASSERT_TRUE(x.ok) << x.error;
            expect_rest_mesh(x.r.blob);
            continue;
        }
        EXPECT_FALSE(x.ok);
        EXPECT_NE(x.error.find(c.text), std::string::npos) << x.error;
    }
}

// A control rig of 298 joints: its 270 control, mechanism and unweighted ORG
// bones go, the head top stays for the rest alignment, every source joint
// drives a kept bone, and the rig skins as the file does (both rests). With
// 240 weighted hair bones more it is refused, naming the groups (the head top,
// unweighted, among the dropped: no joint map is made for a refused rig).
TEST(ImportGenerated, ControlRigsDropUnweightedBonesOverTheLimitElseAreRefused) {
    for (bool bind : {false, true}) {
        zimport::Options o;
        o.rest_bind = bind;
        const Imported x = run(control_rig(6), o);
        ASSERT_TRUE(x.ok) << x.error;
        EXPECT_EQ(x.r.bones, 28u);
        EXPECT_NE(std::find(x.r.report.begin(), x.r.report.end(),
                            "bone budget: 298 joints, more than the 256 bones a rig holds; dropped 270 that carry no weight, hold "
                            "no weighted joint and drive nothing (MCH- 126, unprefixed 126, ORG- 18), kept 28"),
                  x.r.report.end());
        const zview::RigView rig = zview::read_rig(x.r.blob.data());
        ASSERT_EQ(rig.bone_names.size(), 28u);
        EXPECT_NE(std::find(rig.bone_names.begin(), rig.bone_names.end(), "DEF-head_end"), rig.bone_names.end());
        std::set<int> driven;
        for (size_t b = 0; b < rig.bone_names.size(); ++b) {
            EXPECT_TRUE(rig.bone_names[b] == "root" || rig.bone_names[b].rfind("ORG-", 0) == 0 || rig.bone_names[b].rfind("DEF-", 0) == 0)
                << rig.bone_names[b];
            if (rig.source_joint[b] >= 0) driven.insert(rig.source_joint[b]);
        }
        EXPECT_EQ(driven.size(), 18u);
        expect_rest_mesh(x.r.blob);
    }
    const Imported refused = run(control_rig(6, 240));
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("538 joints, 267 of them carrying weight, holding a weighted joint or driving one: more than the 256 "
                                 "bones a rig holds; largest groups: DEF- 261, ORG- 5, unprefixed 1 (271 others dropped: MCH- 126, "
                                 "unprefixed 126, ORG- 18, ...)"),
              std::string::npos)
        << refused.error;
    EXPECT_EQ(refused.error.find('\n'), std::string::npos);
}

struct BadCase {
    const char *what;
    std::function<void(Gltf &)> apply;
    const char *text;
};

TEST(ImportGenerated, HostileFilesFailWithOneLine) {
    const std::vector<BadCase> cases = {
        {"node cycle", [](Gltf &g) { g.doc["nodes"][4]["children"].push_back(1); }, "cycle"},
        {"child out of range", [](Gltf &g) { g.doc["nodes"][2]["children"].push_back(99); }, "does not exist"},
        {"accessor past its buffer", [](Gltf &g) { g.doc["accessors"][1]["count"] = 1000; }, "reach past"},
        {"view past the buffer", [](Gltf &g) { g.doc["bufferViews"][1]["byteLength"] = 100000; }, "past its buffer"},
        {"index past the vertices", [](Gltf &g) {
             std::vector<uint16_t> idx = {0, 1, 99};
             g.doc["meshes"][0]["primitives"][0]["indices"] = g.accessor(idx.data(), 6, 5123, "SCALAR", 3);
         }, "past the 16 vertices"},
        {"joint past the skin", [](Gltf &g) {
             std::vector<uint16_t> j(64, 7);
             g.doc["meshes"][0]["primitives"][0]["attributes"]["JOINTS_0"] = g.accessor(j.data(), 128, 5123, "VEC4", 16);
         }, "names joint 7"},
        {"float joints", [](Gltf &g) { g.doc["accessors"][2]["componentType"] = 5126; }, "component type"},
        {"singular inverse bind", [](Gltf &g) { g.doc["skins"][0]["inverseBindMatrices"] = g.floats(std::vector<float>(64, 0.0f), "MAT4", 16); }, "not invertible"},
        {"draco", [](Gltf &g) { g.doc["extensionsRequired"] = {"KHR_draco_mesh_compression"}; g.doc["extensionsUsed"] = {"KHR_draco_mesh_compression"}; }, "not supported"},
        {"no hands", [](Gltf &g) { g.doc["nodes"][3]["name"] = "x"; }, "matched no node"},
        {"external buffer", [](Gltf &g) { g.doc["buffers"] = {{{"byteLength", 4}, {"uri", "../secret.bin"}}}; }, "external"},
    };
    for (const BadCase &c : cases) {
        Gltf g = humanoid();
        std::vector<uint8_t> bytes = g.bytes();  // fills "buffers"
        c.apply(g);
        if (std::string(c.what) == "external buffer") {
            const std::string text = g.doc.dump();  // keeps the replaced buffer list
            bytes.assign(text.begin(), text.end());
        } else {
            bytes = g.bytes();
        }
        zimport::Result r;
        std::string error;
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(zimport::import_memory(bytes, "bad.gltf", {}, r, error));
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_EQ(error.rfind("bad.gltf: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.text), std::string::npos) << error;
        EXPECT_TRUE(r.blob.empty());
    }
}

// The file as tinygltf would never see it: a binary glTF around the JSON.
std::vector<uint8_t> as_glb(const std::vector<uint8_t> &json_text, uint32_t version = 2) {
    std::vector<uint8_t> j = json_text;
    while (j.size() % 4) j.push_back(' ');
    std::vector<uint8_t> out = {'g', 'l', 'T', 'F'};
    const auto word = [&](uint32_t v) {
        for (int k = 0; k < 4; ++k) out.push_back((uint8_t)(v >> (8 * k)));
    };
    word(version);
    word((uint32_t)(20 + j.size()));
    word((uint32_t)j.size());
    out.insert(out.end(), {'J', 'S', 'O', 'N'});
    out.insert(out.end(), j.begin(), j.end());
    return out;
}

// Version and required extensions are judged before the loader reads the
// file, so a Draco-compressed mesh (accessors without buffer views) is named
// for its extension, not for what the loader trips on; every message is one
// line in the importer's words.
TEST(ImportGenerated, VersionAndRequiredExtensionsComeFirst) {
    const auto draco = [](Gltf &g) {
        g.doc["accessors"][0].erase("bufferView");
        g.doc["meshes"][0]["primitives"][0]["extensions"] = {
            {"KHR_draco_mesh_compression", {{"bufferView", 0}, {"attributes", {{"POSITION", 0}}}}}};
        g.doc["extensionsUsed"] = g.doc["extensionsRequired"] = {"KHR_draco_mesh_compression"};
    };
    const struct {
        const char *what;
        std::function<void(Gltf &)> apply;
        bool binary;
        const char *says;  // "" when it imports
    } cases[] = {
        {"Draco", draco, false, "bad.gltf: required extension KHR_draco_mesh_compression is not supported (export without it)"},
        {"Draco in a GLB", draco, true, "bad.gltf: required extension KHR_draco_mesh_compression is not supported"},
        {"unknown extension", [](Gltf &g) { g.doc["extensionsRequired"] = {"KHR_materials_unlit", "EXT_frobnicate"}; }, false,
         "bad.gltf: required extension EXT_frobnicate is not supported (export without it)"},
        {"quantised meshes", [](Gltf &g) { g.doc["extensionsRequired"] = {"KHR_mesh_quantization"}; }, false,
         "bad.gltf: required extension KHR_mesh_quantization is not supported"},
        {"a material extension", [](Gltf &g) { g.doc["extensionsRequired"] = {"KHR_materials_unlit", "KHR_texture_transform"}; },
         false, ""},
        {"glTF 1.0", [](Gltf &g) { g.doc["asset"]["version"] = "1.0"; }, false,
         "bad.gltf: asset.version '1.0': this importer reads glTF 2.x (export as glTF 2.0)"},
        {"glTF 2.1", [](Gltf &g) { g.doc["asset"]["version"] = "2.1"; }, false, ""},
        {"minVersion 2.1", [](Gltf &g) { g.doc["asset"]["minVersion"] = "2.1"; }, false,
         "bad.gltf: asset.minVersion '2.1': this importer reads glTF 2.0"},
        {"version as a number", [](Gltf &g) { g.doc["asset"]["version"] = 2; }, false, "bad.gltf: asset.version 2: this importer reads glTF 2.x"},
        {"no asset", [](Gltf &g) { g.doc.erase("asset"); }, false, "bad.gltf: no asset.version: not a glTF 2.x file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Gltf g = humanoid();
        g.bytes();
        c.apply(g);
        const std::vector<uint8_t> text = g.bytes(), bytes = c.binary ? as_glb(text) : text;
        zimport::Result r;
        std::string error;
        EXPECT_EQ(zimport::import_memory(bytes, "bad.gltf", {}, r, error), *c.says == '\0') << error;
        if (*c.says) EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
    }

    // The loader's own failures, in the same voice.
    zimport::Result r;
    std::string error;
    const std::vector<uint8_t> good = humanoid().bytes(), glb = as_glb(good);
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *says;
    } broken[] = {
        {"JSON cut short", std::vector<uint8_t>(good.begin(), good.begin() + 40),
         "bad.gltf: not a glTF file: neither binary glTF nor JSON that parses (parse error at line 1, column 41: "},
        {"GLB version 1", as_glb(good, 1), "bad.gltf: binary glTF version 1; this importer reads glTF 2.x"},
        {"GLB cut short", std::vector<uint8_t>(glb.begin(), glb.begin() + 60),
         "bad.gltf: not a glTF file: the binary glTF's length or its JSON chunk is damaged (cut short?)"},
    };
    for (const auto &c : broken) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(zimport::import_memory(c.bytes, "bad.gltf", {}, r, error));
        EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
        EXPECT_EQ(error.find("json.exception"), std::string::npos) << error;
    }
}

// A map or source skeleton file at fault is named in its own errors, not
// under the model's name; an entry that looks for a node names the model too.
TEST(ImportGenerated, MapAndSourceFilesAreNamedInTheirErrors) {
    const std::vector<uint8_t> model = humanoid().bytes();
    const struct {
        const char *what, *map, *source, *says;
    } cases[] = {
        {"map not JSON", "{", "", "m.json: not JSON: parse error at line 1, column 2"},
        {"map joint out of range", R"({"joints": {"18": "Spine"}})", "", "m.json: joint '18' is not a source joint 0..17"},
        {"map names a missing node", R"({"joints": {"0": "Nope"}})", "", "m.json: joint 0: no node is named 'Nope' (in model.gltf)"},
        {"map misspells a node", R"({"joints": {"1": "spin"}})", "", "m.json: joint 1: no node is named 'spin'; did you mean 'Spine'? (in model.gltf)"},
        {"map leaves out a prefix", R"({"joints": {"0": "Hips"}})", "", "m.json: joint 0: no node is named 'Hips'; did you mean 'mixamorig:Hips'?"},
        {"map names a side's stem", R"({"joints": {"10": "hand"}})", "", "m.json: joint 10: no node is named 'hand'; did you mean 'hand.L', 'hand.R'?"},
        {"source not JSON", "", "[", "s.json: not JSON: parse error"},
        {"source too short", "", R"({"joints": []})", "s.json: needs \"joints\", an array of 18 objects"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zimport::Options o;
        o.map_json = c.map;
        o.source_json = c.source;
        o.map_name = "m.json";
        o.source_name = "s.json";
        zimport::Result r;
        std::string error;
        EXPECT_FALSE(zimport::import_memory(model, "model.gltf", o, r, error));
        EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
    }
}

TEST(ImportGenerated, TruncatedAndGarbageInputFail) {
    std::vector<uint8_t> good = humanoid().bytes();
    zimport::Result r;
    std::string error;
    for (size_t cut : {size_t(0), size_t(1), good.size() / 2, good.size() - 1}) {
        std::vector<uint8_t> b(good.begin(), good.begin() + (long)cut);
        EXPECT_FALSE(zimport::import_memory(b, "cut.gltf", {}, r, error)) << cut;
    }
    std::vector<uint8_t> glb = {'g', 'l', 'T', 'F', 2, 0, 0, 0, 0xff, 0xff, 0, 0, 0xff, 0xff, 0, 0, 'J', 'S', 'O', 'N'};
    EXPECT_FALSE(zimport::import_memory(glb, "cut.glb", {}, r, error));
}

// A .gltf beside its .bin imports; a URI that is absolute or climbs out of
// the model's folder is refused before anything is read.
TEST(ImportFiles, ExternalBuffersOnlyBesideTheModel) {
    const std::string dir = testing::TempDir() + "zrv_import_external";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/model");
    Gltf g = humanoid();
    g.bytes();  // lays out the binary data
    std::string error;
    ASSERT_TRUE(zkit::write_file(dir + "/model/humanoid.bin", g.bin.data(), g.bin.size(), error)) << error;
    ASSERT_TRUE(zkit::write_file(dir + "/outside.bin", g.bin.data(), g.bin.size(), error)) << error;
    const struct {
        std::string uri;
        bool ok;
    } cases[] = {{"humanoid.bin", true}, {"./humanoid.bin", true}, {"../outside.bin", false},
                 {dir + "/outside.bin", false}, {"sub/../../outside.bin", false}, {"missing.bin", false}};
    for (const auto &c : cases) {
        g.doc["buffers"] = {{{"byteLength", g.bin.size()}, {"uri", c.uri}}};
        const std::string text = g.doc.dump(), path = dir + "/model/humanoid.gltf";
        ASSERT_TRUE(zkit::write_file(path, text.data(), text.size(), error)) << error;
        zimport::Result r;
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(zimport::import_file(path, {}, r, error), c.ok) << error;
        if (c.ok) {
            // The buffer it read, for zrv import's check that the output is no input.
            ASSERT_EQ(r.external_files.size(), 1u);
            EXPECT_TRUE(std::filesystem::equivalent(r.external_files[0], dir + "/model/humanoid.bin"));
        } else if (c.uri == "missing.bin") {
            // The path once, and no byte budget that has nothing to do with it.
            EXPECT_EQ(error, path + ": external buffer " + dir + "/model/missing.bin: no such file");
        } else {
            EXPECT_EQ(error.find('\n'), std::string::npos);
            EXPECT_NE(error.find("leaves the model's folder"), std::string::npos) << error;
        }
    }
}

// ---------------------------------------------------------------- real files

TEST(ImportRealFiles, MinetestCharacterNeedsAMapAndThenImports) {
    zimport::Result r;
    std::string error;
    EXPECT_FALSE(zimport::import_file(ZRV_TEST_DATA "/minetest/character.glb", {}, r, error));
    EXPECT_NE(error.find("matched no node"), std::string::npos) << error;
    EXPECT_NE(error.find("1'Body'"), std::string::npos) << error;  // the node tree, to write the map from

    zimport::Options o;
    o.map_json = read_text(ZRV_TEST_DATA "/minetest/character_map.json");
    ASSERT_TRUE(zimport::import_file(ZRV_TEST_DATA "/minetest/character.glb", o, r, error)) << error;
    EXPECT_EQ(r.bones, 8u);
    EXPECT_EQ(r.vertices, 168u);
    EXPECT_EQ(r.triangles, 84u);
    EXPECT_NEAR(r.height, 1.7, 1e-6);  // 17 model units at the automatic 0.1
    const zview::RigView rig = zview::read_rig(r.blob.data());
    // Body 0 (map), Head 11 (name), legs 12 and 15 (names); the map's hands
    // 10 and 5 name whole arms, which take the upper-arm joints 8 and 3, the
    // hands anchor bones 6 and 7 at the arms' tips.
    EXPECT_EQ(rig.source_joint, (std::vector<int32_t>{0, 11, 8, 3, 12, 15, 5, 10}));
    EXPECT_EQ(rig.parts[11].size(), 48u);
    expect_rest_mesh(r.blob);

    o.version = 2;  // the same character as a version-2 rig: 18 parts, no part map
    ASSERT_TRUE(zimport::import_file(ZRV_TEST_DATA "/minetest/character.glb", o, r, error)) << error;
    const zview::RigView v2 = zview::read_rig(r.blob.data());
    EXPECT_EQ(v2.version, 2u);
    EXPECT_EQ(v2.parts.size(), 18u);
    EXPECT_EQ(v2.parts[11].size(), 48u);
    expect_rest_mesh(r.blob);
}

TEST(ImportRealFiles, SimpleSkinWithTwoJointsAndNoNormals) {
    const char *path = "/usr/share/assimp/models/glTF2/simple_skin/simple_skin.gltf";
    zimport::Options o;
    o.map_json = R"({"joints": {"0": {"node": 1}, "5": {"node": 2}, "10": {"node": 2}}})";
    zimport::Result r;
    std::string error;
    ASSERT_TRUE(zimport::import_file(path, o, r, error)) << error;
    EXPECT_EQ(r.bones, 3u);  // two joints and the anchor bone of joint 10 on the second
    EXPECT_EQ(r.vertices, 10u);
    const zview::RigView rig = zview::read_rig(r.blob.data());
    EXPECT_EQ(rig.source_joint, (std::vector<int32_t>{0, 5, 10}));
    expect_rest_mesh(r.blob);
}

}  // namespace

// A source pose away from rest: hips and both hands turned.
std::vector<float> turned_pose(const zview::RigView &rig) {
    std::vector<float> pose(216, 0.0f);
    for (int j = 0; j < 18; ++j) {
        const double a = j == 0 ? 0.3 : j == 5 ? -0.8 : j == 10 ? 1.1 : 0.0;
        const float c = (float)std::cos(a), s = (float)std::sin(a);
        const float m[12] = {c, -s, 0, rig.source_rest[j][0], s, c, 0, rig.source_rest[j][1] + (j == 0 ? 0.05f : 0.0f), 0, 0, 1, rig.source_rest[j][2]};
        std::memcpy(&pose[12 * j], m, sizeof m);
    }
    return pose;
}

std::vector<float> skin(const std::vector<uint8_t> &blob, const std::vector<float> &pose, std::vector<float> *bones_out = nullptr) {
    const zview::RigView rig = zview::read_rig(blob.data());
    std::vector<float> bones(12 * rig.bone_count), verts(6 * rig.vertex_count);
    EXPECT_EQ(zrv_evaluate(blob.data(), (uint32_t)blob.size(), pose.data(), 0, bones.data(), (uint32_t)bones.size(),
                           verts.data(), (uint32_t)verts.size()),
              0);
    if (bones_out) *bones_out = bones;
    return verts;
}

TEST(ImportDense, A35000VertexCharacterIsSimplifiedPackedAndNamed) {
    const Gltf g = dense_humanoid(180, 196);  // 181 x 196 = 35,476 vertices, 35,281 after welding the crown
    Imported x = run(g);
    if (!zimport::simplifier_available()) {  // the Windows build says so
        EXPECT_NE(x.error.find("35281 vertices after welding, more than the 8192 of a version-3 rig; this build of zrv cannot simplify"), std::string::npos) << x.error;
        return;
    }
    ASSERT_TRUE(x.ok) << x.error;
    EXPECT_LE(x.r.vertices, ZRV_MAX_VERTICES_V3);
    EXPECT_GT(x.r.vertices, ZRV_MAX_VERTICES_V3 * 9 / 10);
    expect_rest_mesh(x.r.blob);
    std::string simplified, timing;
    for (const std::string &l : x.r.report) {
        if (l.rfind("simplified to fit 8192 vertices: 35281 -> ", 0) == 0) simplified = l;
        if (l.rfind("time: ", 0) == 0) timing = l;
    }
    ASSERT_FALSE(simplified.empty());
    // The distance both ways, measured on the surfaces, as a share of the height.
    const size_t at = simplified.find(" % of the height");
    ASSERT_NE(at, std::string::npos) << simplified;
    const double percent = std::atof(simplified.substr(simplified.rfind(' ', at - 1) + 1).c_str());
    EXPECT_LT(percent, 1.0) << simplified;
    RecordProperty("report", simplified + "; " + timing);

    // Parts: every vertex in a part of its body region, none over 256,
    // extra parts named by region in the metadata block, with the bone names.
    const zview::RigView rig = zview::read_rig(x.r.blob.data());
    ASSERT_TRUE(rig.has_metadata);
    EXPECT_EQ(rig.bone_names, (std::vector<std::string>{"mixamorig:Hips", "Spine", "hand.L", "hand.R"}));
    EXPECT_GT(rig.parts.size(), ZRV_PARTS_V2 + 1);
    std::vector<int> listed(rig.vertex_count, 0);
    for (size_t k = 0; k < rig.parts.size(); ++k) {
        EXPECT_LE(rig.parts[k].size(), ZRV_MAX_PART_INDICES);
        EXPECT_EQ(rig.part_joint[k], k < ZRV_PARTS_V2 ? k : 0u);
        for (uint32_t v : rig.parts[k]) {
            auto u32 = [&](uint32_t at) {
                uint32_t w;
                std::memcpy(&w, x.r.blob.data() + at, 4);
                return w;
            };
            const uint32_t bone = u32(rig.weights_offset + 8 * u32(rig.vertices_offset + 32 * v + 24));  // dominant bone
            // Hips (0) -> joint 0, Spine (1) -> 1, hand.L -> 10, hand.R -> 5.
            const uint32_t region[4] = {0, 1, 10, 5};
            EXPECT_EQ(rig.part_region[k], region[bone]) << "part " << k << " vertex " << v;
            ++listed[v];
        }
    }
    EXPECT_EQ(std::count(listed.begin(), listed.end(), 0), 0);

    // Refused instead of simplified when asked, naming the option.
    zimport::Options o;
    o.simplify = false;
    Imported refused = run(g, o);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("35281 vertices after welding, more than the 8192 of a version-3 rig"), std::string::npos) << refused.error;
    EXPECT_NE(refused.error.find("--no-simplify was given"), std::string::npos);
}

// Kept vertices keep their records, so they skin bit for bit as in the
// unsimplified import; and every part converted into its frame and back
// gives the world positions again.
TEST(ImportDense, KeptVerticesAnimateAsUnsimplifiedAndPartsRoundTrip) {
    const Gltf g = dense_humanoid(60, 64);  // 3,904 vertices
    Imported full = run(g);
    ASSERT_TRUE(full.ok) << full.error;
    ASSERT_EQ(full.r.vertices, 3841u);  // the 64 vertices of the crown weld into one
    const zview::RigView a = zview::read_rig(full.r.blob.data());
    const std::vector<float> pose = turned_pose(a);
    std::vector<float> bones;
    const std::vector<float> va = skin(full.r.blob, pose, &bones);
    // An extra part's matrix is its region's bone's, named in the metadata
    // block; converting with it and back gives the world positions.
    size_t extra = 0;
    for (size_t k = 0; k < a.parts.size(); ++k) {
        if (a.parts[k].empty()) continue;
        extra += k >= ZRV_PARTS_V2;
        const int bone = zview::bone_of_joint(a, (int32_t)a.part_region[k]);
        ASSERT_GE(bone, 0);
        const float *m = &bones[12 * (size_t)bone];
        std::vector<float> in, local(6 * a.parts[k].size());
        for (uint32_t v : a.parts[k]) in.insert(in.end(), &va[6 * (size_t)v], &va[6 * (size_t)v] + 6);
        ASSERT_EQ(zrv_to_part(m, in.data(), (uint32_t)a.parts[k].size(), local.data()), 0);
        for (size_t i = 0; i < a.parts[k].size(); ++i)
            for (int r = 0; r < 3; ++r) {
                const double back = (double)m[4 * r] * local[6 * i] + (double)m[4 * r + 1] * local[6 * i + 1] +
                                    (double)m[4 * r + 2] * local[6 * i + 2] + m[4 * r + 3];
                EXPECT_NEAR(back, in[6 * i + r], 2e-6) << "part " << k;
            }
    }
    EXPECT_GT(extra, 0u) << "the test should reach an extra part";

    if (!zimport::simplifier_available()) return;  // the Windows build
    zimport::Options o;
    o.max_vertices = 1200;
    Imported small = run(g, o);
    ASSERT_TRUE(small.ok) << small.error;
    ASSERT_LE(small.r.vertices, 1200u);
    const zview::RigView b = zview::read_rig(small.r.blob.data());
    const std::vector<float> vb = skin(small.r.blob, pose);
    // The same vertex in both: the same position and normal bits; skinned
    // bit for bit alike, so its weights are the same too.
    std::map<std::vector<uint8_t>, uint32_t> by_record;
    auto key = [](const std::vector<uint8_t> &blob, uint32_t at) { return std::vector<uint8_t>(blob.begin() + at, blob.begin() + at + 24); };
    for (uint32_t i = 0; i < a.vertex_count; ++i) by_record[key(full.r.blob, a.vertices_offset + 32 * i)] = i;
    for (uint32_t i = 0; i < b.vertex_count; ++i) {
        auto it = by_record.find(key(small.r.blob, b.vertices_offset + 32 * i));
        ASSERT_NE(it, by_record.end()) << "vertex " << i << " is not one of the original vertices";
        EXPECT_EQ(std::memcmp(&vb[6 * i], &va[6 * (size_t)it->second], 24), 0) << "vertex " << i;
    }
}

// Animation clips come into the scene with the model (sampled by spherical
// interpolation between keys); a broken clip fails only what uses clips.
TEST(ImportGenerated, ClipsAreSampledAndABrokenClipFailsOnlyMotions) {
    auto with_clip = [](size_t values) {
        Gltf g = humanoid();
        const double h = std::sqrt(0.5);
        std::vector<float> times = {0, 1}, rot = {0, 0, 0, 1, 0, (float)h, 0, (float)h, 0, 0, 0, 1};
        rot.resize(4 * values);
        const int in = g.floats(times, "SCALAR", 1), out = g.floats(rot, "VEC4", 4);
        g.doc["animations"] = json::array({{{"name", "turn"},
                                            {"samplers", json::array({{{"input", in}, {"output", out}}})},
                                            {"channels", json::array({{{"sampler", 0}, {"target", {{"node", 1}, {"path", "rotation"}}}}})}}});
        return g;
    };
    const std::string dir = ::testing::TempDir();
    for (size_t values : {2u, 3u}) {
        Gltf g = with_clip(values);
        EXPECT_TRUE(run(g).ok) << values;  // the import does not read clips
        std::string error;
        zimport::Scene scene;
        ASSERT_TRUE(read_scene(g, dir + "zoravel_clip_" + std::to_string(values) + ".gltf", scene, error)) << error;
        zimport::MotionOptions mo;
        mo.fps = 2;
        zimport::MotionResult m;
        const bool ok = zimport::model_motion(scene, "turn", mo, m, error);
        if (values == 3) {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find("3 values for 2 keys"), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        ASSERT_EQ(m.motion.frame_count(), 3u);  // 0, 0.5 and 1 s
        // The hips (joint 0) turn about +y from where the clip starts (at
        // rest, so frame 0 holds their rest alignment): 45 degrees half way,
        // 90 at the end.
        const double c45 = std::sqrt(0.5);
        const float *start = m.motion.frame(0);
        for (const auto &want : {std::pair<int, std::array<double, 4>>{1, {c45, c45, -c45, c45}}, {2, {0, 1, -1, 0}}}) {
            const float *f = m.motion.frame((uint32_t)want.first);
            const double cs = want.second[0], sn = want.second[1];  // R_y = [cs 0 sn; 0 1 0; -sn 0 cs]
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) {
                    const double yr[3][3] = {{cs, 0, sn}, {0, 1, 0}, {-sn, 0, cs}};
                    double v = 0;
                    for (int k = 0; k < 3; ++k) v += yr[r][k] * start[4 * k + c];
                    EXPECT_NEAR(f[4 * r + c], v, 1e-6) << "frame " << want.first << " (" << r << "," << c << ")";
                }
        }
        EXPECT_FALSE(zimport::model_motion(scene, "walk", mo, m, error));
        EXPECT_NE(error.find("no clip 'walk'"), std::string::npos) << error;
    }
}

// A file that keeps each node's track as an animation of its own (all over
// the same second) plays them together by default and with "all"; one of
// them alone moves only its node.
TEST(ImportGenerated, AnimationsOfOneNodeEachPlayTogether) {
    Gltf g = humanoid();
    const double h = std::sqrt(0.5);
    const std::vector<float> times = {0, 1}, about_y = {0, 0, 0, 1, 0, (float)h, 0, (float)h},
                             about_z = {0, 0, 0, 1, 0, 0, (float)h, (float)h};
    const int in = g.floats(times, "SCALAR", 1), y = g.floats(about_y, "VEC4", 4), z = g.floats(about_z, "VEC4", 4);
    auto track = [&](const char *name, int node, int out) {
        return json{{"name", name}, {"samplers", json::array({{{"input", in}, {"output", out}}})},
                    {"channels", json::array({{{"sampler", 0}, {"target", {{"node", node}, {"path", "rotation"}}}}})}};
    };
    g.doc["animations"] = json::array({track("Hips", 1, y), track("hand.L", 3, z)});
    std::string error;
    zimport::Scene scene;
    ASSERT_TRUE(read_scene(g, ::testing::TempDir() + "zoravel_tracks.gltf", scene, error)) << error;
    zimport::MotionOptions mo;
    mo.fps = 1;
    // The left hand's rotation at the end relative to the pelvis's: turned
    // when the hand's own track plays, not otherwise.
    auto hand_turned = [&](const std::string &clip, std::string &said) {
        zimport::MotionResult m;
        EXPECT_TRUE(zimport::model_motion(scene, clip, mo, m, error)) << clip << ": " << error;
        if (m.motion.frame_count() != 2) return false;
        for (const std::string &l : m.report) said += l + "\n";
        const float *a = m.motion.frame(0), *b = m.motion.frame(1);
        double change = 0;  // |(P1^T H1) - (P0^T H0)|: the hand against the pelvis
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                double now = 0, then = 0;
                for (int k = 0; k < 3; ++k)
                    now += b[4 * k + r] * b[120 + 4 * k + c], then += a[4 * k + r] * a[120 + 4 * k + c];
                change = std::max(change, std::fabs(now - then));
            }
        return change > 0.5;
    };
    std::string said_default, said_all, said_one;
    EXPECT_TRUE(hand_turned("", said_default));
    EXPECT_NE(said_default.find("clips: all 2 played together (each moves one node)"), std::string::npos) << said_default;
    EXPECT_TRUE(hand_turned("all", said_all));
    EXPECT_NE(said_all.find("(--clip all)"), std::string::npos) << said_all;
    EXPECT_FALSE(hand_turned("Hips", said_one));
    EXPECT_NE(said_one.find("clip 0 'Hips'"), std::string::npos) << said_one;
}
