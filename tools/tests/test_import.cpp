// The glTF importer: real files nobody in this project wrote (Debian's
// minetest character, assimp's simple_skin), small glTF files written here
// for what they do not reach, and hostile files that must fail with one line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "file_io.h"
#include "gltf_import.h"
#include "motion_import.h"
#include "rig_view.h"
#include "zoravel.h"

namespace {

using nlohmann::json;

std::string read_text(const std::string &path) {
    std::vector<unsigned char> bytes;
    std::string error;
    EXPECT_TRUE(zkit::read_file(path, 1 << 20, bytes, error)) << error;
    return std::string(bytes.begin(), bytes.end());
}

// A glTF file built in memory: one buffer as a data URI.
struct Gltf {
    json doc = {{"asset", {{"version", "2.0"}}}, {"nodes", json::array()}, {"meshes", json::array()},
                {"skins", json::array()}, {"accessors", json::array()}, {"bufferViews", json::array()},
                {"scenes", {{{"nodes", json::array()}}}}, {"scene", 0}};
    std::vector<uint8_t> bin;

    int accessor(const void *data, size_t bytes, int component, const char *type, size_t count, bool normalized = false) {
        while (bin.size() % 4) bin.push_back(0);
        const size_t at = bin.size();
        const uint8_t *p = static_cast<const uint8_t *>(data);
        bin.insert(bin.end(), p, p + bytes);
        doc["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", at}, {"byteLength", bytes}});
        json a = {{"bufferView", doc["bufferViews"].size() - 1}, {"componentType", component}, {"type", type}, {"count", count}};
        if (normalized) a["normalized"] = true;
        doc["accessors"].push_back(a);
        return (int)doc["accessors"].size() - 1;
    }
    int floats(const std::vector<float> &v, const char *type, size_t per) {
        return accessor(v.data(), 4 * v.size(), 5126, type, v.size() / per);
    }
    int node(const std::string &name, std::vector<double> t = {0, 0, 0}, int parent = -1) {
        doc["nodes"].push_back({{"name", name}, {"translation", t}});
        const int i = (int)doc["nodes"].size() - 1;
        if (parent >= 0) doc["nodes"][parent]["children"].push_back(i);
        else doc["scenes"][0]["nodes"].push_back(i);
        return i;
    }
    std::vector<uint8_t> bytes() {
        static const char *b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string s;
        for (size_t i = 0; i < bin.size(); i += 3) {
            uint32_t v = (uint32_t)bin[i] << 16 | (i + 1 < bin.size() ? bin[i + 1] << 8 : 0) | (i + 2 < bin.size() ? bin[i + 2] : 0);
            s += b64[v >> 18 & 63];
            s += b64[v >> 12 & 63];
            s += i + 1 < bin.size() ? b64[v >> 6 & 63] : '=';
            s += i + 2 < bin.size() ? b64[v & 63] : '=';
        }
        doc["buffers"] = {{{"byteLength", bin.size()}, {"uri", "data:application/octet-stream;base64," + s}}};
        const std::string text = doc.dump();
        return std::vector<uint8_t>(text.begin(), text.end());
    }
};

// A little humanoid: Hips -> Spine -> (LeftHand, RightHand) with a strip of
// four vertices per joint. `unit` scales every translation (100 for a
// centimetre rig) and the inverse binds match.
Gltf humanoid(double unit = 1, bool strip = false) {
    Gltf g;
    const int arm = g.node("Armature");
    const int hips = g.node("mixamorig:Hips", {0, 1 * unit, 0}, arm);
    const int spine = g.node("Spine", {0, 0.4 * unit, 0}, hips);
    const int left = g.node("hand.L", {0.5 * unit, 0.2 * unit, 0}, spine);
    const int right = g.node("hand.R", {-0.5 * unit, 0.2 * unit, 0}, spine);
    const int joints[4] = {hips, spine, left, right};
    const double world[4][3] = {{0, 1, 0}, {0, 1.4, 0}, {0.5, 1.6, 0}, {-0.5, 1.6, 0}};
    std::vector<float> pos, ibm;
    std::vector<uint16_t> jnt;
    std::vector<float> wgt;
    for (int k = 0; k < 4; ++k) {
        for (int c = 0; c < 16; ++c) ibm.push_back(c % 5 == 0 ? 1.0f : 0.0f);
        for (int c = 0; c < 3; ++c) ibm[16 * k + 12 + c] = (float)(-world[k][c] * unit);
        for (int v = 0; v < 4; ++v) {
            pos.push_back((float)((world[k][0] + (v % 2 ? 0.1 : -0.1)) * unit));
            pos.push_back((float)((world[k][1] - (v / 2 ? 0.2 : 0.0) - (k == 0 ? 1.0 : 0.0)) * unit));
            pos.push_back(0.0f);
            jnt.insert(jnt.end(), {(uint16_t)k, (uint16_t)(k ? k - 1 : 1), 0, 0});
            wgt.insert(wgt.end(), {0.7f, 0.3f, 0, 0});
        }
    }
    const int mesh_node = g.node("Body");
    g.doc["nodes"][mesh_node]["mesh"] = 0;
    g.doc["nodes"][mesh_node]["skin"] = 0;
    g.doc["skins"].push_back({{"joints", {hips, spine, left, right}}, {"inverseBindMatrices", g.floats(ibm, "MAT4", 16)}});
    json attrs = {{"POSITION", g.floats(pos, "VEC3", 3)},
                  {"JOINTS_0", g.accessor(jnt.data(), 2 * jnt.size(), 5123, "VEC4", jnt.size() / 4)},
                  {"WEIGHTS_0", g.floats(wgt, "VEC4", 4)}};
    std::vector<uint16_t> idx;
    for (uint16_t q = 0; q < 4; ++q) {
        if (strip) continue;
        const uint16_t b = (uint16_t)(4 * q);
        idx.insert(idx.end(), {b, (uint16_t)(b + 1), (uint16_t)(b + 2), (uint16_t)(b + 1), (uint16_t)(b + 3), (uint16_t)(b + 2)});
    }
    json prim = {{"attributes", attrs}};
    if (strip) prim["mode"] = 5;
    else prim["indices"] = g.accessor(idx.data(), 2 * idx.size(), 5123, "SCALAR", idx.size());
    g.doc["meshes"].push_back({{"primitives", {prim}}});
    return g;
}

// A skinned chain of joints given by name, parent (index in the list, -1
// for a root) and world position, with a quad of four vertices on each joint,
// weighted 0.7 / 0.3 with the next joint of the list.
struct JointDesc {
    const char *name;
    int parent;
    double at[3];
};
Gltf rigged(const std::vector<JointDesc> &joints_in) {
    Gltf g;
    std::vector<int> nodes;
    std::vector<float> pos, ibm, wgt;
    std::vector<uint16_t> jnt, idx;
    for (size_t k = 0; k < joints_in.size(); ++k) {
        const JointDesc &j = joints_in[k];
        std::vector<double> t(j.at, j.at + 3);
        if (j.parent >= 0)
            for (int c = 0; c < 3; ++c) t[c] -= joints_in[j.parent].at[c];
        nodes.push_back(g.node(j.name, t, j.parent >= 0 ? nodes[j.parent] : -1));
        for (int c = 0; c < 16; ++c) ibm.push_back(c % 5 == 0 ? 1.0f : 0.0f);
        for (int c = 0; c < 3; ++c) ibm[16 * k + 12 + c] = (float)-j.at[c];
        const uint16_t b = (uint16_t)(4 * k);
        for (int v = 0; v < 4; ++v) {
            pos.insert(pos.end(), {(float)(j.at[0] + (v % 2 ? 0.05 : -0.05)), (float)(j.at[1] - (v / 2 ? 0.1 : 0.0)), (float)j.at[2]});
            jnt.insert(jnt.end(), {(uint16_t)k, (uint16_t)((k + 1) % joints_in.size()), 0, 0});
            wgt.insert(wgt.end(), {0.7f, 0.3f, 0, 0});
        }
        idx.insert(idx.end(), {b, (uint16_t)(b + 1), (uint16_t)(b + 2), (uint16_t)(b + 1), (uint16_t)(b + 3), (uint16_t)(b + 2)});
    }
    const int mesh_node = g.node("Mesh");
    g.doc["nodes"][mesh_node]["mesh"] = 0;
    g.doc["nodes"][mesh_node]["skin"] = 0;
    g.doc["skins"].push_back({{"joints", nodes}, {"inverseBindMatrices", g.floats(ibm, "MAT4", 16)}});
    json attrs = {{"POSITION", g.floats(pos, "VEC3", 3)},
                  {"JOINTS_0", g.accessor(jnt.data(), 2 * jnt.size(), 5123, "VEC4", jnt.size() / 4)},
                  {"WEIGHTS_0", g.floats(wgt, "VEC4", 4)}};
    json prim = {{"attributes", attrs}, {"indices", g.accessor(idx.data(), 2 * idx.size(), 5123, "SCALAR", idx.size())}};
    g.doc["meshes"].push_back({{"primitives", {prim}}});
    return g;
}

// A character in a T-pose: arms straight out along x.
Gltf t_pose() {
    return rigged({{"Hips", -1, {0, 1.0, 0}},         {"Chest", 0, {0, 1.3, 0}},
                   {"LeftArm", 1, {0.2, 1.45, 0}},    {"LeftForeArm", 2, {0.5, 1.45, 0}}, {"LeftHand", 3, {0.75, 1.45, 0}},
                   {"RightArm", 1, {-0.2, 1.45, 0}},  {"RightForeArm", 5, {-0.5, 1.45, 0}}, {"RightHand", 6, {-0.75, 1.45, 0}},
                   {"LeftUpLeg", 0, {0.1, 0.95, 0}},  {"LeftLeg", 8, {0.1, 0.5, 0}},
                   {"RightUpLeg", 0, {-0.1, 0.95, 0}}, {"RightLeg", 10, {-0.1, 0.5, 0}}});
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

// Posed at the bind pose and at the source's rest, the blob gives the rest mesh.
void expect_rest_mesh(const std::vector<uint8_t> &blob, std::vector<int> flag_list = {0, ZRV_FLAG_BIND_POSE}) {
    ASSERT_EQ(zrv_validate(blob.data(), (uint32_t)blob.size()), 0);
    const zview::RigView rig = zview::read_rig(blob.data());
    std::vector<float> bones(12 * rig.bone_count), verts(6 * rig.vertex_count), pose(216, 0.0f);
    for (int j = 0; j < 18; ++j) {
        pose[12 * j] = pose[12 * j + 5] = pose[12 * j + 10] = 1;
        for (int c = 0; c < 3; ++c) pose[12 * j + 4 * c + 3] = rig.source_rest[j][c];
    }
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
    // Names: Hips -> 0 (namespace stripped), hand.L -> 10, hand.R -> 5; Spine matches nothing.
    EXPECT_EQ(rig.source_joint, (std::vector<int32_t>{0, -1, 10, 5}));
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

TEST(ImportGenerated, AlignRestTurnsATPoseOntoTheArmsDownSource) {
    Imported keep = run(t_pose());
    zimport::Options o;
    o.align_rest = true;
    Imported aligned = run(t_pose(), o);
    ASSERT_TRUE(keep.ok && aligned.ok) << keep.error << aligned.error;
    // The sample source's left upper arm points down and a little out.
    const double src[3] = {0.234299 - 0.185, 1.13935 - 1.425, -0.00130011 + 0.01};
    const double ls = std::sqrt(src[0] * src[0] + src[1] * src[1] + src[2] * src[2]);
    const std::array<double, 3> k = limb_at_rest(keep.r.blob, 8, 9), a = limb_at_rest(aligned.r.blob, 8, 9);
    EXPECT_NEAR(k[0], 1.0, 1e-5);  // kept: still straight out
    EXPECT_NEAR((a[0] * src[0] + a[1] * src[1] + a[2] * src[2]) / ls, 1.0, 1e-5);  // aligned: along the source
    // The bind pose is untouched by the alignment.
    expect_rest_mesh_bind_only(aligned.r.blob);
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
    EXPECT_EQ(x.r.bones, 3u);
    EXPECT_EQ(x.r.vertices, 9u);  // the loose part, under no bone, is left out with a warning
    ASSERT_EQ(x.r.warnings.size(), 1u) << x.r.warnings.back();
    EXPECT_NE(x.r.warnings[0].find("Loose"), std::string::npos);
    EXPECT_EQ(zview::read_rig(x.r.blob.data()).source_joint, (std::vector<int32_t>{0, 10, 5}));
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
    EXPECT_NEAR(vertex(bound.r.blob, 12, 0), -0.6f, 1e-6);
    EXPECT_NEAR(vertex(bound.r.blob, 12, 1), 1.6f, 1e-6);
    EXPECT_NEAR(vertex(node_pose.r.blob, 12, 0), -0.2f, 1e-6);
    EXPECT_NEAR(vertex(node_pose.r.blob, 12, 1), 0.8f, 1e-6);
}

// Format limits are errors that name the count, the limit and the meshes.
TEST(ImportGenerated, LimitsNameTheCountTheLimitAndTheMeshes) {
    struct Limit {
        uint32_t vertices, version;
        const char *text;
    };
    const Limit cases[] = {{300, 3, "part 0 (source joint 0) gets 308 vertices, more than the 256 a part holds (meshes: mesh 0 primitive 0 8, mesh 1 'crowd' primitive 0 300)"},
                           {4100, 2, "4116 vertices after welding, more than the 4096 of a version-2 rig"},
                           {4100, 3, "gets 4108 vertices, more than the 256"}};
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
        Imported x = run(g, o);
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(x.ok);
        EXPECT_NE(x.error.find(c.text), std::string::npos) << x.error;
    }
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
        if (!c.ok) {
            EXPECT_EQ(error.find('\n'), std::string::npos);
            EXPECT_TRUE(c.uri == "missing.bin" || error.find("leaves the model's folder") != std::string::npos) << error;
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
    EXPECT_EQ(r.bones, 6u);
    EXPECT_EQ(r.vertices, 168u);
    EXPECT_EQ(r.triangles, 84u);
    EXPECT_NEAR(r.height, 1.7, 1e-6);  // 17 model units at the automatic 0.1
    const zview::RigView rig = zview::read_rig(r.blob.data());
    // Body 0 (map), Head 11 (name), Arm_Left 10 and Arm_Right 5 (map), legs 12 and 15 (names).
    EXPECT_EQ(rig.source_joint, (std::vector<int32_t>{0, 11, 10, 5, 12, 15}));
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
        const std::vector<uint8_t> bytes = g.bytes();
        const std::string path = dir + "zoravel_clip_" + std::to_string(values) + ".gltf";
        std::string error;
        ASSERT_TRUE(zkit::write_file(path, bytes.data(), bytes.size(), error)) << error;
        zimport::Scene scene;
        ASSERT_TRUE(zimport::read_model_scene(path, scene, error)) << error;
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
        // The hips (joint 0) turn about +y: 45 degrees half way, 90 at the end.
        const double c45 = std::sqrt(0.5);
        const float *mid = m.motion.frame(1), *end = m.motion.frame(2);
        EXPECT_NEAR(mid[0], c45, 1e-6);
        EXPECT_NEAR(mid[2], c45, 1e-6);
        EXPECT_NEAR(mid[8], -c45, 1e-6);
        EXPECT_NEAR(end[0], 0, 1e-6);
        EXPECT_NEAR(end[2], 1, 1e-6);
        EXPECT_NEAR(end[8], -1, 1e-6);
        EXPECT_FALSE(zimport::model_motion(scene, "walk", mo, m, error));
        EXPECT_NE(error.find("no clip 'walk'"), std::string::npos) << error;
    }
}
