// The strongest check of an import: play the model's own animation through
// the source skeleton and hold the library's skinning of the imported blob
// against a plain double-precision linear-blend skinning computed from the
// file itself (glTF through tinygltf, other formats through assimp in this
// process: node transforms of the animated frame, inverse binds, joints and
// weights), not from anything the importer wrote.
//
// The source pose of a frame: each mapped joint's world rotation is the
// rotation of its node at that frame times the inverse of its rotation at
// rest (what turned since the rest pose), and joint 0's translation carries
// the root node's displacement, brought into source units. Both are turned
// as the importer turned the character to face +z (its result holds the turn),
// and the importer's report names the node of each joint.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#ifdef ZRV_TEST_ASSIMP
#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#endif

#include "tinygltf_config.h"

#include "file_io.h"
#include "gltf_import.h"
#include "motion_file.h"
#include "motion_import.h"
#include "rig_poses.h"
#include "rig_view.h"
#include "zoravel.h"

namespace {

struct Mat {
    double m[3][4];  // affine, row-major
};
Mat compose(const Mat &a, const Mat &b) {
    Mat r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) {
            double s = j == 3 ? a.m[i][3] : 0;
            for (int k = 0; k < 3; ++k) s += a.m[i][k] * b.m[k][j];
            r.m[i][j] = s;
        }
    return r;
}
Mat trs(const double t[3], const double q_in[4], const double s[3]) {
    double q[4];
    const double n = std::sqrt(q_in[0] * q_in[0] + q_in[1] * q_in[1] + q_in[2] * q_in[2] + q_in[3] * q_in[3]);
    for (int k = 0; k < 4; ++k) q[k] = q_in[k] / n;
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double R[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    Mat r{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) r.m[i][j] = R[i][j] * s[j];
        r.m[i][3] = t[i];
    }
    return r;
}

// Reads float `k` of element `i` of an accessor (the test file is trusted).
double get(const tinygltf::Model &m, int accessor, size_t i, int k) {
    const tinygltf::Accessor &a = m.accessors[accessor];
    const tinygltf::BufferView &v = m.bufferViews[a.bufferView];
    const int comps = tinygltf::GetNumComponentsInType(a.type), size = tinygltf::GetComponentSizeInBytes(a.componentType);
    const size_t stride = v.byteStride ? v.byteStride : (size_t)(comps * size);
    const unsigned char *p = m.buffers[v.buffer].data.data() + v.byteOffset + a.byteOffset + i * stride + k * size;
    switch (a.componentType) {
    case TINYGLTF_COMPONENT_TYPE_FLOAT: {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return *p;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
        uint16_t u;
        std::memcpy(&u, p, 2);
        return u;
    }
    }
    ADD_FAILURE() << "unexpected component type";
    return 0;
}

struct Trs {
    double t[3], q[4], s[3];
};

// Node local transforms at key `key` of animation 0 (all channels of the
// converted file share one key time list).
std::vector<Trs> pose_at(const tinygltf::Model &m, size_t key) {
    std::vector<Trs> out(m.nodes.size());
    for (size_t n = 0; n < m.nodes.size(); ++n) {
        const tinygltf::Node &node = m.nodes[n];
        Trs &x = out[n];
        for (int k = 0; k < 3; ++k) x.t[k] = node.translation.size() == 3 ? node.translation[k] : 0;
        for (int k = 0; k < 4; ++k) x.q[k] = node.rotation.size() == 4 ? node.rotation[k] : k == 3;
        for (int k = 0; k < 3; ++k) x.s[k] = node.scale.size() == 3 ? node.scale[k] : 1;
    }
    if (key == SIZE_MAX) return out;
    const tinygltf::Animation &anim = m.animations.at(0);
    for (const tinygltf::AnimationChannel &c : anim.channels) {
        const tinygltf::AnimationSampler &s = anim.samplers[c.sampler];
        const size_t k = std::min(key, m.accessors[s.output].count - 1);
        Trs &x = out[c.target_node];
        if (c.target_path == "translation") for (int i = 0; i < 3; ++i) x.t[i] = get(m, s.output, k, i);
        if (c.target_path == "rotation") for (int i = 0; i < 4; ++i) x.q[i] = get(m, s.output, k, i);
        if (c.target_path == "scale") for (int i = 0; i < 3; ++i) x.s[i] = get(m, s.output, k, i);
    }
    return out;
}

std::vector<Mat> world_of(const tinygltf::Model &m, const std::vector<Trs> &local) {
    std::vector<Mat> w(m.nodes.size());
    std::vector<int> parent(m.nodes.size(), -1);
    for (size_t n = 0; n < m.nodes.size(); ++n)
        for (int c : m.nodes[n].children) parent[c] = (int)n;
    std::function<Mat(int)> get_world = [&](int n) {
        const Mat l = trs(local[n].t, local[n].q, local[n].s);
        return parent[n] < 0 ? l : compose(get_world(parent[n]), l);
    };
    for (size_t n = 0; n < m.nodes.size(); ++n) w[n] = get_world((int)n);
    return w;
}

// What a replay needs from the file: node world transforms at each frame
// (SIZE_MAX: the rest), the nodes the report names, and the skinned vertices.
struct Reference {
    size_t frames = 0;
    std::function<std::vector<Mat>(size_t frame)> world;
    std::function<int(int report_index, const std::string &report_name)> node;
    // Skinned positions of every vertex of the file for the given node world transforms.
    std::function<std::vector<std::array<double, 3>>(const std::vector<Mat> &world)> skin;
};

// Source joint -> (node index, node name) from the report's "joint J -> bone
// B (node N 'name', ..." lines.
struct ReportFacts {
    std::map<int, std::pair<int, std::string>> joints;
    double raised = 0;  // model units the rest mesh was raised to stand on the floor
};
ReportFacts read_report(const std::vector<std::string> &report) {
    ReportFacts f;
    for (const std::string &l : report) {
        int j, b, n;
        if (std::sscanf(l.c_str(), "joint %d -> bone %d (node %d", &j, &b, &n) == 3) {
            const size_t q = l.find('\''), e = l.find('\'', q + 1);
            f.joints[j] = {n, q == std::string::npos ? "" : l.substr(q + 1, e - q - 1)};
        }
        if (l.rfind("stood on the floor: raised by ", 0) == 0) f.raised = std::atof(l.c_str() + 30);
        if (l.rfind("stood on the floor: lowered by ", 0) == 0) f.raised = -std::atof(l.c_str() + 31);
    }
    return f;
}

// The turn the importer gave the character (from the file's axes to the rig's).
Mat turn_of(const zimport::Result &r) {
    Mat t{};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) t.m[i][k] = r.turn[i][k];
    return t;
}

// The rotation of a transform whose 3x3 block is a rotation times a scale
// per axis (a file's unit scale, say): its columns made unit.
Mat rotation(const Mat &m) {
    Mat r = m;
    for (int c = 0; c < 3; ++c) {
        const double n = std::sqrt(m.m[0][c] * m.m[0][c] + m.m[1][c] * m.m[1][c] + m.m[2][c] * m.m[2][c]);
        for (int i = 0; i < 3; ++i) r.m[i][c] = m.m[i][c] / n;
    }
    return r;
}

struct ReplayFigures {
    double worst = 0;   // largest distance between the library's vertex and the file's, over all frames
    int moved = 0;      // vertex-frames the animation took more than 5 % of the height from the rest
    size_t matched = 0; // file vertices compared per frame
};

// Plays `frames` frames of the file's animation through the imported blob.
// Every file vertex must have a blob vertex at its rest position, unless the
// import was simplified (`subset`): then the kept ones are compared.
// `motion`, when given, supplies the source pose of each frame (a motion file
// made from the same clip) instead of the one built here from the file's nodes.
ReplayFigures replay(const zimport::Result &r, const Reference &ref, size_t step, bool subset = false,
                     const std::function<const float *(size_t frame)> &motion = nullptr) {
    ReplayFigures out;
    const std::vector<uint8_t> &blob = r.blob;
    const zview::RigView rig = zview::read_rig(blob.data());
    const ReportFacts facts = read_report(r.report);
    const Mat T = turn_of(r);
    const std::vector<Mat> rest = ref.world(SIZE_MAX);
    const std::vector<std::array<double, 3>> rest_v = ref.skin(rest);
    double lo = 1e300, hi = -1e300;
    for (const auto &p : rest_v) lo = std::min(lo, p[1]), hi = std::max(hi, p[1]);
    const double unit = r.height / (hi - lo);
    auto place = [&](const std::array<double, 3> &p) {  // file units -> rig units, turned, on the floor
        std::array<double, 3> q;
        for (int i = 0; i < 3; ++i) q[i] = unit * (T.m[i][0] * p[0] + T.m[i][1] * p[1] + T.m[i][2] * p[2] + (i == 1) * facts.raised);
        return q;
    };
    auto turn = [&](const std::array<double, 3> &p) {  // a displacement: turned and scaled only
        std::array<double, 3> q;
        for (int i = 0; i < 3; ++i) q[i] = unit * (T.m[i][0] * p[0] + T.m[i][1] * p[1] + T.m[i][2] * p[2]);
        return q;
    };
    // Each file vertex against the blob's vertices at its rest position
    // (welding merged equal ones; seams keep several, the closest counts).
    uint32_t verts_at;
    std::memcpy(&verts_at, blob.data() + 32, 4);
    std::map<std::array<long long, 3>, std::vector<uint32_t>> by_cell;
    const double cell = 1e-4 * r.height;
    auto key = [&](const std::array<double, 3> &p) {
        return std::array<long long, 3>{std::llround(p[0] / cell), std::llround(p[1] / cell), std::llround(p[2] / cell)};
    };
    std::vector<std::array<double, 3>> blob_rest(rig.vertex_count);
    for (uint32_t i = 0; i < rig.vertex_count; ++i) {
        float f[3];
        std::memcpy(f, blob.data() + verts_at + 32 * i, 12);
        blob_rest[i] = {f[0], f[1], f[2]};
        by_cell[key(blob_rest[i])].push_back(i);
    }
    std::vector<std::vector<uint32_t>> candidates(rest_v.size());
    for (size_t v = 0; v < rest_v.size(); ++v) {
        const std::array<double, 3> p = place(rest_v[v]);
        const auto k = key(p);
        for (long long dx = -1; dx <= 1; ++dx)
            for (long long dy = -1; dy <= 1; ++dy)
                for (long long dz = -1; dz <= 1; ++dz) {
                    auto it = by_cell.find({k[0] + dx, k[1] + dy, k[2] + dz});
                    if (it == by_cell.end()) continue;
                    for (uint32_t i : it->second) {
                        double d = 0;
                        for (int c = 0; c < 3; ++c) d = std::max(d, std::fabs(blob_rest[i][c] - p[c]));
                        if (d < 2e-5 * r.height) candidates[v].push_back(i);
                    }
                }
        out.matched += !candidates[v].empty();
    }
    if (!subset) EXPECT_EQ(out.matched, rest_v.size()) << "file vertices without a blob vertex at their rest position";

    std::map<int, int> node_of_joint;
    for (const auto &j : facts.joints) node_of_joint[j.first] = ref.node(j.second.first, j.second.second);
    EXPECT_TRUE(node_of_joint.count(0));
    // A frame: what turned since the rest, times the rig's own rest pose.
    const std::vector<float> own = ztest::own_rest_pose(blob);
    for (size_t frame = 0; frame < ref.frames; frame += step) {
        const std::vector<Mat> world = ref.world(frame);
        std::vector<float> pose = own;
        for (const auto &jn : node_of_joint) {
            // T (a b^T) T^T: what turned since the rest, in the turned frame.
            const Mat a = rotation(world[jn.second]), b = rotation(rest[jn.second]);
            double ab[3][3], tab[3][3];
            for (int i = 0; i < 3; ++i)
                for (int k = 0; k < 3; ++k) {
                    ab[i][k] = 0;
                    for (int x = 0; x < 3; ++x) ab[i][k] += a.m[i][x] * b.m[k][x];
                }
            for (int i = 0; i < 3; ++i)
                for (int k = 0; k < 3; ++k) {
                    tab[i][k] = 0;
                    for (int x = 0; x < 3; ++x) tab[i][k] += T.m[i][x] * ab[x][k];
                }
            double turned[3][3];
            for (int i = 0; i < 3; ++i)
                for (int k = 0; k < 3; ++k) {
                    turned[i][k] = 0;
                    for (int x = 0; x < 3; ++x) turned[i][k] += tab[i][x] * T.m[k][x];
                }
            for (int i = 0; i < 3; ++i)
                for (int k = 0; k < 3; ++k) {
                    double v = 0;
                    for (int x = 0; x < 3; ++x) v += turned[i][x] * own[12 * jn.first + 4 * x + k];
                    pose[12 * jn.first + 4 * i + k] = (float)v;
                }
        }
        const int root = node_of_joint[0];
        const std::array<double, 3> shift = turn({world[root].m[0][3] - rest[root].m[0][3], world[root].m[1][3] - rest[root].m[1][3],
                                                   world[root].m[2][3] - rest[root].m[2][3]});
        for (int c = 0; c < 3; ++c) pose[4 * c + 3] = (float)(rig.source_rest[0][c] + shift[c] / rig.source_scale);

        std::vector<float> bones(12 * rig.bone_count), verts(6 * rig.vertex_count);
        EXPECT_EQ(zrv_evaluate(blob.data(), (uint32_t)blob.size(), motion ? motion(frame) : pose.data(), 0, bones.data(), (uint32_t)bones.size(),
                               verts.data(), (uint32_t)verts.size()),
                  0);
        const std::vector<std::array<double, 3>> now = ref.skin(world);
        for (size_t v = 0; v < now.size(); ++v) {
            if (candidates[v].empty()) continue;
            const std::array<double, 3> want = place(now[v]), was = place(rest_v[v]);
            double best = 1e300;
            for (uint32_t i : candidates[v]) {
                double d = 0;
                for (int c = 0; c < 3; ++c) d = std::max(d, std::fabs(verts[6 * i + c] - want[c]));
                best = std::min(best, d);
            }
            out.worst = std::max(out.worst, best);
            double moved_by = 0;
            for (int c = 0; c < 3; ++c) moved_by = std::max(moved_by, std::fabs(want[c] - was[c]));
            out.moved += moved_by > 0.05 * r.height;
        }
    }
    return out;
}

// The file's own animation and skinning (mesh 0, skin 0), keyed by the first
// clip's key index; `m` must outlive the reference.
Reference gltf_reference(const tinygltf::Model &m) {
    Reference ref;
    ref.frames = m.accessors[m.animations[0].samplers[0].input].count;
    ref.world = [pm = &m](size_t key) { return world_of(*pm, pose_at(*pm, key)); };
    ref.node = [](int index, const std::string &) { return index; };
    ref.skin = [pm = &m](const std::vector<Mat> &world) {
        const tinygltf::Model &m = *pm;
        const tinygltf::Skin &skin = m.skins[0];
        const tinygltf::Primitive &prim = m.meshes[0].primitives[0];
        const int P = prim.attributes.at("POSITION"), J = prim.attributes.at("JOINTS_0"), W = prim.attributes.at("WEIGHTS_0");
        std::vector<std::array<double, 3>> out(m.accessors[P].count);
        for (size_t i = 0; i < out.size(); ++i) {
            double want[3] = {0, 0, 0}, sum = 0;
            const double p[3] = {get(m, P, i, 0), get(m, P, i, 1), get(m, P, i, 2)};
            for (int k = 0; k < 4; ++k) {
                const double w = get(m, W, i, k);
                if (w == 0) continue;
                const size_t joint = (size_t)get(m, J, i, k);
                Mat ibm;
                for (int r2 = 0; r2 < 3; ++r2)
                    for (int c = 0; c < 4; ++c) ibm.m[r2][c] = get(m, skin.inverseBindMatrices, joint, 4 * c + r2);
                const Mat sk = compose(world[skin.joints[joint]], ibm);
                for (int r2 = 0; r2 < 3; ++r2) want[r2] += w * (sk.m[r2][0] * p[0] + sk.m[r2][1] * p[1] + sk.m[r2][2] * p[2] + sk.m[r2][3]);
                sum += w;
            }
            out[i] = {want[0] / sum, want[1] / sum, want[2] / sum};
        }
        return out;
    };
    return ref;
}

zimport::Result import_with_map(const std::string &path, const std::string &map) {
    zimport::Options o;
    o.map_json = map;
    zimport::Result r;
    std::string error;
    EXPECT_TRUE(zimport::import_file(path, o, r, error)) << error;
    return r;
}

// Debian's minetest player (converted to glTF): its import with the map
// the tests use, and the file itself for the reference.
struct Minetest {
    const std::string path = ZRV_TEST_DATA "/minetest/character.glb";
    std::string map;
    zimport::Result r;
    tinygltf::Model m;
};
void load_minetest(Minetest &t) {
    std::vector<unsigned char> bytes, map;
    std::string error, err, warn;
    ASSERT_TRUE(zkit::read_file(ZRV_TEST_DATA "/minetest/character_map.json", 1 << 20, map, error)) << error;
    ASSERT_TRUE(zkit::read_file(t.path, 1 << 24, bytes, error)) << error;
    t.map.assign(map.begin(), map.end());
    t.r = import_with_map(t.path, t.map);
    ASSERT_FALSE(t.r.blob.empty());
    tinygltf::TinyGLTF loader;
    ASSERT_TRUE(loader.LoadBinaryFromMemory(&t.m, &err, &warn, bytes.data(), (unsigned)bytes.size())) << err;
}

// Debian's minetest player (converted to glTF), its walk: turned to face +z,
// its arms on the upper-arm joints and the hands anchored at their tips.
TEST(ImportAnimation, MinetestWalkThroughTheSourceSkeletonMatchesGltfSkinning) {
    Minetest t;
    ASSERT_NO_FATAL_FAILURE(load_minetest(t));
    const zimport::Result &r = t.r;
    const Mat half = {{{-1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, -1, 0}}};  // half a turn about +y
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(turn_of(r).m[i][k], half.m[i][k]);
    ASSERT_EQ(t.m.animations.size(), 1u);
    const Reference ref = gltf_reference(t.m);
    const ReplayFigures f = replay(r, ref, 11);
    std::printf("minetest replay: %zu vertices, worst %.3g at height %.4g\n", f.matched, f.worst, r.height);
    EXPECT_LT(f.worst, 1e-3 * r.height);
    EXPECT_GT(f.moved, 500);  // the animation really swings the limbs far from the rest
}

// zrv motion's clip extraction from a model's own (single) animation: the
// importer's scene reader, joint map, facing and floor; written and read back
// as a motion file.
void clip_as_motion_file(const std::string &path, const std::string &map_json, double fps, zkit::Motion &motion) {
    zimport::Scene scene;
    std::string error;
    ASSERT_TRUE(zimport::read_model_scene(path, scene, error)) << error;
    ASSERT_EQ(scene.clips.size(), 1u) << scene.clip_error;
    zimport::MotionOptions mo;
    mo.map_json = map_json;
    mo.fps = fps;
    zimport::MotionResult made;
    ASSERT_TRUE(zimport::model_motion(scene, "", mo, made, error)) << error;
    const std::vector<uint8_t> file = zkit::encode_motion(made.motion);
    ASSERT_TRUE(zkit::parse_motion(file.data(), file.size(), motion, error)) << error;
}

// The same replay through a motion file made from the clip, played on the
// model's imported rig.
TEST(ImportAnimation, MinetestClipAsMotionFileReproducesGltfSkinning) {
    Minetest t;
    ASSERT_NO_FATAL_FAILURE(load_minetest(t));
    const zimport::Result &r = t.r;
    const tinygltf::Model &m = t.m;
    zkit::Motion motion;  // at the clip's key rate, 60: motion frame k is key k
    ASSERT_NO_FATAL_FAILURE(clip_as_motion_file(t.path, t.map, 60, motion));
    const int times = m.animations[0].samplers[0].input;
    const Reference ref = gltf_reference(m);
    ASSERT_EQ(motion.frame_count(), ref.frames);
    for (size_t key = 0; key < ref.frames; key += 11)  // frame k: the clip's start + k/60
        EXPECT_NEAR(get(m, times, key, 0), get(m, times, 0, 0) + key / 60.0, 1e-5);
    const ReplayFigures f = replay(r, ref, 11, false, [&](size_t key) { return motion.frame((uint32_t)key); });
    EXPECT_LT(f.worst, 1e-3 * r.height);
    EXPECT_GT(f.moved, 500);
}

#ifdef ZRV_TEST_ASSIMP
// A reference read by assimp in this process (the importer reads it in a
// child and through its own scene): node transforms from the first
// animation's keys (the key at or before each sampled time; no interpolation
// is needed when both sides see the same key), skinning by bone offsets.
struct AssimpReference {
    Assimp::Importer importer;
    const aiScene *scene = nullptr;
    std::vector<const aiNode *> nodes;
    std::vector<int> parent;
    std::map<std::string, int> index;

    explicit AssimpReference(const std::string &path) {
        importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, false);
        scene = importer.ReadFile(path, aiProcess_Triangulate);
        if (!scene) return;
        std::function<void(const aiNode *, int)> walk = [&](const aiNode *n, int p) {
            index[n->mName.C_Str()] = (int)nodes.size();
            nodes.push_back(n);
            parent.push_back(p);
            const int me = (int)nodes.size() - 1;
            for (unsigned c = 0; c < n->mNumChildren; ++c) walk(n->mChildren[c], me);
        };
        walk(scene->mRootNode, -1);
    }
    static Mat mat(const aiMatrix4x4 &a) {
        return Mat{{{a.a1, a.a2, a.a3, a.a4}, {a.b1, a.b2, a.b3, a.b4}, {a.c1, a.c2, a.c3, a.c4}}};
    }
    // The key at or before tick t; the FBX reader's tick times carry
    // rounding (key 7 of huesitos.fbx lies at 7.0000000000000009).
    template <class Key>
    static const Key &at(const Key *keys, unsigned n, double t) {
        unsigned k = 0;
        while (k + 1 < n && keys[k + 1].mTime <= t + 1e-9 * (1 + std::fabs(t))) ++k;
        return keys[k];
    }
    // With `driven`, only those nodes move: the others keep their rest
    // transform relative to their parent (what an 18-joint source carries).
    std::vector<Mat> world(size_t frame, size_t frames, const std::set<int> *driven = nullptr) const {
        std::vector<Mat> local(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) local[i] = mat(nodes[i]->mTransformation);
        if (frame != SIZE_MAX) {
            const aiAnimation &a = *scene->mAnimations[0];
            const double t = a.mDuration * (double)frame / (double)(frames - 1);
            for (unsigned c = 0; c < a.mNumChannels; ++c) {
                const aiNodeAnim &ch = *a.mChannels[c];
                auto it = index.find(ch.mNodeName.C_Str());
                if (it == index.end() || !ch.mNumPositionKeys || !ch.mNumRotationKeys || !ch.mNumScalingKeys) continue;
                if (driven && !driven->count(it->second)) continue;
                const aiVector3D p = at(ch.mPositionKeys, ch.mNumPositionKeys, t).mValue, s = at(ch.mScalingKeys, ch.mNumScalingKeys, t).mValue;
                const aiQuaternion q = at(ch.mRotationKeys, ch.mNumRotationKeys, t).mValue;
                const double tt[3] = {p.x, p.y, p.z}, qq[4] = {q.x, q.y, q.z, q.w}, ss[3] = {s.x, s.y, s.z};
                local[it->second] = trs(tt, qq, ss);
            }
        }
        std::vector<Mat> w(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) w[i] = parent[i] < 0 ? local[i] : compose(w[parent[i]], local[i]);
        return w;
    }
    // The clip as the rig plays a motion file made from it: the `driven`
    // nodes take the clip's world rotation (whatever their undriven ancestors
    // did), the others follow their parents at rest; every node but `root`
    // keeps its rest offset from its parent.
    std::vector<Mat> world_as_rig(size_t frame, size_t frames, const std::set<int> &driven, int root) const {
        const std::vector<Mat> clip = world(frame, frames);
        std::vector<Mat> w(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            const Mat rest = mat(nodes[i]->mTransformation);
            w[i] = parent[i] < 0 ? rest : compose(w[parent[i]], rest);
            if (!driven.count((int)i)) continue;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 4; ++c)
                    if (c < 3 || (int)i == root) w[i].m[r][c] = clip[i].m[r][c];
        }
        return w;
    }
    std::vector<std::array<double, 3>> skin(const std::vector<Mat> &world) const {
        std::vector<std::array<double, 3>> out;
        for (unsigned mi = 0; mi < scene->mNumMeshes; ++mi) {
            const aiMesh &m = *scene->mMeshes[mi];
            if (!(m.mPrimitiveTypes & aiPrimitiveType_TRIANGLE)) continue;
            std::vector<std::array<double, 4>> acc(m.mNumVertices, {0, 0, 0, 0});
            for (unsigned b = 0; b < m.mNumBones; ++b) {
                const aiBone &bone = *m.mBones[b];
                const Mat sk = compose(world[index.at(bone.mName.C_Str())], mat(bone.mOffsetMatrix));
                for (unsigned k = 0; k < bone.mNumWeights; ++k) {
                    const aiVector3D &p = m.mVertices[bone.mWeights[k].mVertexId];
                    const double w = bone.mWeights[k].mWeight;
                    auto &a = acc[bone.mWeights[k].mVertexId];
                    for (int r = 0; r < 3; ++r) a[r] += w * (sk.m[r][0] * p.x + sk.m[r][1] * p.y + sk.m[r][2] * p.z + sk.m[r][3]);
                    a[3] += w;
                }
            }
            for (const auto &a : acc) out.push_back({a[0] / a[3], a[1] / a[3], a[2] / a[3]});
        }
        return out;
    }
};

// assimp's FBX test character: nine bones in a forked chain, one clip. The
// map drives every bone, so the whole animation can play through the source
// skeleton.
TEST(ImportAnimation, FbxClipThroughTheSourceSkeletonMatchesAssimpSkinning) {
    const std::string path = "/usr/share/assimp/models/FBX/huesitos.fbx";
    const std::string map = R"({"joints":{"0":"Bone","1":"Bone.001","2":"Bone.002","3":"Bone.004","4":"Bone.005","5":"Bone.006",
                 "7":"Bone.003","8":"Bone.007","10":"Bone.008"}})";
    const zimport::Result r = import_with_map(path, map);
    ASSERT_FALSE(r.blob.empty());
    AssimpReference a(path);
    ASSERT_TRUE(a.scene && a.scene->mNumAnimations > 0);
    Reference ref;
    ref.frames = 61;
    ref.world = [&](size_t f) { return a.world(f, ref.frames); };
    ref.node = [&](int, const std::string &name) { return a.index.at(name); };
    ref.skin = [&](const std::vector<Mat> &w) { return a.skin(w); };
    const ReplayFigures f = replay(r, ref, 1);
    std::printf("huesitos.fbx replay: %zu vertices, worst %.3g at height %.4g\n", f.matched, f.worst, r.height);
    EXPECT_LT(f.worst, 1e-3 * r.height);
    EXPECT_GT(f.moved, 100);

    // The clip as a motion file (zrv motion through the assimp reader): at
    // its 25 ticks per second, frame k is tick k, where the reference reads
    // its keys.
    zkit::Motion motion;
    ASSERT_NO_FATAL_FAILURE(clip_as_motion_file(path, map, 25, motion));
    ref.frames = 40;  // ticks 0 to 39
    ASSERT_EQ(motion.frame_count(), ref.frames);
    const ReplayFigures g = replay(r, ref, 1, false, [&](size_t k) { return motion.frame((uint32_t)k); });
    std::printf("huesitos.fbx clip as a motion file: %u frames, worst %.3g at height %.4g\n", motion.frame_count(), g.worst,
                r.height);
    EXPECT_LT(g.worst, 1e-3 * r.height);
    EXPECT_GT(g.moved, 100);
}

// assimp's DirectX dancer, mapped by its names: 17 of its 54 bones carry a
// source joint; the others (fingers, face, the lower spine) follow their
// parents in the rig, so the reference plays the clip on those 17 bones and
// holds the rest of the skeleton in its rest pose relative to them.
TEST(ImportAnimation, DirectXDanceThroughTheSourceSkeletonMatchesAssimpSkinning) {
    const std::string path = "/usr/share/assimp/models/X/BCN_Epileptic.X";
    zimport::Result r;
    std::string error;
    ASSERT_TRUE(zimport::import_file(path, {}, r, error)) << error;
    AssimpReference a(path);
    ASSERT_TRUE(a.scene && a.scene->mNumAnimations > 0);
    std::set<int> driven;
    for (const auto &j : read_report(r.report).joints) driven.insert(a.index.at(j.second.second));
    EXPECT_EQ(driven.size(), 17u);  // all but the head, which the dancer lacks
    Reference ref;
    ref.frames = 40;
    ref.world = [&](size_t f) { return a.world(f, ref.frames, &driven); };
    ref.node = [&](int, const std::string &name) { return a.index.at(name); };
    ref.skin = [&](const std::vector<Mat> &w) { return a.skin(w); };
    const ReplayFigures f = replay(r, ref, 1);
    std::printf("BCN_Epileptic.X replay: %zu vertices, worst %.3g at height %.4g\n", f.matched, f.worst, r.height);
    EXPECT_GT(f.moved, 100);
    EXPECT_LT(f.worst, 1e-3 * r.height);

    // Simplified to 1500 of its 2730 welded vertices: the kept ones keep
    // their records, so the dance plays there exactly as well.
    zimport::Options o;
    o.max_vertices = 1500;
    zimport::Result s;
    ASSERT_TRUE(zimport::import_file(path, o, s, error)) << error;
    ASSERT_LE(s.vertices, 1500u);
    const ReplayFigures g = replay(s, ref, 1, true);
    std::printf("BCN_Epileptic.X simplified to %u vertices, replay: %zu file vertices kept, worst %.3g\n", s.vertices,
                g.matched, g.worst);
    EXPECT_GT(g.matched, 1000u);
    EXPECT_LT(g.matched, f.matched);
    EXPECT_LT(g.worst, 1e-3 * s.height);

    // The clip as a motion file (zrv motion through the assimp reader): its
    // keys come every 160 of its 4800 ticks per second, so at 30 frames per
    // second frame k is key k. The clip turns every spine bone; the rig turns
    // the bones of two joints (the pelvis, onto the spine's chord, and the
    // chest) and hangs the others rigidly from them, so the chest, the neck
    // and the hands land near, not exactly on, where the whole clip puts them.
    zkit::Motion motion;
    ASSERT_NO_FATAL_FAILURE(clip_as_motion_file(path, "", 30, motion));
    ASSERT_EQ(motion.frame_count(), 100u);
    const zview::RigView rig = zview::read_rig(r.blob.data());
    const ReportFacts facts = read_report(r.report);
    const Mat T = turn_of(r);
    const std::vector<Mat> rest = a.world(SIZE_MAX, 100);
    double lo = 1e300, hi = -1e300;
    for (const auto &p : a.skin(rest)) lo = std::min(lo, p[1]), hi = std::max(hi, p[1]);
    const double unit = r.height / (hi - lo);
    struct Point {
        const char *name;
        double limit;  // share of the height
        double worst = 0;
    };
    // The ankles hang from the hips, which turn with the pelvis; the pelvis
    // turns onto the spine's chord up to the chest, and this dance bends the
    // spine by up to 40 degrees above hips that do not turn: the feet pay
    // for the chest (about 7 % of the height here, none where the hips turn
    // with the lower spine).
    std::vector<Point> points = {{"B_Spine4", 0.01}, {"B_Hand_Left", 0.01}, {"B_Hand_Right", 0.01}, {"B_Neck", 0.01},
                                 {"B_Ankle_Left", 0.08}, {"B_Ankle_Right", 0.08}};
    const int pelvis = a.index.at(facts.joints.at(0).second);
    std::vector<float> bones(12 * rig.bone_count);
    for (uint32_t k = 0; k < 100; ++k) {
        ASSERT_EQ(zrv_pose(r.blob.data(), (uint32_t)r.blob.size(), motion.frame(k), 0, bones.data(), (uint32_t)bones.size()), 0);
        const std::vector<Mat> clip = a.world(k, 100);
        for (Point &p : points) {
            const auto at = std::find(rig.bone_names.begin(), rig.bone_names.end(), p.name);
            ASSERT_NE(at, rig.bone_names.end()) << p.name;
            const size_t b = (size_t)(at - rig.bone_names.begin());
            const int n = a.index.at(p.name);
            // Where the clip puts the joint, relative to the pelvis, in rig
            // units and axes (the root's path is compared by the replays above).
            double d = 0;
            for (int i = 0; i < 3; ++i) {
                double want = 0, got = bones[12 * b + 4 * i + 3] - bones[12 * (size_t)zview::bone_of_joint(rig, 0) + 4 * i + 3];
                for (int x = 0; x < 3; ++x) want += T.m[i][x] * (clip[n].m[x][3] - clip[pelvis].m[x][3]);
                d = std::max(d, std::fabs(got - unit * want));
            }
            p.worst = std::max(p.worst, d / r.height);
        }
    }
    for (const Point &p : points) {
        std::printf("BCN_Epileptic.X clip as a motion file: %s off by at most %.2f %% of the height\n", p.name, 100 * p.worst);
        EXPECT_LT(p.worst, p.limit) << p.name;
    }
}
#endif

}  // namespace
