// Inter-Quake models: IQM files written here, by a writer of this test's own
// (matrices turned Z-up and taken apart into translation, rotation and scale;
// the rest mesh skinned from the glTF's own inverse binds; frames quantised
// to 16 bits), from characters the glTF reader reads, must import as those
// characters do and play their clips as they do; truncated and lying files
// are refused with one line. Debian's mrfixit.iqm, the one IQM here that
// nobody in this project wrote, must stand up, face +z, turn its triangles
// outwards, keep its joints among their own vertices, and play its idle
// alike with and without its mesh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "file_io.h"
#include "gltf_import.h"
#include "model_format.h"
#include "motion_file.h"
#include "motion_import.h"
#include "rig_view.h"
#include "stages.h"
#include "zoravel.h"

namespace {

using namespace zimport;

// ------------------------------------------------------------ the writer
struct Bytes {
    std::vector<uint8_t> b;
    void u32(uint32_t v) {
        for (int k = 0; k < 4; ++k) b.push_back((uint8_t)(v >> 8 * k));
    }
    void f32(float v) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        u32(u);
    }
    void u16(uint16_t v) { b.push_back((uint8_t)v), b.push_back((uint8_t)(v >> 8)); }
    uint32_t align() {
        while (b.size() % 4) b.push_back(0);
        return (uint32_t)b.size();
    }
};

// Y-up to IQM's Z-up: (x, y, z) -> (x, -z, y), on points and on both sides
// of a transform.
const double kDown[3][3] = {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}};
M4 to_z_up(const M4 &a) {
    M4 d = identity4(), dt = identity4();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) d.m[i][j] = dt.m[j][i] = kDown[i][j];
    return mul(mul(d, a), dt);
}
std::array<double, 3> down(const std::array<double, 3> &v) { return {v[0], -v[2], v[1]}; }

// Translation, rotation quaternion (x, y, z, w) and scale of a transform
// without shear: columns' lengths, then the rotation's largest diagonal term.
void take_apart(const M4 &a, double out[10]) {
    double r[3][3];
    for (int c = 0; c < 3; ++c) {
        out[7 + c] = std::sqrt(a.m[0][c] * a.m[0][c] + a.m[1][c] * a.m[1][c] + a.m[2][c] * a.m[2][c]);
        for (int i = 0; i < 3; ++i) r[i][c] = a.m[i][c] / out[7 + c];
        out[c] = a.m[c][3];
    }
    double *q = out + 3;
    const double tr = r[0][0] + r[1][1] + r[2][2];
    if (tr > 0) {
        const double s = 2 * std::sqrt(tr + 1);
        q[3] = s / 4, q[0] = (r[2][1] - r[1][2]) / s, q[1] = (r[0][2] - r[2][0]) / s, q[2] = (r[1][0] - r[0][1]) / s;
    } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
        const double s = 2 * std::sqrt(1 + r[0][0] - r[1][1] - r[2][2]);
        q[3] = (r[2][1] - r[1][2]) / s, q[0] = s / 4, q[1] = (r[0][1] + r[1][0]) / s, q[2] = (r[0][2] + r[2][0]) / s;
    } else if (r[1][1] > r[2][2]) {
        const double s = 2 * std::sqrt(1 + r[1][1] - r[0][0] - r[2][2]);
        q[3] = (r[0][2] - r[2][0]) / s, q[0] = (r[0][1] + r[1][0]) / s, q[1] = s / 4, q[2] = (r[1][2] + r[2][1]) / s;
    } else {
        const double s = 2 * std::sqrt(1 + r[2][2] - r[0][0] - r[1][1]);
        q[3] = (r[1][0] - r[0][1]) / s, q[0] = (r[0][2] + r[2][0]) / s, q[1] = (r[1][2] + r[2][1]) / s, q[2] = s / 4;
    }
}

struct WriteOptions {
    bool mesh = true;           // false: joints and animations only
    bool float_weights = false; // float x 4 instead of normalised bytes
    double fps = 30;
};

// An IQM 2 file of skin 0's joints (in scene order, each under its nearest
// joint ancestor), the skinned primitives of that skin in their rest pose,
// and clip 0 sampled at `fps`. Text: joints, animation, then mesh names, so
// that the last name in the block is a mesh's.
std::vector<uint8_t> write_iqm(const Scene &sc, const WriteOptions &o) {
    const Skin &skin = sc.skins.at(0);
    std::vector<int> joint_node(skin.joints);
    std::vector<int> rank(sc.nodes.size());
    for (size_t i = 0; i < sc.order.size(); ++i) rank[sc.order[i]] = (int)i;
    std::sort(joint_node.begin(), joint_node.end(), [&](int a, int b) { return rank[a] < rank[b]; });
    std::map<int, int> joint_of;
    for (size_t j = 0; j < joint_node.size(); ++j) joint_of[joint_node[j]] = (int)j;
    std::vector<int> parent;
    for (int n : joint_node) {
        int p = sc.nodes[n].parent;
        while (p >= 0 && !joint_of.count(p)) p = sc.nodes[p].parent;
        parent.push_back(p >= 0 ? joint_of[p] : -1);
    }
    // Joint locals (Z-up, taken apart) from world transforms.
    auto locals = [&](const std::vector<M4> &world) {
        std::vector<std::array<double, 10>> out(joint_node.size());
        for (size_t j = 0; j < joint_node.size(); ++j) {
            M4 l = world[joint_node[j]];
            if (parent[j] >= 0) {
                M4 inv;
                inverse_affine(world[joint_node[parent[j]]], inv);
                l = mul(inv, l);
            }
            take_apart(to_z_up(l), out[j].data());
        }
        return out;
    };

    std::string text(1, '\0');
    auto name = [&](const std::string &s) {
        const uint32_t at = (uint32_t)text.size();
        text += s + '\0';
        return at;
    };
    std::vector<uint32_t> joint_name;
    for (int n : joint_node) joint_name.push_back(name(sc.nodes[n].name));
    const Clip *clip = sc.clips.empty() ? nullptr : &sc.clips[0];
    const uint32_t anim_name = clip ? name(clip->name) : 0;

    // The rest mesh: every vertex skinned by the file's own matrices.
    struct Out {
        std::vector<float> pos, nrm, wgt;
        std::vector<uint8_t> idx, wbytes;
        std::vector<uint32_t> tris;
        std::vector<std::array<uint32_t, 5>> meshes;  // name, first vertex, count, first triangle, count
    } m;
    bool normals = true;
    for (int ni : sc.order) {
        const Node &node = sc.nodes[ni];
        if (!o.mesh || node.mesh < 0 || node.skin != 0) continue;
        for (const Primitive &p : sc.meshes[node.mesh].primitives) {
            normals &= p.has_normal;
            const uint32_t first = (uint32_t)m.pos.size() / 3, first_tri = (uint32_t)m.tris.size() / 3;
            for (size_t v = 0; v < p.count; ++v) {
                std::array<double, 3> at{}, n{};
                std::vector<std::pair<double, int>> w;
                for (size_t k = 0; k < p.influences; ++k)
                    if (p.weight[p.influences * v + k] > 0) w.push_back({p.weight[p.influences * v + k], (int)p.joint[p.influences * v + k]});
                std::sort(w.rbegin(), w.rend());
                w.resize(std::min<size_t>(w.size(), 4));
                double sum = 0;
                for (auto &x : w) sum += x.first;
                for (auto &x : w) {
                    const M4 s = mul(sc.world[skin.joints[x.second]], skin.inverse_bind[x.second]);
                    const std::array<double, 3> a = point(s, &p.position[3 * v]);
                    const std::array<double, 3> d = p.has_normal ? direction(s, &p.normal[3 * v]) : std::array<double, 3>{0, 0, 0};
                    for (int c = 0; c < 3; ++c) at[c] += x.first / sum * a[c], n[c] += x.first / sum * d[c];
                }
                const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                for (double c : down(at)) m.pos.push_back((float)c);
                for (double c : down(n)) m.nrm.push_back((float)(len > 0 ? c / len : c));
                int bytes_left = 255;
                for (size_t k = 0; k < 4; ++k) {
                    const bool on = k < w.size();
                    m.idx.push_back(on ? (uint8_t)joint_of[skin.joints[w[k].second]] : 0);
                    m.wgt.push_back(on ? (float)(w[k].first / sum) : 0.0f);
                    // Bytes summing to 255: the last weight takes what rounding left.
                    const int q = !on ? 0 : k + 1 == w.size() ? bytes_left : (int)std::lround(255 * w[k].first / sum);
                    m.wbytes.push_back((uint8_t)q);
                    bytes_left -= q;
                }
            }
            for (const auto &t : p.triangles)  // clockwise
                m.tris.insert(m.tris.end(), {first + t[0], first + t[2], first + t[1]});
            m.meshes.push_back({0, first, (uint32_t)p.count, first_tri, (uint32_t)p.triangles.size()});
        }
    }
    for (size_t k = 0; k < m.meshes.size(); ++k) m.meshes[k][0] = name("Mesh" + std::to_string(k));

    // Frames: every joint's local at each frame; a channel that moves is
    // quantised between its smallest and largest value.
    std::vector<std::vector<std::array<double, 10>>> frames;
    if (clip) {
        const size_t count = (size_t)std::floor((clip->end - clip->start) * o.fps + 1e-9) + 1;
        for (size_t k = 0; k < count; ++k) {
            std::vector<M4> local, world;
            clip_locals(sc, *clip, clip->start + k / o.fps, local);
            world_from_locals(sc, local, world);
            frames.push_back(locals(world));
            if (k == 0) continue;
            for (size_t j = 0; j < joint_node.size(); ++j) {  // the same hemisphere as the frame before
                const double *a = &frames[k - 1][j][3];
                double *b = &frames[k][j][3];
                if (a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3] < 0)
                    for (int c = 0; c < 4; ++c) b[c] = -b[c];
            }
        }
    }
    struct Pose {
        uint32_t mask = 0;
        float offset[10], scale[10];
    };
    std::vector<Pose> poses(joint_node.size());
    uint32_t channels = 0;
    for (size_t j = 0; j < poses.size() && clip; ++j)
        for (int c = 0; c < 10; ++c) {
            double lo = 1e300, hi = -1e300;
            for (const auto &f : frames) lo = std::min(lo, f[j][c]), hi = std::max(hi, f[j][c]);
            poses[j].offset[c] = (float)lo;
            poses[j].scale[c] = (float)((hi - lo) / 65535);
            if (hi - lo > 1e-7) poses[j].mask |= 1u << c, ++channels;
            else poses[j].scale[c] = 0;
        }

    Bytes f;
    f.b.resize(124);
    std::vector<uint32_t> h(27, 0);
    h[0] = 2;
    h[3] = (uint32_t)text.size(), h[4] = f.align();
    f.b.insert(f.b.end(), text.begin(), text.end());
    const uint32_t vertices = (uint32_t)m.pos.size() / 3;
    if (!m.meshes.empty()) {
        h[5] = (uint32_t)m.meshes.size(), h[6] = f.align();
        for (const auto &x : m.meshes) {
            f.u32(x[0]), f.u32(0);
            for (int k = 1; k < 5; ++k) f.u32(x[k]);
        }
        // Position, normal (when the model has them), blend indexes, blend
        // weights: type, format (7 float, 1 ubyte), components, data.
        auto floats = [](const std::vector<float> &v) {
            Bytes x;
            for (float c : v) x.f32(c);
            return x.b;
        };
        struct ArrayOut {
            uint32_t type, format, size;
            std::vector<uint8_t> data;
        };
        std::vector<ArrayOut> arrays = {{0, 7, 3, floats(m.pos)}};
        if (normals) arrays.push_back({2, 7, 3, floats(m.nrm)});
        arrays.push_back({4, 1, 4, m.idx});
        arrays.push_back(o.float_weights ? ArrayOut{5, 7, 4, floats(m.wgt)} : ArrayOut{5, 1, 4, m.wbytes});
        h[7] = (uint32_t)arrays.size(), h[8] = vertices, h[9] = f.align();
        const size_t table = f.b.size();
        f.b.resize(table + 20 * arrays.size());
        for (size_t a = 0; a < arrays.size(); ++a) {
            const uint32_t at = f.align();
            f.b.insert(f.b.end(), arrays[a].data.begin(), arrays[a].data.end());
            const uint32_t rec[5] = {arrays[a].type, 0, arrays[a].format, arrays[a].size, at};
            for (int k = 0; k < 5; ++k)
                for (int i = 0; i < 4; ++i) f.b[table + 20 * a + 4 * k + i] = (uint8_t)(rec[k] >> 8 * i);
        }
        h[10] = (uint32_t)m.tris.size() / 3, h[11] = f.align();
        for (uint32_t x : m.tris) f.u32(x);
    }
    h[13] = (uint32_t)joint_node.size(), h[14] = f.align();
    const std::vector<std::array<double, 10>> rest = locals(sc.world);
    for (size_t j = 0; j < joint_node.size(); ++j) {
        f.u32(joint_name[j]), f.u32((uint32_t)parent[j]);
        for (double x : rest[j]) f.f32((float)x);
    }
    if (clip) {
        h[15] = (uint32_t)poses.size(), h[16] = f.align();
        for (size_t j = 0; j < poses.size(); ++j) {
            f.u32((uint32_t)parent[j]), f.u32(poses[j].mask);
            for (float x : poses[j].offset) f.f32(x);
            for (float x : poses[j].scale) f.f32(x);
        }
        h[17] = 1, h[18] = f.align();
        f.u32(anim_name), f.u32(0), f.u32((uint32_t)frames.size()), f.f32((float)o.fps), f.u32(0);
        h[19] = (uint32_t)frames.size(), h[20] = channels, h[21] = f.align();
        for (const auto &fr : frames)
            for (size_t j = 0; j < poses.size(); ++j)
                for (int c = 0; c < 10; ++c)
                    if (poses[j].mask >> c & 1)
                        f.u16((uint16_t)std::lround((fr[j][c] - poses[j].offset[c]) / poses[j].scale[c]));
    }
    h[1] = f.align();
    std::memcpy(f.b.data(), "INTERQUAKEMODEL\0", 16);
    for (int k = 0; k < 27; ++k)
        for (int i = 0; i < 4; ++i) f.b[16 + 4 * k + i] = (uint8_t)(h[k] >> 8 * i);
    return f.b;
}

// ------------------------------------------------------------ helpers
std::vector<uint8_t> file_bytes(const std::string &path) {
    std::vector<uint8_t> b;
    std::string error;
    EXPECT_TRUE(zkit::read_file(path, 1 << 24, b, error)) << error;
    return b;
}
Scene scene_of(const std::vector<uint8_t> &bytes, const std::string &name) {
    Scene sc;
    std::string error;
    EXPECT_TRUE(read_scene(bytes, name, "", sc, error)) << error;
    return sc;
}

// "joint J -> bone B (node N 'name'" lines of a report: joint -> bone name.
std::map<int, std::string> joint_map(const Result &r) {
    std::map<int, std::string> out;
    for (const std::string &l : r.report) {
        int j, b, n;
        if (std::sscanf(l.c_str(), "joint %d -> bone %d (node %d", &j, &b, &n) == 3) {
            const size_t q = l.find('\''), e = l.find('\'', q + 1);
            out[j] = l.substr(q + 1, e - q - 1);
        }
    }
    return out;
}
std::string line_starting(const Result &r, const std::string &start) {
    for (const std::string &l : r.report)
        if (l.rfind(start, 0) == 0) return l;
    return "";
}

// The blob's vertices (position and normal) at rest and skinned under `pose`
// (when given).
struct Skinned {
    std::vector<float> rest, posed;  // 6 per vertex
    std::vector<float> bones;        // 12 per bone, posed
    std::vector<uint32_t> triangles;
    zview::RigView rig;
};
Skinned skin(const std::vector<uint8_t> &blob, const float *pose) {
    Skinned s;
    s.rig = zview::read_rig(blob.data());
    std::vector<float> &bones = s.bones;
    bones.resize(12 * s.rig.bone_count);
    s.rest.resize(6 * s.rig.vertex_count), s.posed.resize(6 * s.rig.vertex_count);
    for (uint32_t i = 0; i < s.rig.vertex_count; ++i)
        std::memcpy(&s.rest[6 * i], blob.data() + s.rig.vertices_offset + 32 * i, 24);
    if (pose)
        EXPECT_EQ(zrv_evaluate(blob.data(), (uint32_t)blob.size(), pose, 0, bones.data(), (uint32_t)bones.size(),
                               s.posed.data(), (uint32_t)s.posed.size()),
                  0);
    s.triangles = s.rig.triangles;
    return s;
}

// A source pose away from rest: the hips, the chest, the hands and a thigh turned.
std::vector<float> bent_pose(const zview::RigView &rig) {
    std::vector<float> pose(216, 0.0f);
    for (int j = 0; j < 18; ++j) {
        const double a = j == 0 ? 0.3 : j == 1 ? -0.4 : j == 5 ? -0.8 : j == 10 ? 1.1 : j == 15 ? 0.6 : 0.0;
        const float c = (float)std::cos(a), s = (float)std::sin(a);
        const float m[12] = {c, -s, 0, rig.source_rest[j][0], s, c, 0, rig.source_rest[j][1] + (j == 0 ? 0.05f : 0.0f), 0, 0, 1, rig.source_rest[j][2]};
        std::memcpy(&pose[12 * j], m, sizeof m);
    }
    return pose;
}

// ------------------------------------------------------------ the same character twice
struct Model {
    const char *name;
    std::string path, map;
    bool float_weights;
    bool turn_joints;
};

// Every joint's rest turned about a slanted axis by its own angle, the skin
// bound there (so the rest mesh stays as it was): rest rotations that are
// neither identities nor the half turns the test files carry, whose
// quaternions read backwards would be the same.
Scene turned_joints(Scene sc) {
    Skin &skin = sc.skins.at(0);
    for (size_t k = 0; k < skin.joints.size(); ++k) {
        Node &n = sc.nodes[skin.joints[k]];
        const double a = 0.3 + 0.2 * (double)k, s = std::sin(a / 2), q[4] = {0.48 * s, 0.6 * s, 0.64 * s, std::cos(a / 2)};
        std::copy(q, q + 4, n.q);
        n.local = from_trs(n.t, n.q, n.s);
    }
    compute_world(sc);
    for (size_t k = 0; k < skin.joints.size(); ++k) inverse_affine(sc.world[skin.joints[k]], skin.inverse_bind[k]);
    return sc;
}

TEST(ImportIqm, WrittenFromGltfImportsAsTheGltfDoes) {
    const std::string minetest_map = R"({"joints":{"0":"Body","5":"Arm_Right","10":"Arm_Left"}})";
    const Model models[] = {
        {"minetest player", ZRV_TEST_DATA "/minetest/character.glb", minetest_map, false, false},
        {"generated humanoid", ZRV_TOOLS_DATA "/../fuzz/seeds/humanoid.gltf", "", true, false},
        {"generated humanoid, joints turned", ZRV_TOOLS_DATA "/../fuzz/seeds/humanoid.gltf", "", true, true},
    };
    for (const Model &md : models) {
        SCOPED_TRACE(md.name);
        Scene sc = scene_of(file_bytes(md.path), md.path);
        if (md.turn_joints) sc = turned_joints(sc);
        WriteOptions wo;
        wo.float_weights = md.float_weights;
        const std::vector<uint8_t> iqm = write_iqm(sc, wo);
        EXPECT_EQ(detect_format(iqm).reader, Reader::iqm);
        Options o;
        o.map_json = md.map;
        Result a, b;
        std::string error;
        Scene copy = sc;
        ASSERT_TRUE(import_scene(copy, "model.gltf", o, a, error)) << error;
        const std::string path = ::testing::TempDir() + "zoravel_" + std::to_string(&md - models) + ".iqm";
        ASSERT_TRUE(zkit::write_file(path, iqm.data(), iqm.size(), error)) << error;
        ASSERT_TRUE(import_file(path, o, b, error)) << error;
        EXPECT_NE(line_starting(b, "IQM: up axis +z of the file turned to +y"), "");

        // Bones, joint map, facing, size.
        const Skinned rest_a = skin(a.blob, nullptr), rest_b = skin(b.blob, nullptr);
        EXPECT_EQ(rest_b.rig.bone_names, rest_a.rig.bone_names);
        EXPECT_EQ(rest_b.rig.parent, rest_a.rig.parent);
        EXPECT_EQ(joint_map(b), joint_map(a));
        EXPECT_FALSE(joint_map(a).empty());
        EXPECT_EQ(line_starting(b, "facing "), line_starting(a, "facing "));
        EXPECT_NEAR(b.height, a.height, 1e-6 * a.height);
        ASSERT_EQ(b.vertices, a.vertices);
        ASSERT_EQ(b.triangles, a.triangles);

        // The bones stand alike under the bent pose. Each vertex of one
        // import is one vertex of the other: the same
        // position and normal at rest and the same position under the bent
        // pose (within float rounding; a box character has several vertices
        // at one place and facing one way, weighted to different bones).
        // Then the triangles are the same corners in the same turning order.
        const std::vector<float> pose = bent_pose(rest_a.rig);
        const Skinned pa = skin(a.blob, pose.data()), pb = skin(b.blob, pose.data());
        const double tol = 1e-5 * a.height;
        for (size_t k = 0; k < pa.bones.size(); ++k)
            EXPECT_NEAR(pb.bones[k], pa.bones[k], k % 4 == 3 ? tol : 1e-5) << "bone " << k / 12 << " value " << k % 12;
        std::vector<uint32_t> same(b.vertices, UINT32_MAX);
        std::vector<bool> used(a.vertices, false);
        for (uint32_t i = 0; i < b.vertices; ++i) {
            for (uint32_t k = 0; k < a.vertices && same[i] == UINT32_MAX; ++k) {
                double d = 0;
                for (int c = 0; c < 6; ++c) d = std::max(d, std::fabs(pb.rest[6 * i + c] - pa.rest[6 * k + c]) / (c < 3 ? tol : 1e-5));
                for (int c = 0; c < 3; ++c) d = std::max(d, std::fabs(pb.posed[6 * i + c] - pa.posed[6 * k + c]) / tol);
                if (d <= 1 && !used[k]) same[i] = k, used[k] = true;
            }
            ASSERT_NE(same[i], UINT32_MAX) << "vertex " << i << " of the IQM import is no vertex of the glTF import's, at rest or bent";
        }
        auto canonical = [](std::vector<std::array<uint32_t, 3>> t) {
            for (auto &x : t) std::rotate(x.begin(), std::min_element(x.begin(), x.end()), x.end());
            std::sort(t.begin(), t.end());
            return t;
        };
        std::vector<std::array<uint32_t, 3>> ta, tb;
        for (size_t t = 0; t < pa.triangles.size(); t += 3) {
            ta.push_back({pa.triangles[t], pa.triangles[t + 1], pa.triangles[t + 2]});
            tb.push_back({same[pb.triangles[t]], same[pb.triangles[t + 1]], same[pb.triangles[t + 2]]});
        }
        EXPECT_EQ(canonical(tb), canonical(ta));
    }
}

// ------------------------------------------------------------ clips
void motion_of(const Scene &sc, const std::string &map, MotionResult &m) {
    MotionOptions mo;
    mo.map_json = map;
    mo.fps = 30;
    std::string error;
    ASSERT_TRUE(model_motion(sc, "", mo, m, error)) << error;
}

// The minetest walk written into the IQM at 30 frames a second gives the
// motion the glTF gives (16-bit frames: within 1e-4); written without the
// mesh, it still converts (the floor then being the lowest joint), while an
// import refuses it. (The player's hands are mapped to whole arms, whose rest
// alignment takes the arms' tips from the mesh: Mr. Fixit below compares the
// turns with and without a mesh.)
TEST(ImportIqm, ClipsPlayAsTheOriginalWithOrWithoutTheMesh) {
    const std::string path = ZRV_TEST_DATA "/minetest/character.glb";
    const std::string map = R"({"joints":{"0":"Body","5":"Arm_Right","10":"Arm_Left"}})";
    const Scene gltf = scene_of(file_bytes(path), path);
    ASSERT_EQ(gltf.clips.size(), 1u);
    MotionResult want;
    ASSERT_NO_FATAL_FAILURE(motion_of(gltf, map, want));
    ASSERT_EQ(want.motion.frame_count(), 111u);

    WriteOptions wo;
    const Scene with_mesh = scene_of(write_iqm(gltf, wo), "walk.iqm");
    ASSERT_EQ(with_mesh.clips.size(), 1u) << with_mesh.clip_error;
    EXPECT_EQ(with_mesh.clips[0].name, "anim");
    MotionResult got;
    ASSERT_NO_FATAL_FAILURE(motion_of(with_mesh, map, got));
    ASSERT_EQ(got.motion.frame_count(), want.motion.frame_count());
    EXPECT_NEAR(got.scale, want.scale, 1e-6 * want.scale);
    for (size_t i = 0; i < want.motion.poses.size(); ++i)
        ASSERT_NEAR(got.motion.poses[i], want.motion.poses[i], 1e-4) << "frame " << i / 216 << " value " << i % 216;

    wo.mesh = false;
    const std::vector<uint8_t> bare = write_iqm(gltf, wo);
    const std::string bare_path = ::testing::TempDir() + "zoravel_walk_anims.iqm";
    std::string error;
    ASSERT_TRUE(zkit::write_file(bare_path, bare.data(), bare.size(), error)) << error;
    Scene anims;
    ASSERT_TRUE(read_model_scene(bare_path, anims, error)) << error;
    EXPECT_TRUE(anims.meshes.empty());
    Result r;
    EXPECT_FALSE(import_memory(bare, "walk_anims.iqm", Options{}, r, error));
    EXPECT_EQ(error, "walk_anims.iqm: no mesh, only joints and 1 animation(s): an animation file; make motions from it with zrv motion");
    MotionResult bare_m;
    ASSERT_NO_FATAL_FAILURE(motion_of(anims, map, bare_m));
    EXPECT_NE(std::find(bare_m.report.begin(), bare_m.report.end(), "no mesh: the floor is the lowest joint at rest"), bare_m.report.end());
    ASSERT_EQ(bare_m.motion.frame_count(), want.motion.frame_count());
}

// A motion from an animation file without its mesh against the one from the
// whole model: the same turns, and the root's path scaled by the ratio of the
// two hip heights (above the mesh's floor, above the lowest joint).
void expect_same_turns(const MotionResult &bare, const MotionResult &whole) {
    ASSERT_EQ(bare.motion.frame_count(), whole.motion.frame_count());
    const double ratio = bare.scale / whole.scale;
    for (uint32_t k = 0; k < whole.motion.frame_count(); ++k) {
        const float *w = whole.motion.frame(k), *g = bare.motion.frame(k);
        for (int v = 0; v < 216; ++v) {
            if (v % 4 != 3) {  // rotations
                ASSERT_NEAR(g[v], w[v], 1e-5) << "frame " << k << " value " << v;
            } else if (v < 12) {  // the root's path from its first frame
                ASSERT_NEAR(g[v] - bare.motion.frame(0)[v], ratio * (w[v] - whole.motion.frame(0)[v]), 1e-4) << "frame " << k;
            }
        }
    }
}

// ------------------------------------------------------------ bad files
uint32_t get32(const std::vector<uint8_t> &b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
// Header fields by their place after the magic.
enum Field { kVersion, kFileSize, kNumText = 3, kOfsText, kNumMeshes, kOfsMeshes, kNumArrays, kNumVertexes, kOfsArrays,
             kNumTriangles, kOfsTriangles, kNumJoints = 13, kOfsJoints, kNumPoses, kOfsPoses, kNumAnims, kOfsAnims,
             kNumFrames, kNumChannels, kOfsFrames };
size_t field(Field f) { return 16 + 4 * (size_t)f; }

TEST(ImportIqm, TruncatedAndLyingFilesAreRefusedWithOneLine) {
    const std::string map = R"({"joints":{"0":"Body","5":"Arm_Right","10":"Arm_Left"}})";
    const std::vector<uint8_t> good = write_iqm(scene_of(file_bytes(ZRV_TEST_DATA "/minetest/character.glb"), "mt"), {});
    auto at = [&](Field f) { return (size_t)get32(good, field(f)); };
    const struct Case {
        const char *what;
        bool clips_only;  // the model reads and imports; its clips fail
        std::function<void(std::vector<uint8_t> &)> change;
        std::string says;
    } cases[] = {
        {"shorter than a header", false, [](auto &b) { b.resize(100); }, "an IQM header takes 124 bytes, the file has 100"},
        {"cut short", false, [](auto &b) { b.resize(b.size() - 10); },
         "the header says the file has " + std::to_string(good.size()) + " bytes, it has " + std::to_string(good.size() - 10) + ": cut short"},
        {"version 1", false, [](auto &b) { put32(b, field(kVersion), 1); }, "IQM version 1; this reader takes version 2"},
        {"more joints than a reader takes", false, [](auto &b) { put32(b, field(kNumJoints), 0xffffffffu); },
         "4294967295 joints, more than the 65536 this reader takes"},
        {"vertices past the file", false, [](auto &b) { put32(b, field(kNumVertexes), 1u << 20); },
         "vertex array 0 (position): 3145728 x 4 bytes at offset"},
        {"an offset that wraps in 32 bits", false, [](auto &b) { put32(b, field(kOfsJoints), 0xfffffff0u); },
         "joints: 6 x 48 bytes at offset 4294967280 run past the end of the file"},
        {"frames whose size wraps in 64 bits", false,
         [](auto &b) { put32(b, field(kNumFrames), 0xffffffffu), put32(b, field(kNumChannels), 0xffffffffu); },
         "frames: 18446744065119617025 x 2 bytes at offset"},
        {"a parent after its child", false, [&](auto &b) { put32(b, at(kOfsJoints) + 48 + 4, 3); },
         "joint 1 'Head': its parent 3 does not come before it (a parent must come first)"},
        {"a parent out of range", false, [&](auto &b) { put32(b, at(kOfsJoints) + 4, 1000); },
         "joint 0 'Body': its parent 1000 does not come before it"},
        {"a name past the text block", false, [&](auto &b) { put32(b, at(kOfsJoints), (uint32_t)at(kNumText) + 4); },
         "joint 0: its name at text offset " + std::to_string(at(kNumText) + 4) + " lies past the text block"},
        {"a name without its NUL", false, [&](auto &b) { b[at(kOfsText) + at(kNumText) - 1] = 'x'; },
         "mesh 0: its name at text offset " + std::to_string(at(kNumText) - 6) + " runs past the text block (no NUL ends it)"},
        {"a NaN in a joint", false, [&](auto &b) { put32(b, at(kOfsJoints) + 8 + 12, 0x7fc00000u); },
         "joint 0 'Body': its rest transform is not finite"},
        {"a half-float position array", false, [&](auto &b) { put32(b, at(kOfsArrays) + 8, 6); },
         "vertex array 0 (position): half x 3; this reader takes float or double x 3"},
        {"a blend index past the joints", false, [&](auto &b) { b[get32(b, at(kOfsArrays) + 40 + 16)] = 200; },
         "mesh 0 'Mesh0': vertex 0 has blend index 200, past the file's 6 joints"},
        {"a triangle past the vertices", false, [&](auto &b) { put32(b, at(kOfsTriangles), (uint32_t)at(kNumVertexes)); },
         "triangle 0 names vertex " + std::to_string(at(kNumVertexes)) + ", past the file's"},
        {"a mesh past the vertices", false, [&](auto &b) { put32(b, at(kOfsMeshes) + 12, (uint32_t)at(kNumVertexes) + 1); },
         "mesh 0 'Mesh0': its " + std::to_string(at(kNumVertexes) + 1) + " vertices from vertex 0 run past the file's " +
             std::to_string(at(kNumVertexes))},
        {"meshes sharing vertices past the reading budget", false,
         [&](auto &b) {  // mesh 0 again and again, each naming all vertices
             const size_t copies = (1u << 20) / at(kNumVertexes) + 1, table = b.size();
             for (size_t k = 0; k < copies; ++k) b.insert(b.end(), b.begin() + (ptrdiff_t)at(kOfsMeshes), b.begin() + (ptrdiff_t)at(kOfsMeshes) + 24);
             put32(b, field(kNumMeshes), (uint32_t)copies), put32(b, field(kOfsMeshes), (uint32_t)table);
             put32(b, field(kFileSize), (uint32_t)b.size());
         },
         "mesh " + std::to_string((1u << 20) / at(kNumVertexes)) + " 'Mesh0': more than 1048576 vertices or 4194304 triangles read in all"},
        {"frames too short for the masks", true,
         [&](auto &b) { put32(b, at(kOfsPoses) + 4, get32(b, at(kOfsPoses) + 4) ^ 0x200); },
         "the poses' channel masks need"},
        {"an animation past the frames", true, [&](auto &b) { put32(b, at(kOfsAnims) + 8, (uint32_t)at(kNumFrames) + 1); },
         "animation 0 'anim': its " + std::to_string(at(kNumFrames) + 1) + " frames from frame 0 run past the file's " +
             std::to_string(at(kNumFrames))},
        {"a pose under another parent", true, [&](auto &b) { put32(b, at(kOfsPoses) + 88, 0xffffffffu); },
         "pose 1: its parent -1 differs from joint 1's, 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = good;
        c.change(b);
        Scene sc;
        std::string error;
        const bool read = read_scene(b, "bad.iqm", "", sc, error);
        EXPECT_EQ(read, c.clips_only) << error;
        if (c.clips_only) {
            Options o;
            o.map_json = map;
            Result r;
            EXPECT_TRUE(import_memory(b, "bad.iqm", o, r, error)) << error;
            MotionResult m;
            MotionOptions mo;
            mo.map_json = map;
            EXPECT_FALSE(model_motion(sc, "", mo, m, error));
        }
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

// ------------------------------------------------------------ one rule or branch each
// Small changes to the minetest walk as an IQM file, each breaking one rule
// of the reader or taking one branch that whole files pass through unseen: a
// joint that is its own parent, a mesh range whose end wraps in 32 bits, an
// animation that starts past frame 0, a joint's rest scaled unevenly under a
// turn. They are also the importer fuzz target's seeds (tools/fuzz/seeds/
// rule_*.iqm), so that a short run starts one mutation away from these
// branches; with ZRV_IQM_SEED_DIR set, these tests write them there.
const size_t kJointSize = 48;

std::vector<uint8_t> minetest_iqm() {
    return write_iqm(scene_of(file_bytes(ZRV_TEST_DATA "/minetest/character.glb"), "mt"), {});
}
void put_f32(std::vector<uint8_t> &b, size_t at, double v) {
    const float f = (float)v;
    uint32_t u;
    std::memcpy(&u, &f, 4);
    put32(b, at, u);
}
void write_seed(const std::string &name, const std::vector<uint8_t> &b) {
    const char *dir = std::getenv("ZRV_IQM_SEED_DIR");
    if (!dir) return;
    std::string error;
    EXPECT_TRUE(zkit::write_file(std::string(dir) + "/" + name + ".iqm", b.data(), b.size(), error)) << error;
}

TEST(ImportIqmRules, ASelfParentAndWrappingMeshRangesAreRefused) {
    const std::vector<uint8_t> good = minetest_iqm();
    const uint32_t vertices = get32(good, field(kNumVertexes)), triangles = get32(good, field(kNumTriangles));
    const size_t joint_at = get32(good, field(kOfsJoints)), mesh_at = get32(good, field(kOfsMeshes));
    ASSERT_EQ(get32(good, field(kNumJoints)), 6u);
    const struct {
        const char *seed;  // the fuzz seed's name
        std::function<void(std::vector<uint8_t> &)> change;
        std::string says;
    } cases[] = {
        {"rule_joint0_own_parent", [&](auto &b) { put32(b, joint_at + 4, 0); },
         "joint 0 'Body': its parent 0 does not come before it"},
        {"rule_joint5_own_parent", [&](auto &b) { put32(b, joint_at + kJointSize * 5 + 4, 5); },
         "': its parent 5 does not come before it"},
        {"rule_mesh_vertices_wrap", [&](auto &b) { put32(b, mesh_at + 8, 0xffffffffu), put32(b, mesh_at + 12, 2); },
         "mesh 0 'Mesh0': its 2 vertices from vertex 4294967295 run past the file's " + std::to_string(vertices)},
        {"rule_mesh_triangles_wrap", [&](auto &b) { put32(b, mesh_at + 16, 0xffffffffu), put32(b, mesh_at + 20, 2); },
         "mesh 0 'Mesh0': its 2 triangles from triangle 4294967295 run past the file's " + std::to_string(triangles)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seed);
        std::vector<uint8_t> b = good;
        c.change(b);
        write_seed(c.seed, b);
        Scene sc;
        std::string error;
        EXPECT_FALSE(read_scene(b, "bad.iqm", "", sc, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

// Two more animations in the walk's file, from frames 7 and 106 of its 111:
// each plays its own frames, key for key those of the first animation
// (which spans all of them) from its first frame on.
TEST(ImportIqmRules, EachAnimationStartsAtItsOwnFirstFrame) {
    std::vector<uint8_t> b = minetest_iqm();
    const uint32_t frames = get32(b, field(kNumFrames));
    ASSERT_EQ(frames, 111u);
    const struct {
        uint32_t first, count;
    } anims[] = {{7, 20}, {106, 5}};
    // The animation table, moved to the end with the two records appended.
    const size_t table = b.size(), at = get32(b, field(kOfsAnims));
    b.insert(b.end(), b.begin() + (ptrdiff_t)at, b.begin() + (ptrdiff_t)at + 20);
    for (const auto &a : anims) {
        Bytes r;
        r.u32(0), r.u32(a.first), r.u32(a.count), r.f32(30), r.u32(0);
        b.insert(b.end(), r.b.begin(), r.b.end());
    }
    put32(b, field(kNumAnims), 3), put32(b, field(kOfsAnims), (uint32_t)table), put32(b, field(kFileSize), (uint32_t)b.size());
    write_seed("rule_animations_from_frames_7_and_106", b);

    const Scene sc = scene_of(b, "three_anims.iqm");
    ASSERT_EQ(sc.clips.size(), 3u) << sc.clip_error;
    const Clip &all = sc.clips[0];
    size_t moving = 0;
    for (size_t a = 0; a < 2; ++a) {
        const Clip &clip = sc.clips[a + 1];
        SCOPED_TRACE(clip.name);
        EXPECT_EQ(clip.name, "clip " + std::to_string(a + 1));
        ASSERT_EQ(clip.channels.size(), all.channels.size());
        for (size_t c = 0; c < all.channels.size(); ++c) {
            const ClipChannel &want = all.channels[c], &got = clip.channels[c];
            const size_t width = want.path == ClipChannel::kRotation ? 4 : 3;
            if (want.times.size() == 1) {  // held by its pose: one key
                EXPECT_EQ(got.values, want.values) << "channel " << c;
                continue;
            }
            ASSERT_EQ(got.times.size(), anims[a].count) << "channel " << c;
            const std::vector<double> slice(want.values.begin() + (ptrdiff_t)(width * anims[a].first),
                                            want.values.begin() + (ptrdiff_t)(width * (anims[a].first + anims[a].count)));
            EXPECT_EQ(got.values, slice) << "channel " << c;
            EXPECT_DOUBLE_EQ(got.times.back(), (anims[a].count - 1) / 30.0) << "channel " << c;
            // The slice differs from the walk's first frames wherever it moves.
            moving += !std::equal(slice.begin(), slice.end(), want.values.begin());
        }
    }
    EXPECT_GT(moving, 4u);
}

// The walk's root joint turned by 40 degrees about a slanted axis and scaled
// by (0.8, 1.5, 2.5) along the file's x, y and z (z is the file's up): after
// the Z-up to Y-up turn that scale stretches the scene's x, z and y. So every
// joint below the root stands where the same file without the scale puts it
// (world W), moved by that stretch in the root's frame (world W0):
// W0 S W0^-1 W, S = diag(0.8, 2.5, 1.5) in the scene's axes.
TEST(ImportIqmRules, AnUnevenRestScaleTurnsWithTheUpAxis) {
    const double half = 20 * 3.14159265358979323846 / 180, axis[3] = {1 / 3.0, 2 / 3.0, -2 / 3.0};
    const double q[4] = {axis[0] * std::sin(half), axis[1] * std::sin(half), axis[2] * std::sin(half), std::cos(half)};
    const double file_scale[3] = {0.8, 1.5, 2.5}, scene_scale[3] = {0.8, 2.5, 1.5};
    std::vector<uint8_t> turned = minetest_iqm();
    const size_t root = get32(turned, field(kOfsJoints));
    for (int k = 0; k < 4; ++k) put_f32(turned, root + 20 + 4 * k, q[k]);
    for (int k = 0; k < 3; ++k) put_f32(turned, root + 36 + 4 * k, 1.0);
    std::vector<uint8_t> scaled = turned;
    for (int k = 0; k < 3; ++k) put_f32(scaled, root + 36 + 4 * k, file_scale[k]);
    write_seed("rule_root_scaled_unevenly", scaled);

    const Scene a = scene_of(turned, "turned.iqm"), b = scene_of(scaled, "scaled.iqm");
    ASSERT_EQ(a.nodes.size(), b.nodes.size());
    M4 stretch = identity4(), inv;
    for (int k = 0; k < 3; ++k) stretch.m[k][k] = scene_scale[k];
    ASSERT_TRUE(inverse_affine(a.world[0], inv));
    const M4 move = mul(mul(a.world[0], stretch), inv);
    double height = 0;
    for (int j = 1; j < 6; ++j) height = std::max(height, std::fabs(a.world[j].m[1][3] - a.world[0].m[1][3]));
    ASSERT_GT(height, 0);
    for (int j = 1; j < 6; ++j) {
        ASSERT_EQ(b.nodes[j].name, a.nodes[j].name);
        ASSERT_EQ(a.nodes[j].parent, 0) << "every other joint hangs from the root";
        const M4 want = mul(move, a.world[j]);
        for (int r = 0; r < 3; ++r)
            EXPECT_NEAR(b.world[j].m[r][3], want.m[r][3], 1e-6 * height) << "joint " << j << " '" << a.nodes[j].name << "' axis " << r;
    }
}

// ------------------------------------------------------------ a file nobody here wrote
// Debian's mrfixit.iqm (assimp-testmodels): 75 joints, two meshes, a 101-frame
// idle at 24 per second, Z-up, arms along the file's y.
TEST(ImportIqm, MrFixitStandsFacesForwardTurnsItsTrianglesOutAndPlaysWithoutItsMesh) {
    const std::string path = "/usr/share/assimp/models/IQM/mrfixit.iqm";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "assimp-testmodels is not installed";
    Result r;
    std::string error;
    ASSERT_TRUE(import_file(path, {}, r, error)) << error;
    const zview::RigView rig = zview::read_rig(r.blob.data());
    std::vector<float> bones(12 * rig.bone_count), verts(6 * rig.vertex_count), pose = bent_pose(rig);
    ASSERT_EQ(zrv_evaluate(r.blob.data(), (uint32_t)r.blob.size(), pose.data(), ZRV_FLAG_BIND_POSE, bones.data(),
                           (uint32_t)bones.size(), verts.data(), (uint32_t)verts.size()),
              0);
    auto joint_at = [&](int j) {
        const int b = zview::bone_of_joint(rig, j);
        EXPECT_GE(b, 0) << "joint " << j;
        return std::array<double, 3>{bones[12 * b + 3], bones[12 * b + 7], bones[12 * b + 11]};
    };
    // Up: head over hips over knees. Facing +z: the left hand on +x.
    EXPECT_GT(joint_at(11)[1], joint_at(0)[1] + 0.2 * r.height);
    EXPECT_GT(joint_at(0)[1], joint_at(16)[1] + 0.1 * r.height);
    EXPECT_GT(joint_at(10)[0], joint_at(5)[0] + 0.2 * r.height);
    // Triangles turn counter-clockwise seen from outside: the enclosed
    // volume is positive, and most faces agree with their vertex normals.
    double volume = 0;
    size_t agree = 0;
    for (size_t t = 0; t < rig.triangles.size(); t += 3) {
        const float *p[3] = {&verts[6 * rig.triangles[t]], &verts[6 * rig.triangles[t + 1]], &verts[6 * rig.triangles[t + 2]]};
        const double u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]}, w[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        volume += (p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) - p[0][1] * (p[1][0] * p[2][2] - p[1][2] * p[2][0]) +
                   p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0])) / 6;
        double along = 0;
        for (int c = 0; c < 3; ++c) along += n[c] * (p[0][3 + c] + p[1][3 + c] + p[2][3 + c]);
        agree += along > 0;
    }
    EXPECT_GT(volume, 0);
    EXPECT_GT(agree, rig.triangles.size() / 3 * 95 / 100);
    // Every bone that carries ten or more vertices as their main weight stands
    // within a tenth of the height of one of them (rotations read the wrong
    // way round put the arms' and legs' joints metres away).
    std::map<uint32_t, std::vector<uint32_t>> own;
    for (uint32_t i = 0; i < rig.vertex_count; ++i) {
        uint32_t first, count;
        std::memcpy(&first, r.blob.data() + rig.vertices_offset + 32 * i + 24, 4);
        std::memcpy(&count, r.blob.data() + rig.vertices_offset + 32 * i + 28, 4);
        uint32_t best = 0;
        float most = -1;
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t bone;
            float w;
            std::memcpy(&bone, r.blob.data() + rig.weights_offset + 8 * (first + k), 4);
            std::memcpy(&w, r.blob.data() + rig.weights_offset + 8 * (first + k) + 4, 4);
            if (w > most) most = w, best = bone;
        }
        own[best].push_back(i);
    }
    size_t checked = 0;
    for (const auto &o : own) {
        if (o.second.size() < 10) continue;
        double nearest = 1e300;
        for (uint32_t i : o.second)
            nearest = std::min(nearest, (double)std::hypot(verts[6 * i] - bones[12 * o.first + 3], verts[6 * i + 1] - bones[12 * o.first + 7],
                                                   verts[6 * i + 2] - bones[12 * o.first + 11]));
        EXPECT_LT(nearest, 0.1 * r.height) << "bone " << o.first << " '" << rig.bone_names[o.first] << "'";
        ++checked;
    }
    EXPECT_GT(checked, 15u);
    // Its idle converts: 100 frames at 24 per second are 4.167 s, 126 frames at 30.
    Scene sc;
    ASSERT_TRUE(read_model_scene(path, sc, error)) << error;
    ASSERT_EQ(sc.clips.size(), 1u) << sc.clip_error;
    MotionResult m;
    ASSERT_NO_FATAL_FAILURE(motion_of(sc, "", m));
    EXPECT_EQ(m.motion.frame_count(), 126u);
    // Without its meshes (no meshes, vertex arrays, vertices or triangles,
    // the data left in place), its idle turns every joint as before.
    std::vector<uint8_t> bare = file_bytes(path);
    for (Field f : {kNumMeshes, kOfsMeshes, kNumArrays, kNumVertexes, kOfsArrays, kNumTriangles, kOfsTriangles}) put32(bare, field(f), 0);
    const Scene anims = scene_of(bare, "fixit_idle.iqm");
    EXPECT_FALSE(import_memory(bare, "fixit_idle.iqm", Options{}, r, error));
    MotionResult bare_m;
    ASSERT_NO_FATAL_FAILURE(motion_of(anims, "", bare_m));
    expect_same_turns(bare_m, m);
    std::printf("mrfixit.iqm: %u bones, %u vertices, height %.4g; %s\n", r.bones, r.vertices, r.height,
                line_starting(r, "facing ").c_str());
}

}  // namespace
