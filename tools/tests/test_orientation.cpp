// The import does not depend on which way up, which way round or in which
// unit a file has its character: every test character, turned by each of the
// 24 rotations that take axes onto axes (on the scene root, and again on the
// armature node), written Z-up with the format's own axis metadata, and with
// its lengths scaled while its declared unit makes up for it, imports to the
// same rig: the same facing, height and source-joint map, bone for bone and
// vertex for vertex. --rest bind gives that same rig too where the node pose
// is the bind pose. Then: several characters in one file, the scale rules,
// the check of the built rig's orientation, and a clip turned as its model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#ifdef ZRV_TEST_ASSIMP
#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#endif

#include "file_io.h"
#include "gltf_import.h"
#include "gltf_models.h"
#include "motion_import.h"
#include "rig_view.h"
#include "zoravel.h"

namespace {

using namespace gltf_models;

// ------------------------------------------------------------ the 24 turns
using Turn = std::array<int, 9>;  // row-major, entries 0 and +-1

std::vector<Turn> all_turns() {
    std::vector<Turn> out;
    const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto &p : perms)
        for (int signs = 0; signs < 8; ++signs) {
            Turn t{};
            for (int r = 0; r < 3; ++r) t[3 * r + p[r]] = (signs >> r & 1) ? -1 : 1;
            const int det = t[0] * (t[4] * t[8] - t[5] * t[7]) - t[1] * (t[3] * t[8] - t[5] * t[6]) + t[2] * (t[3] * t[7] - t[4] * t[6]);
            if (det == 1) out.push_back(t);
        }
    return out;  // 6 permutations x 8 signs, half of them mirrors
}

// "none", "90 about +x", "120 about (+1,-1,+1)": from the trace and the
// turned axes, for the printed table.
std::string turn_name(const Turn &t) {
    const int trace = t[0] + t[4] + t[8];
    if (trace == 3) return "none";
    const int deg = trace == 1 ? 90 : trace == -1 ? 180 : 120;
    int axis[3] = {t[7] - t[5], t[2] - t[6], t[3] - t[1]};
    if (deg == 180)
        for (int c = 0; c < 3; ++c)
            if (t[c] + (c == 0) != 0 || t[3 + c] + (c == 1) != 0 || t[6 + c] + (c == 2) != 0)
                axis[0] = t[c] + (c == 0), axis[1] = t[3 + c] + (c == 1), axis[2] = t[6 + c] + (c == 2);
    std::string s = std::to_string(deg) + " about ";
    int nonzero = 0;
    for (int a : axis) nonzero += a != 0;
    for (int k = 0; k < 3; ++k) {
        if (nonzero == 1 && axis[k]) s += std::string(axis[k] > 0 ? "+" : "-") + "xyz"[k];
        if (nonzero > 1) s += std::string(k ? "," : "(") + (axis[k] > 0 ? "+1" : axis[k] < 0 ? "-1" : "0") + (k == 2 ? ")" : "");
    }
    return s;
}

// The quaternion (x, y, z, w) of a rotation matrix.
std::vector<double> quaternion(const Turn &t) {
    const double m[3][3] = {{(double)t[0], (double)t[1], (double)t[2]}, {(double)t[3], (double)t[4], (double)t[5]}, {(double)t[6], (double)t[7], (double)t[8]}};
    const double tr = m[0][0] + m[1][1] + m[2][2];
    double q[4];
    if (tr > 0) {
        const double s = 2 * std::sqrt(tr + 1);
        q[3] = s / 4, q[0] = (m[2][1] - m[1][2]) / s, q[1] = (m[0][2] - m[2][0]) / s, q[2] = (m[1][0] - m[0][1]) / s;
    } else {
        int i = 0;
        if (m[1][1] > m[i][i]) i = 1;
        if (m[2][2] > m[i][i]) i = 2;
        const int j = (i + 1) % 3, k = (i + 2) % 3;
        const double s = 2 * std::sqrt(1 + m[i][i] - m[j][j] - m[k][k]);
        q[i] = s / 4, q[3] = (m[k][j] - m[j][k]) / s, q[j] = (m[j][i] + m[i][j]) / s, q[k] = (m[k][i] + m[i][k]) / s;
    }
    return {q[0], q[1], q[2], q[3]};
}

// A quarter turn about +x: the file's up goes from +y to +z (a Z-up file).
const Turn kZUp = {1, 0, 0, 0, 0, -1, 0, 1, 0};

// ------------------------------------------------------------ glTF variants
// quaternion product a * b, both (x, y, z, w)
std::vector<double> qmul(const std::vector<double> &a, const std::vector<double> &b) {
    return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
            a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

// A new root node above the scene's roots, turned by `t` (and scaled by `s`).
Gltf turned_at_root(Gltf g, const Turn &t, double s = 1) {
    json roots = g.doc["scenes"][0]["nodes"];
    json n = {{"name", "Turned"}, {"rotation", quaternion(t)}, {"scale", {s, s, s}}, {"children", roots}};
    g.doc["nodes"].push_back(n);
    g.doc["scenes"][0]["nodes"] = json::array({g.doc["nodes"].size() - 1});
    return g;
}

// Node `i` turned by `t` on top of its own transform.
Gltf turned_at(Gltf g, int i, const Turn &t) {
    json &n = g.doc["nodes"][i];
    std::vector<double> tr = n.contains("translation") ? n["translation"].get<std::vector<double>>() : std::vector<double>{0, 0, 0};
    std::vector<double> q = n.contains("rotation") ? n["rotation"].get<std::vector<double>>() : std::vector<double>{0, 0, 0, 1};
    std::vector<double> moved(3, 0.0);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) moved[r] += t[3 * r + c] * tr[c];
    n["translation"] = moved;
    n["rotation"] = qmul(quaternion(t), q);
    return g;
}

// Every length of the file times `k` (vertices, node offsets, inverse binds'
// offsets) under a new root scaled by 1 / k: the same character in a unit k
// times smaller.
Gltf scaled(Gltf g, double k) {
    auto each_float = [&](int accessor, const std::function<void(size_t, int, float &)> &f) {
        const json &a = g.doc["accessors"][accessor];
        const json &v = g.doc["bufferViews"][a["bufferView"].get<int>()];
        const int comps = a["type"] == "VEC3" ? 3 : 16;
        const size_t stride = v.contains("byteStride") ? v["byteStride"].get<size_t>() : 4 * comps;
        const size_t at = v.value("byteOffset", 0) + a.value("byteOffset", 0);
        for (size_t i = 0; i < a["count"].get<size_t>(); ++i)
            for (int c = 0; c < comps; ++c) {
                float x;
                std::memcpy(&x, &g.bin[at + i * stride + 4 * c], 4);
                f(i, c, x);
                std::memcpy(&g.bin[at + i * stride + 4 * c], &x, 4);
            }
    };
    std::vector<char> done(g.doc["accessors"].size(), 0);
    for (json &m : g.doc["meshes"])
        for (json &p : m["primitives"]) {
            const int a = p["attributes"]["POSITION"];
            if (done[a]++) continue;
            each_float(a, [&](size_t, int, float &x) { x = (float)(x * k); });
            g.doc["accessors"][a].erase("min"), g.doc["accessors"][a].erase("max");
        }
    for (json &s : g.doc["skins"])
        if (s.contains("inverseBindMatrices") && !done[s["inverseBindMatrices"].get<int>()]++)
            each_float(s["inverseBindMatrices"], [&](size_t, int c, float &x) { x = c >= 12 && c < 15 ? (float)(x * k) : x; });
    for (json &n : g.doc["nodes"])
        if (n.contains("translation"))
            for (json &x : n["translation"]) x = x.get<double>() * k;
    return turned_at_root(g, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1 / k);
}

// A binary glTF file as a Gltf (its one buffer kept).
Gltf from_glb(const std::vector<uint8_t> &b) {
    Gltf g;
    uint32_t json_len, bin_len;
    std::memcpy(&json_len, &b[12], 4);
    g.doc = json::parse(b.begin() + 20, b.begin() + 20 + json_len);
    std::memcpy(&bin_len, &b[20 + json_len], 4);
    g.bin.assign(b.begin() + 28 + json_len, b.begin() + 28 + json_len + bin_len);
    return g;
}

// ------------------------------------------------------------ test characters
// A humanoid with a face and toes, its joints named as Mixamo names them,
// under an "Armature" node, `size` metres tall at `unit` file units per
// metre, its left on +x facing +z. A box of eight vertices on each joint,
// weighted 0.8 / 0.2 with its parent; the feet reach forward to the toes and
// the head forward to the nose (what the rig check looks for). `prefix` names
// its joints apart from another character's in the same file.
struct Humanoid {
    int armature = -1, mesh_node = -1, skin = -1;
    std::map<std::string, int> joint;  // name -> node
};
Humanoid add_humanoid(Gltf &g, const std::string &prefix = "", double size = 1.75, double unit = 1, double x = 0, int boxes = 1) {
    const double h = size / 1.75 * unit;
    struct J {
        const char *name;
        const char *parent;
        double at[3];
    };
    const J js[] = {{"Hips", "", {0, 1.0, 0}},
                    {"Spine", "Hips", {0, 1.15, 0}},
                    {"Spine2", "Spine", {0, 1.35, 0}},
                    {"Neck", "Spine2", {0, 1.5, 0}},
                    {"Head", "Neck", {0, 1.6, -0.02}},
                    {"Nose", "Head", {0, 1.62, 0.12}},
                    {"LeftShoulder", "Spine2", {0.05, 1.45, 0}},
                    {"LeftArm", "LeftShoulder", {0.18, 1.42, 0}},
                    {"LeftForeArm", "LeftArm", {0.22, 1.15, 0}},
                    {"LeftHand", "LeftForeArm", {0.24, 0.9, 0.02}},
                    {"RightShoulder", "Spine2", {-0.05, 1.45, 0}},
                    {"RightArm", "RightShoulder", {-0.18, 1.42, 0}},
                    {"RightForeArm", "RightArm", {-0.22, 1.15, 0}},
                    {"RightHand", "RightForeArm", {-0.24, 0.9, 0.02}},
                    {"LeftUpLeg", "Hips", {0.1, 0.95, 0}},
                    {"LeftLeg", "LeftUpLeg", {0.1, 0.5, 0}},
                    {"LeftFoot", "LeftLeg", {0.1, 0.08, -0.02}},
                    {"LeftToeBase", "LeftFoot", {0.1, 0.03, 0.12}},
                    {"RightUpLeg", "Hips", {-0.1, 0.95, 0}},
                    {"RightLeg", "RightUpLeg", {-0.1, 0.5, 0}},
                    {"RightFoot", "RightLeg", {-0.1, 0.08, -0.02}},
                    {"RightToeBase", "RightFoot", {-0.1, 0.03, 0.12}}};
    Humanoid out;
    out.armature = g.node(prefix + "Armature", {x, 0, 0});
    std::vector<int> nodes;
    std::vector<float> pos, ibm, wgt;
    std::vector<uint16_t> jnt, idx;
    const size_t n = sizeof js / sizeof js[0];
    for (size_t k = 0; k < n; ++k) {
        const J &j = js[k];
        const int parent = *j.parent ? out.joint[prefix + j.parent] : out.armature;
        const double *pa = *j.parent ? js[std::find_if(js, js + n, [&](const J &o) { return std::strcmp(o.name, j.parent) == 0; }) - js].at : nullptr;
        std::vector<double> t(3);
        for (int c = 0; c < 3; ++c) t[c] = (j.at[c] - (pa ? pa[c] : 0)) * h;
        out.joint[prefix + j.name] = g.node(prefix + j.name, t, parent);
        nodes.push_back(out.joint[prefix + j.name]);
        for (int c = 0; c < 16; ++c) ibm.push_back(c % 5 == 0 ? 1.0f : 0.0f);
        for (int c = 0; c < 3; ++c) ibm[16 * k + 12 + c] = (float)(-(j.at[c] * h + (c == 0 ? x : 0)));
        const int pk = *j.parent ? (int)(std::find(nodes.begin(), nodes.end(), parent) - nodes.begin()) : (int)k;
        for (int b = 0; b < boxes; ++b) {
            const uint16_t first = (uint16_t)(pos.size() / 3);
            const double r = 0.03 * (1 + 0.2 * b);
            for (int v = 0; v < 8; ++v) {
                for (int c = 0; c < 3; ++c) pos.push_back((float)((j.at[c] + (v >> c & 1 ? r : -r)) * h + (c == 0 ? x : 0)));
                jnt.insert(jnt.end(), {(uint16_t)k, (uint16_t)pk, 0, 0});
                wgt.insert(wgt.end(), {0.8f, 0.2f, 0, 0});
            }
            const int faces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
            for (const auto &f : faces)
                idx.insert(idx.end(), {(uint16_t)(first + f[0]), (uint16_t)(first + f[1]), (uint16_t)(first + f[2]), (uint16_t)(first + f[0]),
                                       (uint16_t)(first + f[2]), (uint16_t)(first + f[3])});
        }
    }
    out.mesh_node = g.node(prefix + "Body");
    out.skin = (int)g.doc["skins"].size();
    g.doc["nodes"][out.mesh_node]["mesh"] = g.doc["meshes"].size();
    g.doc["nodes"][out.mesh_node]["skin"] = out.skin;
    g.doc["skins"].push_back({{"name", prefix + "Skin"}, {"joints", nodes}, {"inverseBindMatrices", g.floats(ibm, "MAT4", 16)}});
    json attrs = {{"POSITION", g.floats(pos, "VEC3", 3)},
                  {"JOINTS_0", g.accessor(jnt.data(), 2 * jnt.size(), 5123, "VEC4", jnt.size() / 4)},
                  {"WEIGHTS_0", g.floats(wgt, "VEC4", 4)}};
    json prim = {{"attributes", attrs}, {"indices", g.accessor(idx.data(), 2 * idx.size(), 5123, "SCALAR", idx.size())}};
    g.doc["meshes"].push_back({{"name", prefix + "Body"}, {"primitives", {prim}}});
    return out;
}

Gltf full_humanoid(double size = 1.75, double unit = 1) {
    Gltf g;
    add_humanoid(g, "", size, unit);
    return g;
}

// ------------------------------------------------------------ imports compared
// What "the same rig" means here: the height, each source joint's bone (by
// name) and where it rests, and every vertex where it rests.
struct RigFacts {
    bool ok = false;
    std::string error;
    zimport::Result r;
    std::map<int, std::pair<std::string, std::array<double, 3>>> joints;
    std::vector<std::array<float, 3>> vertices;
};

RigFacts facts(bool ok, const std::string &error, const zimport::Result &r) {
    RigFacts f;
    f.ok = ok, f.error = error, f.r = r;
    if (!ok) return f;
    const zview::RigView rig = zview::read_rig(r.blob.data());
    for (uint32_t b = 0; b < rig.bone_count; ++b) {
        if (rig.source_joint[b] < 0) continue;
        BoneRecord rec;
        std::memcpy(&rec, r.blob.data() + rig.bones_offset + sizeof rec * b, sizeof rec);
        f.joints[rig.source_joint[b]] = {rig.bone_names[b], {rec.rest_world[3], rec.rest_world[7], rec.rest_world[11]}};
    }
    for (uint32_t v = 0; v < rig.vertex_count; ++v) {
        VertexRecord rec;
        std::memcpy(&rec, r.blob.data() + rig.vertices_offset + sizeof rec * v, sizeof rec);
        f.vertices.push_back({rec.position[0], rec.position[1], rec.position[2]});
    }
    return f;
}

RigFacts import_bytes(const std::vector<uint8_t> &bytes, const zimport::Options &o, const std::string &name = "variant") {
    zimport::Result r;
    std::string error;
    const bool ok = zimport::import_memory(bytes, name, o, r, error);
    return facts(ok, error, r);
}

// "" when the two are the same rig; else what differs.
std::string differs(const RigFacts &a, const RigFacts &b) {
    if (!a.ok || !b.ok) return "import failed: " + a.error + b.error;
    const double tol = 1e-3 * a.r.height;
    char line[200];
    if (std::fabs(a.r.height - b.r.height) > tol) {
        std::snprintf(line, sizeof line, "height %.6g, not %.6g", b.r.height, a.r.height);
        return line;
    }
    for (const auto &j : a.joints) {
        auto it = b.joints.find(j.first);
        if (it == b.joints.end() || it->second.first != j.second.first)
            return "joint " + std::to_string(j.first) + " drives " + (it == b.joints.end() ? "no bone" : it->second.first) + ", not " + j.second.first;
        for (int c = 0; c < 3; ++c)
            if (std::fabs(it->second.second[c] - j.second.second[c]) > tol) {
                std::snprintf(line, sizeof line, "joint %d rests at (%.4g %.4g %.4g), not (%.4g %.4g %.4g)", j.first, it->second.second[0],
                              it->second.second[1], it->second.second[2], j.second.second[0], j.second.second[1], j.second.second[2]);
                return line;
            }
    }
    if (a.joints.size() != b.joints.size()) return "another number of driven joints";
    if (a.vertices.size() != b.vertices.size()) return std::to_string(b.vertices.size()) + " vertices, not " + std::to_string(a.vertices.size());
    for (size_t v = 0; v < a.vertices.size(); ++v)
        for (int c = 0; c < 3; ++c)
            if (std::fabs(a.vertices[v][c] - b.vertices[v][c]) > tol) return "vertex " + std::to_string(v) + " rests elsewhere";
    return "";
}

std::string warnings_of(const RigFacts &f) {
    std::string s;
    for (const std::string &w : f.r.warnings) s += "\n  warning: " + w;
    return s;
}

// One row of the printed table: a mark per variant ('=' the same rig).
struct Row {
    std::string model, place;
    std::string marks;
};

std::vector<uint8_t> read_bytes(const std::string &path) {
    std::vector<unsigned char> b;
    std::string error;
    EXPECT_TRUE(zkit::read_file(path, 1 << 26, b, error)) << error;
    return b;
}

std::string read_text(const std::string &path) {
    const std::vector<uint8_t> b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

struct Model {
    std::string name;
    Gltf gltf;
    int armature;  // the node above the skeleton's top joint
    zimport::Options options;
};

std::vector<Model> small_models() {
    std::vector<Model> m;
    m.push_back({"humanoid (hips, spine, hands)", humanoid(), 0, {}});
    m.push_back({"humanoid with face and toes", full_humanoid(), 0, {}});
    Model mt{"minetest player", from_glb(read_bytes(ZRV_TEST_DATA "/minetest/character.glb")), 0, {}};
    mt.options.map_json = read_text(ZRV_TEST_DATA "/minetest/character_map.json");
    m.push_back(mt);
    return m;
}

// Every small model turned 24 ways at the root and at the armature, each
// imported by the node pose and by the bind pose, and scaled by 0.01 and 100
// under a root that scales back: all the same rig as the file as it is.
TEST(ImportOrientation, EveryTurnAndUnitOfTheSmallModelsGivesTheSameRig) {
    const std::vector<Turn> turns = all_turns();
    ASSERT_EQ(turns.size(), 24u);
    std::vector<Row> rows;
    for (const Model &m : small_models()) {
        const RigFacts base = import_bytes(Gltf(m.gltf).bytes(), m.options, m.name);
        ASSERT_TRUE(base.ok) << m.name << ": " << base.error;
        // The little humanoid is floating hands: it says it lacks arms and legs, and nothing else.
        auto others = [](const zimport::Result &r) {
            size_t n = 0;
            for (const std::string &w : r.warnings) n += w.rfind("the character has no arms and legs", 0) != 0;
            return n;
        };
        EXPECT_EQ(others(base.r), 0u) << m.name << warnings_of(base);
        zimport::Options bind = m.options;
        bind.rest_bind = true;
        for (int place = 0; place < 2; ++place) {
            Row row{m.name, place ? "armature" : "scene root", ""};
            for (size_t k = 0; k < turns.size(); ++k) {
                const Gltf g = place ? turned_at(m.gltf, m.armature, turns[k]) : turned_at_root(m.gltf, turns[k]);
                const std::vector<uint8_t> bytes = Gltf(g).bytes();
                const RigFacts by_node = import_bytes(bytes, m.options), by_bind = import_bytes(bytes, bind);
                const std::string d = differs(base, by_node), e = differs(base, by_bind);
                EXPECT_EQ(d, "") << m.name << ", " << row.place << " turned " << turn_name(turns[k]) << warnings_of(by_node);
                EXPECT_EQ(e, "") << m.name << ", " << row.place << " turned " << turn_name(turns[k]) << ", --rest bind" << warnings_of(by_bind);
                EXPECT_EQ(others(by_node.r), 0u) << m.name << warnings_of(by_node);
                EXPECT_EQ(by_node.r.warnings.size(), base.r.warnings.size()) << m.name << warnings_of(by_node);
                // The import undid the turn: its own turn after ours is the one the file as it is gets.
                for (int i = 0; i < 3; ++i)
                    for (int c = 0; c < 3; ++c) {
                        double v = 0;
                        for (int x = 0; x < 3; ++x) v += by_node.r.turn[i][x] * turns[k][3 * x + c];
                        EXPECT_EQ(v, base.r.turn[i][c]) << m.name << ", " << row.place << " turned " << turn_name(turns[k]);
                    }
                row.marks += d.empty() && e.empty() ? " =" : " X";
            }
            rows.push_back(row);
        }
        Row units{m.name, "units", ""};
        for (double k : {0.01, 100.0}) {
            const RigFacts f = import_bytes(Gltf(scaled(m.gltf, k)).bytes(), m.options);
            const std::string d = differs(base, f);
            EXPECT_EQ(d, "") << m.name << " at " << k << " times its lengths";
            units.marks += d.empty() ? " =" : " X";
        }
        rows.push_back(units);
    }
    std::printf("rotations (columns):");
    for (size_t k = 0; k < turns.size(); ++k) std::printf("%s %zu: %s", k % 6 ? "," : "\n ", k, turn_name(turns[k]).c_str());
    std::printf("\n'=' the same rig as the file as it is (node pose and --rest bind); units: lengths x0.01 and x100\n");
    for (const Row &r : rows) std::printf("%-30s %-10s%s\n", r.model.c_str(), r.place.c_str(), r.marks.c_str());
}

// The dense model, Z-up and at a hundredth of its lengths.
TEST(ImportOrientation, TheDenseModelZUpAndScaledGivesTheSameRig) {
    const Gltf g = dense_humanoid(60, 64);
    const RigFacts base = import_bytes(Gltf(g).bytes(), {});
    ASSERT_TRUE(base.ok) << base.error;
    EXPECT_EQ(differs(base, import_bytes(Gltf(turned_at_root(g, kZUp)).bytes(), {})), "") << "Z-up";
    EXPECT_EQ(differs(base, import_bytes(Gltf(scaled(g, 0.01)).bytes(), {})), "") << "x0.01";
    std::printf("dense humanoid (3904 vertices)  Z-up =, x0.01 =\n");
}

// ------------------------------------------------------------ assimp formats
#ifdef ZRV_TEST_ASSIMP
// A file assimp reads, as a scene we may change and write again: turned,
// scaled (every length), without its clips (assimp's COLLADA writer cannot
// write the dancer's so that its reader reads them back).
struct AssimpScene {
    Assimp::Importer importer;
    aiScene *scene = nullptr;
    explicit AssimpScene(const std::string &path) {
        importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, false);
        importer.ReadFile(path, aiProcess_Triangulate);
        scene = importer.GetOrphanedScene();
        if (!scene) return;
        for (unsigned a = 0; a < scene->mNumAnimations; ++a) delete scene->mAnimations[a];
        delete[] scene->mAnimations;
        scene->mAnimations = nullptr, scene->mNumAnimations = 0;
    }
    ~AssimpScene() { delete scene; }
    void turn(const Turn &t) {
        aiMatrix4x4 m;
        m.a1 = t[0], m.a2 = t[1], m.a3 = t[2], m.b1 = t[3], m.b2 = t[4], m.b3 = t[5], m.c1 = t[6], m.c2 = t[7], m.c3 = t[8];
        scene->mRootNode->mTransformation = m * scene->mRootNode->mTransformation;
    }
    void scale(double k) {
        std::function<void(aiNode *)> walk = [&](aiNode *n) {
            n->mTransformation.a4 *= k, n->mTransformation.b4 *= k, n->mTransformation.c4 *= k;
            for (unsigned c = 0; c < n->mNumChildren; ++c) walk(n->mChildren[c]);
        };
        walk(scene->mRootNode);
        for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
            aiMesh *m = scene->mMeshes[i];
            for (unsigned v = 0; v < m->mNumVertices; ++v) m->mVertices[v] *= (ai_real)k;
            for (unsigned b = 0; b < m->mNumBones; ++b) {
                aiMatrix4x4 &o = m->mBones[b]->mOffsetMatrix;
                o.a4 *= k, o.b4 *= k, o.c4 *= k;
            }
        }
    }
    std::string write(const char *format) {
        Assimp::Exporter ex;
        const aiExportDataBlob *blob = ex.ExportToBlob(scene, format);
        EXPECT_TRUE(blob) << ex.GetErrorString();
        return blob ? std::string(static_cast<const char *>(blob->data), blob->size) : std::string();
    }
};

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

RigFacts import_text(const std::string &text, const zimport::Options &o) {
    return import_bytes(std::vector<uint8_t>(text.begin(), text.end()), o);
}

// A DirectX file's top frames turned or scaled: the text's first matrix
// of each frame at the top level (row vectors: the new matrix is M T^T).
std::string x_file_root(std::string text, const double m[3][3]) {
    size_t at = 0;
    int depth = 0, frames = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        if (text[i] == '}') --depth;
        if (depth != 0 || (i > 0 && text[i - 1] != '\n') || text.compare(i, 6, "Frame ") != 0) continue;  // not "template Frame"
        at = text.find("FrameTransformMatrix", i);
        const size_t open = text.find('{', at), close = text.find(";;", open);
        std::vector<double> v;
        const char *p = text.c_str() + open + 1;
        for (int k = 0; k < 16; ++k) {
            char *end;
            v.push_back(std::strtod(p, &end));
            p = end + 1;
        }
        std::string out;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                double x = c == 3 ? v[4 * r + 3] : 0;
                if (c < 3)
                    for (int k = 0; k < 3; ++k) x += v[4 * r + k] * m[c][k];
                char b[40];
                std::snprintf(b, sizeof b, "%s%.9f", r + c ? "," : "", x);  // no exponents: the reader takes none
                out += b;
            }
        text.replace(open + 1, close - open - 1, out);
        ++frames;
    }
    EXPECT_GT(frames, 0);
    return text;
}

// The assimp formats, each with one Z-up variant (the format's axis
// metadata where it has it) and scaled variants (the format's unit where it
// has it), against the same file as written plainly.
TEST(ImportOrientation, AssimpFormatsZUpAndScaledGiveTheSameRig) {
    const std::string dancer = "/usr/share/assimp/models/X/BCN_Epileptic.X", chain = "/usr/share/assimp/models/FBX/huesitos.fbx";
    zimport::Options chain_map;
    chain_map.map_json = R"({"joints":{"0":"Bone","1":"Bone.001","2":"Bone.002","3":"Bone.004","4":"Bone.005","5":"Bone.006",
                 "7":"Bone.003","8":"Bone.007","10":"Bone.008"}})";
    std::vector<Row> rows;
    // DirectX: no axis or unit in the format: the top frames turned or scaled.
    {
        const std::string text = read_text(dancer);
        const RigFacts base = import_text(text, {});
        ASSERT_TRUE(base.ok) << base.error;
        const double zup[3][3] = {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, small[3][3] = {{0.01, 0, 0}, {0, 0.01, 0}, {0, 0, 0.01}};
        zimport::Options bind;
        bind.rest_bind = true;
        const std::string d = differs(base, import_text(x_file_root(text, zup), {})), e = differs(base, import_text(x_file_root(text, small), {}));
        const std::string b = differs(base, import_text(text, bind));
        EXPECT_EQ(d, "") << "DirectX Z-up";
        EXPECT_EQ(e, "") << "DirectX x0.01";
        EXPECT_EQ(b, "") << "DirectX --rest bind";
        rows.push_back({"DirectX dancer", "Z-up, x0.01, --rest bind", std::string(d.empty() ? " =" : " X") + (e.empty() ? " =" : " X") + (b.empty() ? " =" : " X")});
    }
    // COLLADA: the dancer written by assimp, Z-up by <up_axis>, its unit by <unit>.
    {
        AssimpScene plain(dancer), zup(dancer), big(dancer), small(dancer);
        ASSERT_TRUE(plain.scene && zup.scene && big.scene && small.scene);
        zup.turn(kZUp);
        big.scale(100), small.scale(0.01);
        const RigFacts base = import_text(plain.write("collada"), {});
        ASSERT_TRUE(base.ok) << base.error;
        const RigFacts z = import_text(replaced(zup.write("collada"), "<up_axis>Y_UP</up_axis>", "<up_axis>Z_UP</up_axis>"), {});
        const RigFacts b = import_text(replaced(big.write("collada"), "meter=\"1\"", "meter=\"0.01\""), {});
        const RigFacts s = import_text(replaced(small.write("collada"), "meter=\"1\"", "meter=\"100\""), {});
        std::string marks;
        for (const RigFacts *f : {&z, &b, &s}) {
            const std::string d = differs(base, *f);
            EXPECT_EQ(d, "") << "COLLADA variant " << marks.size() / 2;
            marks += d.empty() ? " =" : " X";
        }
        // The unit chose the scale, not the height guess.
        bool by_unit = false;
        for (const std::string &l : b.r.report) by_unit |= l.find("(the file's unit: COLLADA <unit> 0.01 m") != std::string::npos;
        EXPECT_TRUE(by_unit);
        rows.push_back({"DirectX dancer as COLLADA", "Z-up, x100 at 0.01 m, x0.01 at 100 m", marks});
    }
    // FBX: the chain written by assimp as ASCII FBX, Z-up by UpAxis, its unit by UnitScaleFactor.
    {
        AssimpScene plain(chain), zup(chain), small(chain), big(chain);
        ASSERT_TRUE(plain.scene && zup.scene && small.scene && big.scene);
        zup.turn(kZUp);
        small.scale(0.01), big.scale(100);
        const RigFacts base = import_text(plain.write("fbxa"), chain_map);
        ASSERT_TRUE(base.ok) << base.error;
        const RigFacts z = import_text(replaced(zup.write("fbxa"), "\"UpAxis\", \"int\", \"Integer\", \"\", 1", "\"UpAxis\", \"int\", \"Integer\", \"\", 2"), chain_map);
        const RigFacts s = import_text(replaced(small.write("fbxa"), "\"UnitScaleFactor\", \"double\", \"Number\", \"\", 1", "\"UnitScaleFactor\", \"double\", \"Number\", \"\", 100"), chain_map);
        const RigFacts b = import_text(replaced(big.write("fbxa"), "\"UnitScaleFactor\", \"double\", \"Number\", \"\", 1", "\"UnitScaleFactor\", \"double\", \"Number\", \"\", 0.01"), chain_map);
        zimport::Options bind = chain_map;
        bind.rest_bind = true;
        const RigFacts r = import_text(plain.write("fbxa"), bind);
        std::string marks;
        for (const RigFacts *f : {&z, &s, &b, &r}) {
            const std::string d = differs(base, *f);
            EXPECT_EQ(d, "") << "FBX variant " << marks.size() / 2;
            marks += d.empty() ? " =" : " X";
        }
        rows.push_back({"FBX chain as ASCII FBX", "Z-up, x0.01 at 100 cm, x100 at 0.01 cm, --rest bind", marks});
    }
    for (const Row &r : rows) std::printf("%-26s %-52s%s\n", r.model.c_str(), r.place.c_str(), r.marks.c_str());
}
#endif

// ------------------------------------------------------------ --rest bind
// A skeleton written Z-up in centimetres (its armature turned and scaled by
// 0.01), the body bound in the armature's space, and sleeves bound in the
// scene's space, in metres, to twist joints only they use: the bind pose is
// one character in one space, the same as the node pose gives (taken each
// skin's inverse binds as they are, the sleeves' bones would lie a hundred
// times off and the body would lie down).
TEST(ImportOrientation, RestBindPutsEverySkinInItsOwnBindSpace) {
    Gltf g = full_humanoid(1.75, 100);  // centimetres
    const int arm = 0;
    g.doc["nodes"][arm]["scale"] = {0.01, 0.01, 0.01};
    g.doc["nodes"][arm]["rotation"] = quaternion({1, 0, 0, 0, 0, 1, 0, -1, 0});  // y up -> z up
    std::vector<float> pos, ibm, wgt;
    std::vector<uint16_t> jnt, idx;
    std::vector<int> joints;
    for (const char *forearm : {"LeftForeArm", "RightForeArm"}) {
        int node = -1;
        for (int i = 0; i < (int)g.doc["nodes"].size(); ++i)
            if (g.doc["nodes"][i]["name"] == forearm) node = i;
        ASSERT_GE(node, 0);
        // The forearm's place in the armature: its translations up the chain.
        std::vector<double> cm = {0, -10, 0};  // the twist joint, 10 cm down the forearm
        for (int n = node; n != arm;) {
            for (int c = 0; c < 3; ++c) cm[c] += g.doc["nodes"][n]["translation"][c].get<double>();
            int parent = -1;
            for (int p = 0; p < (int)g.doc["nodes"].size(); ++p)
                for (const json &ch : g.doc["nodes"][p].value("children", json::array())) parent = ch == n ? p : parent;
            n = parent;
        }
        joints.push_back(g.node(std::string(forearm) + "Twist", {0, -10, 0}, node));
        const double w[3] = {0.01 * cm[0], 0.01 * cm[2], -0.01 * cm[1]};  // in the scene: turned and in metres
        const uint16_t k = (uint16_t)(joints.size() - 1);
        // The inverse of the joint's transform in the scene, 0.01 R with R
        // the armature's turn (rows x, z, -y): 100 R^T, column by column.
        const double Rt[3][3] = {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}};
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) {
                double x = r == 3 ? (c == 3) : 0;
                if (r < 3 && c < 3) x = 100 * Rt[r][c];
                if (r < 3 && c == 3)
                    for (int m = 0; m < 3; ++m) x -= 100 * Rt[r][m] * w[m];
                ibm.push_back((float)x);
            }
        for (int v = 0; v < 3; ++v) {
            pos.insert(pos.end(), {(float)(w[0] + (v == 1 ? 0.05 : 0)), (float)(w[1] + (v == 2 ? 0.05 : 0)), (float)(w[2] + 0.04)});
            jnt.insert(jnt.end(), {k, 0, 0, 0});
            wgt.insert(wgt.end(), {1, 0, 0, 0});
            idx.push_back((uint16_t)(3 * k + v));
        }
    }
    g.doc["skins"].push_back({{"joints", joints}, {"inverseBindMatrices", g.floats(ibm, "MAT4", 16)}});
    json prim = {{"attributes", {{"POSITION", g.floats(pos, "VEC3", 3)},
                                 {"JOINTS_0", g.accessor(jnt.data(), 2 * jnt.size(), 5123, "VEC4", jnt.size() / 4)},
                                 {"WEIGHTS_0", g.floats(wgt, "VEC4", 4)}}},
                 {"indices", g.accessor(idx.data(), 2 * idx.size(), 5123, "SCALAR", idx.size())}};
    g.doc["meshes"].push_back({{"name", "Sleeves"}, {"primitives", {prim}}});
    const int sleeves = g.node("Sleeves");
    g.doc["nodes"][sleeves]["mesh"] = 1;
    g.doc["nodes"][sleeves]["skin"] = 1;
    zimport::Options bind;
    bind.rest_bind = true;
    const std::vector<uint8_t> bytes = g.bytes();
    const RigFacts node_pose = import_bytes(bytes, {}), bound = import_bytes(bytes, bind);
    ASSERT_TRUE(node_pose.ok) << node_pose.error;
    EXPECT_EQ(node_pose.r.vertices, 182u);  // the body's 176 and the sleeves' 6
    EXPECT_EQ(differs(node_pose, bound), "");
    EXPECT_NEAR(node_pose.r.height, 1.65, 1e-3);  // standing, in metres: the nose's box to the feet's
    EXPECT_TRUE(node_pose.r.warnings.empty()) << warnings_of(node_pose);
    EXPECT_TRUE(bound.r.warnings.empty()) << warnings_of(bound);
}

// ------------------------------------------------------------ several characters
// Two characters under two armatures, one with more vertices, and a prop on
// the smaller one's hand: the larger is imported with a warning naming both;
// --skin takes the other by number or name, prop and all; an unknown one is
// an error naming what there is.
TEST(ImportOrientation, SeveralCharactersAreListedAndOneIsChosen) {
    Gltf g;
    add_humanoid(g, "A:", 1.75, 1, -1.0, 1);
    const Humanoid b = add_humanoid(g, "B:", 1.6, 1, 1.0, 2);
    std::vector<float> pos = {0, 0, 0, 0.05f, 0, 0, 0, 0.05f, 0};
    std::vector<uint16_t> idx = {0, 1, 2};
    json prim = {{"attributes", {{"POSITION", g.floats(pos, "VEC3", 3)}}}, {"indices", g.accessor(idx.data(), 6, 5123, "SCALAR", 3)}};
    g.doc["meshes"].push_back({{"name", "Cup"}, {"primitives", {prim}}});
    const int cup = g.node("Cup", {0, -0.05, 0.05}, b.joint.at("B:LeftHand"));
    g.doc["nodes"][cup]["mesh"] = g.doc["meshes"].size() - 1;
    const std::vector<uint8_t> bytes = g.bytes();
    const struct {
        const char *skin, *says;
        uint32_t vertices;  // 0: fails
        double height;
    } cases[] = {
        {"", "2 characters in the file: 0 'A:Hips' (skin 0 'A:Skin', 22 joints, 176 vertices); 1 'B:Hips' (skin 1 'B:Skin', 22 joints, 352 vertices); imported 1, the largest", 355, 1.6 / 1.75 * 1.662},
        {"0", "character 0 'A:Hips'", 176, 1.65},
        {"A:Skin", "character 0 'A:Hips'", 176, 1.65},
        {"B:Hips", "character 1 'B:Hips'", 355, 1.6 / 1.75 * 1.662},  // its second boxes reach 6 mm further
        {"C", "--skin C: no such character; the file holds 2: 0 'A:Hips'", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.skin);
        zimport::Options o;
        o.skin = c.skin;
        const RigFacts f = import_bytes(bytes, o, "two.gltf");
        ASSERT_EQ(f.ok, c.vertices > 0) << f.error;
        if (!f.ok) {
            EXPECT_NE(f.error.find(c.says), std::string::npos) << f.error;
            continue;
        }
        std::string all = warnings_of(f);
        for (const std::string &l : f.r.report) all += "\n" + l;
        EXPECT_NE(all.find(c.says), std::string::npos) << all;
        EXPECT_EQ(f.r.bones, 22u);  // one skeleton
        EXPECT_EQ(f.r.vertices, c.vertices);
        EXPECT_NEAR(f.r.height, c.height, 1e-6);
    }
}

// ------------------------------------------------------------ scale
// Which rule chose the scale: the file's unit when it gives a plausible
// size, the height guess otherwise, or --height; a humanoid outside
// 1.2-2.2 m is a warning that names --height.
TEST(ImportOrientation, TheScaleRuleIsNamedAndAnOddHumanoidWarned) {
    const struct {
        double size, unit;  // metres tall, file units per metre
        double height_option;
        const char *rule;
        double height;
        bool warned;
    } cases[] = {
        {1.75, 1, 0, "(the file's unit: glTF is in metres)", 1.75, false},
        {0.6, 1, 0, "(the file's unit: glTF is in metres)", 0.6, true},
        {1.75, 10, 0, "(automatic, a power of ten for a 0.3-3 m character; the file's unit (glTF is in metres) would make it", 1.75, false},
        {1.75, 10, 1.8, "(--height 1.8 m)", 1.8, false},
        {8, 1, 0, "(automatic, a power of ten", 0.8, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        zimport::Options o;
        o.height = c.height_option;
        // The model is its lowest vertex to its highest: 1.65 of every 1.75 (from the nose's box to the feet's).
        const RigFacts f = import_bytes(full_humanoid(c.size, c.unit).bytes(), o);
        ASSERT_TRUE(f.ok) << f.error;
        std::string rule;
        for (const std::string &l : f.r.report)
            if (l.rfind("unit scale ", 0) == 0) rule = l;
        EXPECT_NE(rule.find(c.rule), std::string::npos) << rule;
        EXPECT_NEAR(f.r.height, c.height * (c.height_option > 0 ? 1 : 1.65 / 1.75), 1e-6);
        const std::string w = warnings_of(f);
        EXPECT_EQ(w.find("outside 1.2-2.2 m; --height METRES") != std::string::npos, c.warned) << w;
    }
    zimport::Options both;
    both.height = 1.8, both.unit_scale = 0.01;
    const RigFacts f = import_bytes(full_humanoid().bytes(), both);
    EXPECT_NE(f.error.find("give --unit-scale or --height, not both"), std::string::npos) << f.error;
}

// ------------------------------------------------------------ the rig's own look
// The check looks at the built rig whatever turned it: a --facing or --up
// that does not fit is a warning naming the evidence and the values that
// would; the report's facing line never claims what the rig does not show.
TEST(ImportOrientation, TheBuiltRigIsCheckedAndTheReportSaysWhatItShows) {
    const Turn half_y = {-1, 0, 0, 0, 1, 0, 0, 0, -1};
    const struct {
        const char *what;
        Gltf g;
        const char *facing, *up;
        const char *line;     // the report's facing line starts so
        const char *warning;  // "" none
    } cases[] = {
        {"faces +z, as it stands", full_humanoid(), "auto", "auto",
         "facing: faces +z, up +y, as the file stands (the file's front +z: from 7 left/right joint pairs; its up +y: the head above the pelvis); "
         "the rig shows head above the pelvis, feet under the hips, left joints on +x, the right toes towards +z, the left toes towards +z, the face towards +z", ""},
        {"--facing +z given", full_humanoid(), "+z", "auto", "facing: faces +z, up +y, as the file stands (the file's front +z: given;", ""},
        {"faces -z", turned_at_root(full_humanoid(), half_y), "auto", "auto", "facing: faces +z, up +y, after a 180 degree turn about +y (the file's front -z", ""},
        {"faces -z, told +z", turned_at_root(full_humanoid(), half_y), "+z", "auto", "facing: meant to face +z, up +y, as the file stands",
         "orientation check: on the built rig the left joints stand on -x of the right ones, the right toes point to -z, the left toes point to -z, "
         "the face point to -z (while it shows head above the pelvis, feet under the hips); --facing -z --up +y would fit"},
        {"Z-up, told +y", turned_at_root(full_humanoid(), kZUp), "auto", "+y", "facing: meant to face +z, up +y",
         "orientation check: on the built rig the head lies +z of the pelvis, the feet lie -z of the hips, the right toes point to -z, "
         "the left toes point to -z (while it shows left joints on +x); --facing -y --up +z would fit"},
        {"Z-up", turned_at_root(full_humanoid(), kZUp), "auto", "auto", "facing: faces +z, up +y, after a 90 degree turn about -x (the file's front -y", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zimport::Options o;
        o.facing = c.facing, o.up = c.up;
        const RigFacts f = import_bytes(Gltf(c.g).bytes(), o);
        ASSERT_TRUE(f.ok) << f.error;
        std::string line;
        for (const std::string &l : f.r.report)
            if (l.rfind("facing: ", 0) == 0) line = l;
        EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
        const std::string w = warnings_of(f);
        if (*c.warning) EXPECT_NE(w.find(c.warning), std::string::npos) << w;
        else EXPECT_EQ(w, "");
    }
    zimport::Options clash;
    clash.facing = "+y", clash.up = "-y";
    EXPECT_NE(import_bytes(full_humanoid().bytes(), clash).error.find("--facing +y and --up -y lie along one axis"), std::string::npos);
}

// ------------------------------------------------------------ zrv motion
// A model's clip made into a motion turns as the importer turns the model:
// the same motion from the file as it is and from the file lying on its side.
TEST(ImportOrientation, AClipTurnsAsItsModel) {
    auto with_clip = [](const Gltf &base) {
        Gltf g = base;
        const double h = std::sqrt(0.5);
        std::vector<float> times = {0, 1}, rot = {0, 0, 0, 1, (float)h, 0, 0, (float)h};
        const int in = g.floats(times, "SCALAR", 1), out = g.floats(rot, "VEC4", 4);
        g.doc["animations"] = json::array({{{"name", "bow"},
                                            {"samplers", json::array({{{"input", in}, {"output", out}}})},
                                            {"channels", json::array({{{"sampler", 0}, {"target", {{"node", 2}, {"path", "rotation"}}}}})}}});
        return g;
    };
    const Turn side = {0, -1, 0, 1, 0, 0, 0, 0, 1};  // 90 degrees about +z: lying on its side
    std::vector<std::vector<float>> frames;
    for (const Gltf &g : {with_clip(full_humanoid()), with_clip(turned_at_root(full_humanoid(), side))}) {
        std::string error;
        zimport::Scene scene;
        ASSERT_TRUE(read_scene(g, ::testing::TempDir() + "zoravel_orient_clip.gltf", scene, error)) << error;
        zimport::MotionOptions mo;
        mo.fps = 4;
        zimport::MotionResult m;
        ASSERT_TRUE(zimport::model_motion(scene, "bow", mo, m, error)) << error;
        frames.emplace_back(m.motion.poses.begin(), m.motion.poses.end());
    }
    ASSERT_EQ(frames[0].size(), frames[1].size());
    ASSERT_EQ(frames[0].size(), 5u * 216);
    for (size_t i = 0; i < frames[0].size(); ++i) EXPECT_NEAR(frames[0][i], frames[1][i], 1e-5) << i;
    // The spine bows forward (a quarter turn about +x) in both: the chest's turn at the end.
    EXPECT_NEAR(frames[0][4 * 216 + 12 * 1 + 4 * 1 + 2], -1, 0.01);
}

}  // namespace
