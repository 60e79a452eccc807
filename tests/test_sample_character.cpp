// The kit's sample character and its source motion: a valid rig in both
// versions whose bind data, corrections and hierarchy agree with the source
// skeleton, so that the motion drives it the way the demo shows.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rig_writer.h"
#include "sample_character.h"
#include "zoravel.h"

namespace {

struct Built {
    zkit::Rig rig;
    zkit::Blob blob;
};

Built build(uint32_t version) {
    Built b{zkit::sample_character(version), {}};
    b.blob = zkit::write(b.rig);
    return b;
}

// Rotation block of the bind pose: the transpose of inverse_bind's.
float bind_rotation(const zkit::Bone &bone, int r, int c) { return bone.inverse_bind.m[4 * c + r]; }

class SampleCharacter : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SampleCharacter, IsAValidRigOfTheAdvertisedShape) {
    const uint32_t version = GetParam();
    Built b = build(version);
    ASSERT_EQ(zrv_validate(b.blob.data(), b.blob.size()), ZRV_OK);
    const zkit::Rig &rig = b.rig;

    EXPECT_EQ(rig.version, version);
    if (version == 3) {
        EXPECT_GE(rig.parts.size(), 19u);
        EXPECT_GT(rig.vertices.size(), ZRV_MAX_VERTICES_V2) << "a version-3 rig may use more than 4096 vertices";
    } else {
        EXPECT_EQ(rig.parts.size(), 18u);
    }
    // Every vertex belongs to a part, so converting every part covers the mesh.
    std::vector<int> in_part(rig.vertices.size(), 0);
    for (const auto &part : rig.parts)
        for (uint32_t v : part) in_part[v] = 1;
    for (size_t v = 0; v < in_part.size(); ++v) ASSERT_TRUE(in_part[v]) << "vertex " << v << " is in no part";

    // Skin weights: at most four bones per vertex, and blends across the joints.
    size_t blended = 0;
    for (const zkit::Vertex &v : rig.vertices) {
        EXPECT_GE(v.weight_count, 1u);
        EXPECT_LE(v.weight_count, 4u);
        blended += v.weight_count >= 2;
    }
    EXPECT_GT(blended, rig.vertices.size() / 4);

    // The root bone hangs from a parent and is the bone source joint 0 turns.
    ASSERT_LT(rig.root_bone, rig.bones.size());
    EXPECT_GE(rig.bones[rig.root_bone].parent, 0);
    EXPECT_EQ(rig.bones[rig.root_bone].source_joint, 0);

    // Exactly one bone hangs on each web anchor joint: the library finds it.
    std::vector<float> bones(12 * rig.bones.size());
    const std::vector<float> pose = zkit::sample_rest_pose(rig.source_rest);
    ASSERT_EQ(zrv_pose(b.blob.data(), b.blob.size(), pose.data(), 0, bones.data(), (uint32_t)bones.size()), ZRV_OK);
    const FixedMatrix3 fixed = {{4096, 0, 0, 0, 4096, 0, 0, 0, 4096}};
    const IntVec3 origin = {0, 0, 0}, previous = {0, 0, 0};
    for (int32_t selector : {5, 10}) {
        IntVec3 anchor;
        EXPECT_EQ(zrv_web_target(b.blob.data(), b.blob.size(), bones.data(), (uint32_t)bones.size(), selector, &fixed,
                                 &origin, &previous, 0, &anchor),
                  ZRV_OK)
            << "selector " << selector;
    }
}

// With the source skeleton at rest every bone reaches its bind pose, so the
// mesh skins to its rest shape; without the corrections it does not.
TEST_P(SampleCharacter, RestSourcePoseSkinsToTheRestMesh) {
    Built b = build(GetParam());
    const zkit::Rig &rig = b.rig;
    const std::vector<float> pose = zkit::sample_rest_pose(rig.source_rest);
    std::vector<float> bones(12 * rig.bones.size()), verts(6 * rig.vertices.size());
    auto deviation = [&](int32_t flags, float &position, float &normal) {
        ASSERT_EQ(zrv_evaluate(b.blob.data(), b.blob.size(), pose.data(), flags, bones.data(),
                               (uint32_t)bones.size(), verts.data(), (uint32_t)verts.size()),
                  ZRV_OK);
        position = normal = 0;
        for (size_t i = 0; i < rig.vertices.size(); ++i)
            for (int k = 0; k < 3; ++k) {
                position = std::max(position, std::fabs(verts[6 * i + k] - rig.vertices[i].position[k]));
                normal = std::max(normal, std::fabs(verts[6 * i + 3 + k] - rig.vertices[i].normal[k]));
            }
    };
    float position, normal;
    deviation(0, position, normal);
    EXPECT_LT(position, 1e-5f);
    EXPECT_LT(normal, 1e-5f);
    deviation(ZRV_FLAG_SKIP_CORRECTION, position, normal);
    EXPECT_GT(position, 0.01f) << "the corrections should matter";
}

INSTANTIATE_TEST_SUITE_P(Versions, SampleCharacter, ::testing::Values(3u, 2u));

// Under the motion, the bone a source joint drives sits where that joint is
// (times the rig's scale) and turns with it: rotation = joint rotation times
// the bone's bind rotation. The source rotations are proper rotations and the
// root travels.
TEST(SampleMotion, DrivesEveryJointBoneAlongWithTheSourceSkeleton) {
    Built b = build(3);
    const zkit::Rig &rig = b.rig;
    const double target[3] = {-0.6, 2.6, 1.3};
    std::vector<float> bones(12 * rig.bones.size());
    float root_start_z = 0;
    for (double t : {0.0, 0.25, 0.5, 0.75, 1.0, 1.5}) {
        SCOPED_TRACE(t);
        const std::vector<float> pose = zkit::sample_motion(rig.source_rest, t, target);
        ASSERT_EQ(pose.size(), 216u);
        for (int j = 0; j < 18; ++j) {
            const float *s = &pose[12 * j];
            double det = s[0] * ((double)s[5] * s[10] - (double)s[6] * s[9]) -
                         s[1] * ((double)s[4] * s[10] - (double)s[6] * s[8]) +
                         s[2] * ((double)s[4] * s[9] - (double)s[5] * s[8]);
            EXPECT_NEAR(det, 1.0, 1e-5) << "joint " << j;
            for (int a = 0; a < 3; ++a)
                for (int c = 0; c < 3; ++c) {
                    double d = (double)s[a] * s[c] + (double)s[4 + a] * s[4 + c] + (double)s[8 + a] * s[8 + c];
                    EXPECT_NEAR(d, a == c ? 1.0 : 0.0, 1e-5) << "joint " << j;
                }
        }
        if (t == 0.0) root_start_z = pose[11];
        ASSERT_EQ(zrv_pose(b.blob.data(), b.blob.size(), pose.data(), 0, bones.data(), (uint32_t)bones.size()),
                  ZRV_OK);
        for (size_t i = 0; i < rig.bones.size(); ++i) {
            const int j = rig.bones[i].source_joint;
            if (j < 0) continue;
            const float *m = &bones[12 * i], *s = &pose[12 * j];
            for (int r = 0; r < 3; ++r) {
                EXPECT_NEAR(m[4 * r + 3], rig.source_scale * s[4 * r + 3], 1e-4) << "bone " << i << " row " << r;
                for (int c = 0; c < 3; ++c) {
                    double want = 0;
                    for (int k = 0; k < 3; ++k) want += (double)s[4 * r + k] * bind_rotation(rig.bones[i], k, c);
                    EXPECT_NEAR(m[4 * r + c], want, 1e-5) << "bone " << i << " (" << r << ", " << c << ")";
                }
            }
        }
    }
    const std::vector<float> end = zkit::sample_motion(rig.source_rest, 1.5, target);
    EXPECT_GT(end[11] - root_start_z, 0.5f) << "the walk should carry the root forward";
}

}  // namespace
