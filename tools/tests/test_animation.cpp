// The strongest check of an import: play the model's own animation through
// the source skeleton and hold the library's skinning of the imported blob
// against a plain double-precision linear-blend skinning computed from the
// glTF data itself (node transforms of the animated frame, inverse binds,
// joints and weights), not from anything the importer wrote.
//
// The source pose of a frame: each mapped joint's world rotation is the
// rotation of its node at that frame times the inverse of its rotation at
// rest (what turned since the rest pose), and joint 0's translation carries
// the root node's displacement, brought into source units.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "tinygltf_config.h"

#include "file_io.h"
#include "gltf_import.h"
#include "motion_file.h"
#include "motion_import.h"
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

// The clip's own linear-blend skinning of vertex i (mesh 0, skin 0) with the
// nodes at `world`, in rig units; `moved_by`: how far that is from the vertex
// skinned at `rest`.
void reference_vertex(const tinygltf::Model &m, const std::vector<Mat> &world, const std::vector<Mat> &rest, size_t i,
                      double unit, double want_out[3], double &moved_by) {
    const tinygltf::Skin &skin = m.skins[0];
    const tinygltf::Primitive &prim = m.meshes[0].primitives[0];
    const int P = prim.attributes.at("POSITION"), J = prim.attributes.at("JOINTS_0"), W = prim.attributes.at("WEIGHTS_0");
    double want[3] = {0, 0, 0}, restp[3] = {0, 0, 0}, sum = 0;
    const double p[3] = {get(m, P, i, 0), get(m, P, i, 1), get(m, P, i, 2)};
    for (int k = 0; k < 4; ++k) {
        const double w = get(m, W, i, k);
        if (w == 0) continue;
        const int node = skin.joints[(size_t)get(m, J, i, k)];
        Mat ibm;
        for (int r2 = 0; r2 < 3; ++r2)
            for (int c = 0; c < 4; ++c) ibm.m[r2][c] = get(m, skin.inverseBindMatrices, (size_t)get(m, J, i, k), 4 * c + r2);
        const Mat sk = compose(world[node], ibm), sr = compose(rest[node], ibm);
        for (int r2 = 0; r2 < 3; ++r2) {
            want[r2] += w * (sk.m[r2][0] * p[0] + sk.m[r2][1] * p[1] + sk.m[r2][2] * p[2] + sk.m[r2][3]);
            restp[r2] += w * (sr.m[r2][0] * p[0] + sr.m[r2][1] * p[1] + sr.m[r2][2] * p[2] + sr.m[r2][3]);
        }
        sum += w;
    }
    moved_by = 0;
    for (int c = 0; c < 3; ++c) {
        want_out[c] = unit * want[c] / sum;
        moved_by = std::max(moved_by, std::fabs(unit * (want[c] - restp[c]) / sum));
    }
}

TEST(ImportAnimation, MinetestWalkThroughTheSourceSkeletonMatchesGltfSkinning) {
    const std::string path = ZRV_TEST_DATA "/minetest/character.glb";
    std::vector<unsigned char> bytes, map;
    std::string error;
    ASSERT_TRUE(zkit::read_file(ZRV_TEST_DATA "/minetest/character_map.json", 1 << 20, map, error)) << error;
    ASSERT_TRUE(zkit::read_file(path, 1 << 24, bytes, error)) << error;
    zimport::Options o;
    o.map_json.assign(map.begin(), map.end());
    zimport::Result r;
    ASSERT_TRUE(zimport::import_file(path, o, r, error)) << error;
    const std::vector<uint8_t> &blob = r.blob;
    const zview::RigView rig = zview::read_rig(blob.data());

    tinygltf::TinyGLTF loader;
    tinygltf::Model m;
    std::string err, warn;
    ASSERT_TRUE(loader.LoadBinaryFromMemory(&m, &err, &warn, bytes.data(), (unsigned)bytes.size())) << err;
    ASSERT_EQ(m.animations.size(), 1u);
    const double unit = 0.1;  // the automatic unit scale of this 17-unit character
    // Which node each source joint drives, from the map file and the names.
    const std::pair<int, int> joint_node[] = {{0, 1}, {11, 2}, {10, 3}, {5, 4}, {12, 5}, {15, 6}};
    const std::vector<Mat> rest = world_of(m, pose_at(m, SIZE_MAX));
    const size_t count = m.accessors[m.meshes[0].primitives[0].attributes.at("POSITION")].count;
    ASSERT_EQ(count, rig.vertex_count);  // nothing welded: vertex order kept

    const size_t keys = m.accessors[m.animations[0].samplers[0].input].count;
    double worst = 0;
    int moved = 0;
    for (size_t key = 0; key < keys; key += 11) {
        const std::vector<Mat> world = world_of(m, pose_at(m, key));
        // Source pose: rest positions, identity rotations, then the turned joints.
        std::vector<float> pose(216, 0.0f);
        for (int j = 0; j < 18; ++j) {
            pose[12 * j] = pose[12 * j + 5] = pose[12 * j + 10] = 1;
            for (int c = 0; c < 3; ++c) pose[12 * j + 4 * c + 3] = rig.source_rest[j][c];
        }
        for (const auto &jn : joint_node) {
            const Mat &a = world[jn.second], &b = rest[jn.second];
            for (int i = 0; i < 3; ++i)
                for (int k = 0; k < 3; ++k) {
                    double s = 0;
                    for (int x = 0; x < 3; ++x) s += a.m[i][x] * b.m[k][x];  // a * b^T
                    pose[12 * jn.first + 4 * i + k] = (float)s;
                }
        }
        for (int c = 0; c < 3; ++c)
            pose[4 * c + 3] = (float)(rig.source_rest[0][c] + unit * (world[1].m[c][3] - rest[1].m[c][3]) / rig.source_scale);

        std::vector<float> bones(12 * rig.bone_count), verts(6 * rig.vertex_count);
        ASSERT_EQ(zrv_evaluate(blob.data(), (uint32_t)blob.size(), pose.data(), 0, bones.data(), (uint32_t)bones.size(),
                               verts.data(), (uint32_t)verts.size()),
                  0);
        for (size_t i = 0; i < count; ++i) {
            double want[3], moved_by;
            reference_vertex(m, world, rest, i, unit, want, moved_by);
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(verts[6 * i + c] - want[c]));
            moved += moved_by > 0.05;
        }
    }
    EXPECT_LT(worst, 1e-3 * r.height);
    EXPECT_GT(moved, 500);  // the animation really swings the limbs far from the rest
}

// The same replay through a motion file: zrv motion's clip extraction from the
// model's own animation (the importer's scene reader, joint map and floor),
// written and read back as a motion file, played on the model's imported rig.
TEST(ImportAnimation, MinetestClipAsMotionFileReproducesGltfSkinning) {
    const std::string path = ZRV_TEST_DATA "/minetest/character.glb";
    std::vector<unsigned char> bytes, map;
    std::string error;
    ASSERT_TRUE(zkit::read_file(ZRV_TEST_DATA "/minetest/character_map.json", 1 << 20, map, error)) << error;
    ASSERT_TRUE(zkit::read_file(path, 1 << 24, bytes, error)) << error;
    zimport::Options o;
    o.map_json.assign(map.begin(), map.end());
    zimport::Result r;
    ASSERT_TRUE(zimport::import_file(path, o, r, error)) << error;
    const std::vector<uint8_t> &blob = r.blob;
    const zview::RigView rig = zview::read_rig(blob.data());

    zimport::Scene scene;
    ASSERT_TRUE(zimport::read_model_scene(path, scene, error)) << error;
    ASSERT_EQ(scene.clips.size(), 1u);
    zimport::MotionOptions mo;
    mo.map_json = o.map_json;
    mo.fps = 60;  // the clip's key rate: motion frame k is key k
    zimport::MotionResult made;
    ASSERT_TRUE(zimport::model_motion(scene, "", mo, made, error)) << error;
    const std::vector<uint8_t> file = zkit::encode_motion(made.motion);
    zkit::Motion motion;
    ASSERT_TRUE(zkit::parse_motion(file.data(), file.size(), motion, error)) << error;

    tinygltf::TinyGLTF loader;
    tinygltf::Model m;
    std::string err, warn;
    ASSERT_TRUE(loader.LoadBinaryFromMemory(&m, &err, &warn, bytes.data(), (unsigned)bytes.size())) << err;
    const int times = m.animations[0].samplers[0].input;
    const size_t keys = m.accessors[times].count;
    ASSERT_EQ(motion.frame_count(), keys);
    const std::vector<Mat> rest = world_of(m, pose_at(m, SIZE_MAX));
    double worst = 0;
    int moved = 0;
    for (size_t key = 0; key < keys; key += 11) {
        EXPECT_NEAR(get(m, times, key, 0), get(m, times, 0, 0) + key / 60.0, 1e-5);  // frame k: the clip start + k/60
        const std::vector<Mat> world = world_of(m, pose_at(m, key));
        std::vector<float> bones(12 * rig.bone_count), verts(6 * rig.vertex_count);
        ASSERT_EQ(zrv_evaluate(blob.data(), (uint32_t)blob.size(), motion.frame((uint32_t)key), 0, bones.data(),
                               (uint32_t)bones.size(), verts.data(), (uint32_t)verts.size()),
                  0);
        for (size_t i = 0; i < rig.vertex_count; ++i) {
            double want[3], moved_by;
            reference_vertex(m, world, rest, i, 0.1, want, moved_by);
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(verts[6 * i + c] - want[c]));
            moved += moved_by > 0.05;
        }
    }
    EXPECT_LT(worst, 1e-3 * r.height);
    EXPECT_GT(moved, 500);
}

}  // namespace
