// Small glTF characters the importer's tests build in memory: a file with
// one buffer as a data URI, a little humanoid, a skinned chain of named
// joints, a T-pose, a control rig over the bone limit, and a dense humanoid
// for the vertex limit.
#pragma once

#include <cmath>
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_io.h"
#include "motion_import.h"

namespace gltf_models {

using nlohmann::json;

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

// The scene the importer reads from `g` written to `path` (the readers take a
// file, as zrv motion does).
inline bool read_scene(Gltf g, const std::string &path, zimport::Scene &scene, std::string &error) {
    const std::vector<uint8_t> bytes = g.bytes();
    return zkit::write_file(path, bytes.data(), bytes.size(), error) && zimport::read_model_scene(path, scene, error);
}

// A little humanoid: Hips -> Spine -> (LeftHand, RightHand) with a strip of
// four vertices per joint. `unit` scales every translation (100 for a
// centimetre rig) and the inverse binds match.
inline Gltf humanoid(double unit = 1, bool strip = false) {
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

// A mesh node NAME carrying skin 0 over the joint nodes `joints` (their
// inverse bind matrices `ibm`) and mesh 0: one primitive of 16-bit joints and
// indices.
inline void skinned_mesh(Gltf &g, const std::string &name, const std::vector<int> &joints, const std::vector<float> &ibm,
                         const std::vector<float> &pos, const std::vector<uint16_t> &jnt, const std::vector<float> &wgt,
                         const std::vector<uint16_t> &idx) {
    const int mesh_node = g.node(name);
    g.doc["nodes"][mesh_node]["mesh"] = 0;
    g.doc["nodes"][mesh_node]["skin"] = 0;
    g.doc["skins"].push_back({{"joints", joints}, {"inverseBindMatrices", g.floats(ibm, "MAT4", 16)}});
    json attrs = {{"POSITION", g.floats(pos, "VEC3", 3)},
                  {"JOINTS_0", g.accessor(jnt.data(), 2 * jnt.size(), 5123, "VEC4", jnt.size() / 4)},
                  {"WEIGHTS_0", g.floats(wgt, "VEC4", 4)}};
    json prim = {{"attributes", attrs}, {"indices", g.accessor(idx.data(), 2 * idx.size(), 5123, "SCALAR", idx.size())}};
    g.doc["meshes"].push_back({{"primitives", {prim}}});
}

// A skinned chain of joints given by name, parent (index in the list, -1
// for a root) and world position, with a quad of four vertices on each joint,
// weighted 0.7 / 0.3 with the next joint of the list.
struct JointDesc {
    const char *name;
    int parent;
    double at[3];
};
inline Gltf rigged(const std::vector<JointDesc> &joints_in) {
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
    skinned_mesh(g, "Mesh", nodes, ibm, pos, jnt, wgt, idx);
    return g;
}

// A character in a T-pose: arms straight out along x.
inline Gltf t_pose() {
    return rigged({{"Hips", -1, {0, 1.0, 0}},         {"Chest", 0, {0, 1.3, 0}},
                   {"LeftArm", 1, {0.2, 1.45, 0}},    {"LeftForeArm", 2, {0.5, 1.45, 0}}, {"LeftHand", 3, {0.75, 1.45, 0}},
                   {"RightArm", 1, {-0.2, 1.45, 0}},  {"RightForeArm", 5, {-0.5, 1.45, 0}}, {"RightHand", 6, {-0.75, 1.45, 0}},
                   {"LeftUpLeg", 0, {0.1, 0.95, 0}},  {"LeftLeg", 8, {0.1, 0.5, 0}},
                   {"RightUpLeg", 0, {-0.1, 0.95, 0}}, {"RightLeg", 10, {-0.1, 0.5, 0}}});
}

// A control rig as a rigging add-on builds it: a "root" control over
// ORG- bones (the body's parts and two shoulders), a DEF- bone for each part,
// chained DEF to DEF but for the hips and upper arms, which hang from ORG
// bones (so most ORG bones hold nothing weighted), `extra` MCH- and `extra`
// unprefixed control bones per part, a head-top DEF-head_end with no weight,
// and `hair` more DEF- bones under the head. The mesh (a quad per DEF bone
// but the head top) is weighted to the DEF bones alone. 21 parts: 1 + 23 ORG
// + 22 DEF + 42 * extra + hair joints.
inline Gltf control_rig(int extra, int hair = 0) {
    struct Part {
        std::string name, parent;  // parent part ("" for none)
        double at[3];
    };
    std::vector<Part> parts = {{"hips", "", {0, 1.0, 0}},        {"spine", "hips", {0, 1.2, 0}},     {"chest", "spine", {0, 1.4, 0}},
                               {"neck", "chest", {0, 1.5, 0}},   {"head", "neck", {0, 1.6, 0}}};
    for (const std::string side : {".L", ".R"}) {
        const double x = side == ".L" ? 1 : -1;
        auto add = [&](const std::string &base, const std::string &parent, double ax, double ay, double az) {
            parts.push_back({base + side, parent == "chest" || parent == "hips" ? parent : parent + side, {x * ax, ay, az}});
        };
        add("upper_arm", "chest", 0.2, 1.45, 0), add("forearm", "upper_arm", 0.25, 1.15, 0), add("hand", "forearm", 0.28, 0.9, 0);
        add("f_middle", "hand", 0.29, 0.8, 0), add("thigh", "hips", 0.1, 0.95, 0), add("shin", "thigh", 0.1, 0.5, 0);
        add("foot", "shin", 0.1, 0.08, 0.03), add("toe", "foot", 0.1, 0.02, 0.15);
    }
    Gltf g;
    std::vector<int> joints;
    std::vector<std::array<double, 3>> world;
    std::map<std::string, int> at;  // node by name
    auto bone = [&](const std::string &name, const std::string &parent, const double *p) {
        std::vector<double> t(p, p + 3);
        const int pn = parent.empty() ? -1 : at.at(parent);
        if (pn >= 0)
            for (int c = 0; c < 3; ++c) t[c] -= world[(size_t)std::distance(joints.begin(), std::find(joints.begin(), joints.end(), pn))][c];
        at[name] = g.node(name, t, pn);
        joints.push_back(at[name]);
        world.push_back({p[0], p[1], p[2]});
    };
    const double origin[3] = {0, 0, 0};
    bone("root", "", origin);
    for (const Part &p : parts) bone("ORG-" + p.name, p.parent.empty() ? "root" : "ORG-" + p.parent, p.at);
    for (const char *side : {".L", ".R"}) {
        const double shoulder[3] = {side[1] == 'L' ? 0.1 : -0.1, 1.45, 0};
        bone(std::string("ORG-shoulder") + side, "ORG-chest", shoulder);
    }
    std::vector<int> weighted;
    for (const Part &p : parts) {
        const std::string name = p.name, parent = p.parent;
        const std::string up = name == "hips" ? "ORG-hips"
                               : name.rfind("upper_arm", 0) == 0 ? "ORG-shoulder" + name.substr(name.size() - 2)
                                                                 : "DEF-" + parent;
        bone("DEF-" + name, up, p.at);
        weighted.push_back((int)joints.size() - 1);
    }
    const double top[3] = {0, 1.8, 0};
    bone("DEF-head_end", "DEF-head", top);
    for (int h = 0; h < hair; ++h) {
        const double tip[3] = {0.001 * h, 1.7, -0.05};
        bone("DEF-hair_" + std::to_string(h), "DEF-head", tip);
        weighted.push_back((int)joints.size() - 1);
    }
    static const char *const kControls[] = {"_fk", "_ik", "_tweak", "_pivot", "_target", "_master", "_roll", "_bend"};
    for (const Part &p : parts)
        for (int k = 0; k < extra; ++k) {
            bone("MCH-" + p.name + "_" + std::to_string(k), "ORG-" + p.name, p.at);
            const std::string &name = p.name;
            const size_t dot = name.find('.');
            bone(name.substr(0, dot) + kControls[k % 8] + std::to_string(k / 8) + (dot == std::string::npos ? "" : name.substr(dot)),
                 "root", p.at);
        }
    std::vector<float> pos, ibm, wgt;
    std::vector<uint16_t> jnt, idx;
    for (size_t k = 0; k < joints.size(); ++k) {
        for (int c = 0; c < 16; ++c) ibm.push_back(c % 5 == 0 ? 1.0f : 0.0f);
        for (int c = 0; c < 3; ++c) ibm[16 * k + 12 + c] = (float)-world[k][c];
    }
    for (int k : weighted) {
        const uint16_t b = (uint16_t)(pos.size() / 3);
        for (int v = 0; v < 4; ++v) {
            pos.insert(pos.end(), {(float)(world[k][0] + (v % 2 ? 0.05 : -0.05)), (float)(world[k][1] - (v / 2 ? 0.1 : 0.0)), (float)world[k][2]});
            jnt.insert(jnt.end(), {(uint16_t)k, 0, 0, 0});
            wgt.insert(wgt.end(), {1, 0, 0, 0});
        }
        idx.insert(idx.end(), {b, (uint16_t)(b + 1), (uint16_t)(b + 2), (uint16_t)(b + 1), (uint16_t)(b + 3), (uint16_t)(b + 2)});
    }
    skinned_mesh(g, "Body", joints, ibm, pos, jnt, wgt, idx);
    return g;
}

// ------------------------------------------------------------ dense characters
// The humanoid's skeleton wearing a dense, bumpy body (an ellipsoid on a
// latitude-longitude grid, 1.8 tall, open at the crown): each vertex weighted
// 0.8 to the joint of its place (arms by x, chest by height, else hips) and 0.2
// to the hips or the spine.
inline Gltf dense_humanoid(int rings, int segments) {
    Gltf g = humanoid();
    std::vector<float> pos, wgt;
    std::vector<uint16_t> jnt;
    const double pi = 3.14159265358979323846;
    for (int r = 0; r <= rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const double th = pi * r / rings, ph = 2 * pi * s / segments;
            const double bump = 1 + 0.06 * std::sin(7 * th) * std::cos(5 * ph);
            const float x = (float)(0.6 * bump * std::sin(th) * std::cos(ph)), y = (float)(0.9 + 0.9 * bump * std::cos(th));
            pos.insert(pos.end(), {x, y, (float)(0.2 * bump * std::sin(th) * std::sin(ph))});
            const uint16_t j = x > 0.3f ? 2 : x < -0.3f ? 3 : y > 1.2f ? 1 : 0;
            jnt.insert(jnt.end(), {j, (uint16_t)(j == 0 ? 1 : 0), 0, 0});
            wgt.insert(wgt.end(), {0.8f, 0.2f, 0, 0});
        }
    std::vector<uint32_t> idx;
    for (int r = 2; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const uint32_t a = (uint32_t)(r * segments + s), b = (uint32_t)(r * segments + (s + 1) % segments);
            idx.insert(idx.end(), {a, a + (uint32_t)segments, b, b, a + (uint32_t)segments, b + (uint32_t)segments});
        }
    const size_t count = pos.size() / 3;
    json attrs = {{"POSITION", g.floats(pos, "VEC3", 3)},
                  {"JOINTS_0", g.accessor(jnt.data(), 2 * jnt.size(), 5123, "VEC4", count)},
                  {"WEIGHTS_0", g.floats(wgt, "VEC4", 4)}};
    g.doc["meshes"][0]["primitives"][0] = {{"attributes", attrs},
                                           {"indices", g.accessor(idx.data(), 4 * idx.size(), 5125, "SCALAR", idx.size())}};
    return g;
}


}  // namespace gltf_models
