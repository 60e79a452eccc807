// zrv_evaluate: argument checks and what they leave written, the renormalisation
// edges, signed zeros, the partial output of status 17, bit-for-bit agreement
// with the plain reference model on random rigs, and concurrent callers.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "guard_page.h"
#include "rig_writer.h"
#include "skin_reference.h"
#include "zoravel.h"

namespace {

using ref::bits;

using ztest::first_touched;
using ztest::kSentinel;
using ref::sentinel_array;
using ref::kNaN;

struct Outcome {
    int32_t status;
    std::vector<float> bones, verts;
};

// Evaluates into sentinel-filled arrays that are `spare` floats longer than
// the rig needs, passing their full sizes as capacities.
Outcome evaluate(const zkit::Blob &blob, const std::vector<float> &src, int32_t flags, size_t spare = 6) {
    const uint32_t nb = blob.get_u32(zkit::hdr::bone_count);
    const uint32_t nv = blob.get_u32(zkit::hdr::vertex_count);
    Outcome r{0, sentinel_array(12 * nb + spare), sentinel_array(6 * nv + spare)};
    r.status = zrv_evaluate(blob.data(), blob.size(), src.data(), flags, r.bones.data(),
                            (uint32_t)r.bones.size(), r.verts.data(), (uint32_t)r.verts.size());
    return r;
}

// Checks a run against the reference model: status, the whole bone array, the
// stored prefix of the vertex array, and nothing written after it.
void expect_matches_model(const Outcome &run, const zkit::Rig &rig, const std::vector<float> &src,
                          int32_t flags) {
    const ref::Evaluation want = ref::evaluate(rig, src.data(), flags);
    ASSERT_EQ(run.status, want.status);
    const size_t nb = 12 * rig.bones.size();
    EXPECT_EQ(ref::describe_difference(run.bones.data(), want.bones.data(), nb), "identical")
        << "bone matrices";
    EXPECT_EQ(first_touched(run.bones, nb, run.bones.size()), -1) << "written past the bones";
    EXPECT_EQ(ref::describe_difference(run.verts.data(), want.written.data(), want.written.size()),
              "identical")
        << "skinned vertices";
    EXPECT_EQ(first_touched(run.verts, want.written.size(), run.verts.size()), -1)
        << "written past the last stored value";
}

// A rig whose bones are given and whose vertices are each weighted 1 on one bone.
zkit::Rig rig_with(std::vector<zkit::Bone> bones, std::vector<zkit::Vertex> verts,
                   std::vector<uint32_t> vertex_bone) {
    zkit::Rig rig;
    rig.version = 2;
    rig.bones = std::move(bones);
    rig.vertices = std::move(verts);
    for (size_t i = 0; i < rig.vertices.size(); ++i) {
        rig.vertices[i].first_weight = (uint32_t)i;
        rig.vertices[i].weight_count = 1;
        rig.weights.push_back(zkit::Weight{vertex_bone[i], 1.0f});
    }
    return rig;
}

zkit::Vertex vertex(float px, float py, float pz, float nx, float ny, float nz) {
    zkit::Vertex v;
    v.position[0] = px, v.position[1] = py, v.position[2] = pz;
    v.normal[0] = nx, v.normal[1] = ny, v.normal[2] = nz;
    return v;
}

void expect_vertex(const Outcome &run, size_t i, const float (&want)[6]) {
    for (int e = 0; e < 6; ++e)
        EXPECT_EQ(bits(run.verts[6 * i + e]), bits(want[e]))
            << "vertex " << i << " float " << e << ": got " << run.verts[6 * i + e] << ", want "
            << want[e];
}

// ---------------------------------------------------------------------------

struct StatusCase {
    const char *name;
    bool bad_blob;
    int source;  // 0 valid, 1 null, 2 NaN
    bool null_bones, null_verts;
    long bones_delta, verts_delta;  // capacities relative to 12 * bones, 6 * vertices
    int32_t want;
};

TEST(EvaluateStatus, ChecksRunInOrderAndFailuresWriteNothing) {
    const zkit::Rig rig = zkit::small_rig(3, 4, 12);
    const zkit::Blob good = zkit::write(rig);
    zkit::Blob bad = good;
    bad.put_f32(bad.vertex(7) + zkit::vert::position + 4, kNaN);
    ASSERT_EQ(zrv_validate(bad.data(), bad.size()), ZRV_ERR_VERTEX_VALUE);
    const std::vector<float> src = zkit::rest_source_pose();
    std::vector<float> nan_src = src;
    nan_src[100] = kNaN;

    const StatusCase cases[] = {
        {"bad blob, everything else null", true, 1, true, true, 0, 0, ZRV_ERR_VERTEX_VALUE},
        {"null vertex array", false, 0, false, true, 0, 0, ZRV_ERR_POSE_ARGS},
        {"null vertex array beats a NaN pose", false, 2, false, true, 0, 0, ZRV_ERR_POSE_ARGS},
        {"vertex capacity one float short", false, 0, false, false, 0, -1, ZRV_ERR_POSE_ARGS},
        {"short vertex capacity beats a null pose", false, 1, true, false, 0, -1, ZRV_ERR_POSE_ARGS},
        {"null source pose", false, 1, false, false, 0, 0, ZRV_ERR_POSE_ARGS},
        {"null bone array", false, 0, true, false, 0, 0, ZRV_ERR_POSE_ARGS},
        {"bone capacity one float short", false, 0, false, false, -1, 0, ZRV_ERR_POSE_ARGS},
        {"NaN in the source pose", false, 2, false, false, 0, 0, ZRV_ERR_POSE_VALUE},
        {"both capacities exact", false, 0, false, false, 0, 0, ZRV_OK},
    };
    // On guarded buffers (guard_page.h): blob and source pose end at an
    // inaccessible page and are read-only, each output holds exactly the
    // capacity passed and is read-only when the call must fail.
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.name);
        const zkit::Blob &blob = c.bad_blob ? bad : good;
        zguard::Buffer g_blob = zguard::Buffer::of(blob.bytes), g_src = zguard::Buffer::of(c.source == 2 ? nan_src : src);
        g_blob.seal();
        g_src.seal();
        const uint32_t bones_capacity = (uint32_t)(48 + c.bones_delta), verts_capacity = (uint32_t)(72 + c.verts_delta);
        zguard::Buffer bones = zguard::Buffer::of(sentinel_array(bones_capacity)),
                       verts = zguard::Buffer::of(sentinel_array(verts_capacity));
        if (c.want != ZRV_OK) bones.seal(), verts.seal();
        int32_t st = zrv_evaluate(g_blob.data(), g_blob.size32(), c.source == 1 ? nullptr : g_src.as<float>(), 0,
                                  c.null_bones ? nullptr : bones.as<float>(), bones_capacity,
                                  c.null_verts ? nullptr : verts.as<float>(), verts_capacity);
        EXPECT_EQ(st, c.want);
        if (st == ZRV_OK) {
            Outcome run{st, bones.to_vector<float>(), verts.to_vector<float>()};
            expect_matches_model(run, rig, src, 0);
        }
    }
    EXPECT_EQ(zrv_evaluate(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), ZRV_ERR_HEADER);
}

// ---------------------------------------------------------------------------
// Single vertices on identity bones, results derived by hand.

TEST(EvaluateVertex, IdentitySkinningReturnsTheRestPositionAndUnitNormal) {
    zkit::Rig rig = rig_with({zkit::Bone{}}, {vertex(-0.0f, 1.5f, -2.25f, 3, 0, 4)}, {0});
    Outcome run = evaluate(zkit::write(rig), zkit::rest_source_pose(), 0);
    ASSERT_EQ(run.status, ZRV_OK);
    const float k = 1.0f / 5.0f;  // 1 / sqrt(25)
    expect_vertex(run, 0, {0.0f, 1.5f, -2.25f, 3 * k, 0 * k, 4 * k});
}

TEST(EvaluateVertex, AccumulatorsStartFromPositiveZero) {
    // Every term of the transformed point and direction is -0: the source
    // joint 0 sits at -0 (so the root displacement is -0), rest_world and
    // inverse_bind translations are -0, and so is the rest vertex. Sums that
    // started from their first term would keep -0; the accumulators start at
    // +0 and a zero normal is not renormalised, so every output is +0.
    const float z = -0.0f;
    zkit::Bone b;
    b.rest_world = zkit::translation34(z, z, z);
    b.inverse_bind = zkit::translation34(z, z, z);
    zkit::Rig rig = rig_with({b}, {vertex(z, z, z, z, z, z)}, {0});
    std::vector<float> src = zkit::rest_source_pose();
    src[3] = src[7] = src[11] = z;
    Outcome run = evaluate(zkit::write(rig), src, 0);
    ASSERT_EQ(run.status, ZRV_OK);
    expect_vertex(run, 0, {0, 0, 0, 0, 0, 0});
}

TEST(EvaluateVertex, RenormalisationEdges) {
    // x * x rounds to exactly the single-precision value of 1e-12.
    const float at = 0x1.0c6f7ap-20f;
    ASSERT_EQ(at * at, 1e-12f);
    const float above = std::nextafter(at, 1.0f);
    ASSERT_GT(above * above, 1e-12f);
    const float big = 1e20f;  // finite, but its square overflows

    zkit::Rig rig = rig_with({zkit::Bone{}},
                             {vertex(1, 2, 3, at, 0, 0), vertex(1, 2, 3, above, 0, 0),
                              vertex(1, 2, 3, 0, 0, 0), vertex(1, 2, 3, big, -big, 0)},
                             {0, 0, 0, 0});
    Outcome run = evaluate(zkit::write(rig), zkit::rest_source_pose(), 0);
    ASSERT_EQ(run.status, ZRV_OK);
    // q equal to the threshold: emitted unscaled.
    expect_vertex(run, 0, {1, 2, 3, at, 0, 0});
    // One step above: scaled by 1 / sqrt(q).
    const float k = 1.0f / std::sqrt(above * above);
    expect_vertex(run, 1, {1, 2, 3, above * k, 0, 0});
    // q = 0: the zero normal comes back as it is.
    expect_vertex(run, 2, {1, 2, 3, 0, 0, 0});
    // q = inf: k = 1 / sqrt(inf) = +0, so the normal becomes signed zeros.
    expect_vertex(run, 3, {1, 2, 3, 0.0f, -0.0f, 0.0f});
}

TEST(EvaluateVertex, WeightScalesTheWholePointAndNormalsTakeTheRotationBlock) {
    // Vertex p = (1, 2, 3), n = (1, 1, 0), weighted 0.5 / 0.5 over two bones:
    //   bone 0: posed = scale (2, 1, 1) then translate (10, 0, 0), inverse_bind I
    //           point (12, 2, 3), direction through the rotation block (2, 1, 0)
    //   bone 1: posed = translate (0, -4, 0), inverse_bind = translate (0, 0, 6)
    //           point (1, -2, 9), direction (1, 1, 0)
    // P = 0.5 (12, 2, 3) + 0.5 (1, -2, 9) = (6.5, +0, 6), all exact. Adding the
    // translations unweighted would give (11.5, -2, 9).
    // N = 0.5 (2, 1, 0) + 0.5 (1, 1, 0) = (1.5, 1, 0), q = 3.25, then scaled by
    // 1 / sqrt(3.25). The inverse transpose would give (0.75, 1, 0) instead.
    zkit::Bone scaled, shifted;
    scaled.rest_world = zkit::identity34();
    scaled.rest_world.m[0] = 2, scaled.rest_world.m[3] = 10;
    shifted.rest_world = zkit::translation34(0, -4, 0);
    shifted.inverse_bind = zkit::translation34(0, 0, 6);
    zkit::Rig rig;
    rig.version = 2;
    rig.bones = {scaled, shifted};
    rig.vertices = {vertex(1, 2, 3, 1, 1, 0)};
    rig.vertices[0].weight_count = 2;
    rig.weights = {zkit::Weight{0, 0.5f}, zkit::Weight{1, 0.5f}};
    Outcome run = evaluate(zkit::write(rig), zkit::rest_source_pose(), 0);
    ASSERT_EQ(run.status, ZRV_OK);
    const float k = 1.0f / std::sqrt(3.25f);
    expect_vertex(run, 0, {6.5f, 0.0f, 6.0f, 1.5f * k, 1.0f * k, 0.0f});

    // The same vertex on bone 0 alone, weight 1: the scale shows in the point
    // and in the direction before renormalisation, (2, 1, 0) / sqrt(5).
    rig.vertices[0].weight_count = 1;
    rig.weights[0].weight = 1.0f;
    run = evaluate(zkit::write(rig), zkit::rest_source_pose(), 0);
    ASSERT_EQ(run.status, ZRV_OK);
    const float k0 = 1.0f / std::sqrt(5.0f);
    expect_vertex(run, 0, {12.0f, 2.0f, 3.0f, 2.0f * k0, 1.0f * k0, 0.0f});
}

TEST(EvaluateVertex, WeightsAreUsedAsStoredNotRescaled) {
    // Two identity bones, weights summing to 0.9999 (within the tolerance).
    zkit::Rig rig;
    rig.version = 2;
    rig.bones.resize(2);
    rig.vertices = {vertex(10, -20, 0.5f, 0, 2, 0)};
    rig.vertices[0].weight_count = 2;
    const float w0 = 0.6f, w1 = 0.3999f;
    rig.weights = {zkit::Weight{0, w0}, zkit::Weight{1, w1}};
    const zkit::Blob blob = zkit::write(rig);
    ASSERT_EQ(zrv_validate(blob.data(), blob.size()), ZRV_OK);
    Outcome run = evaluate(blob, zkit::rest_source_pose(), 0);
    ASSERT_EQ(run.status, ZRV_OK);
    float want[6];
    const float rest[3] = {10, -20, 0.5f};
    for (int r = 0; r < 3; ++r) {
        float p = 0.0f;
        p = p + w0 * rest[r];
        p = p + w1 * rest[r];
        want[r] = p;
    }
    EXPECT_NE(want[0], 10.0f);  // the sum 0.9999 shows in the position
    float ny = 0.0f;
    ny = ny + w0 * 2.0f;
    ny = ny + w1 * 2.0f;
    const float k = 1.0f / std::sqrt(ny * ny);
    want[3] = 0, want[4] = ny * k, want[5] = 0;
    expect_vertex(run, 0, want);
    EXPECT_NEAR(run.verts[4], 1.0f, 1e-6f);
}

// ---------------------------------------------------------------------------
// Status 17 and the values written before it.

TEST(EvaluateOverflow, FirstNonFinitePositionStopsAfterTheValuesBeforeIt) {
    // Bone 1's rest_world row 1 scales y by 3e38: vertex 3 (y = 10) overflows
    // in its y position. Vertices 0 to 2 ride bone 0, as does vertex 4.
    zkit::Bone plain;
    zkit::Bone stretch;
    stretch.rest_world.m[5] = 3e38f;
    zkit::Rig rig = rig_with({plain, stretch},
                             {vertex(1, 2, 3, 0, 0, 1), vertex(4, 5, 6, 0, 1, 0),
                              vertex(7, 8, 9, 1, 0, 0), vertex(0.5f, 10, 0, 0, 0, 1),
                              vertex(1, 1, 1, 0, 0, 1)},
                             {0, 0, 0, 1, 0});
    const std::vector<float> src = zkit::rest_source_pose();
    Outcome run = evaluate(zkit::write(rig), src, 0, 30);
    ASSERT_EQ(run.status, ZRV_ERR_OUTPUT_VALUE);
    expect_vertex(run, 0, {1, 2, 3, 0, 0, 1});
    expect_vertex(run, 1, {4, 5, 6, 0, 1, 0});
    expect_vertex(run, 2, {7, 8, 9, 1, 0, 0});
    EXPECT_EQ(bits(run.verts[18]), bits(0.5f));  // vertex 3's x position
    EXPECT_EQ(first_touched(run.verts, 19, run.verts.size()), -1) << "float 19 onward";
    // The bone array is complete.
    const std::vector<float> bones = ref::pose(rig, src.data(), 0);
    EXPECT_EQ(ref::describe_difference(run.bones.data(), bones.data(), 24), "identical");
    EXPECT_EQ(first_touched(run.bones, 24, run.bones.size()), -1);
}

TEST(EvaluateOverflow, NaNNormalSkipsRenormalisationAndStopsAtNormalY) {
    // Row 1 of bone 1 is (1e10, 1e10, 0): the direction's y is
    // 1e10 * 1e30 + 1e10 * -1e30 = inf - inf = NaN, while the position stays
    // finite. q is NaN, the normal is emitted unscaled, and the y normal fails.
    zkit::Bone plain;
    zkit::Bone shear;
    shear.rest_world.m[4] = 1e10f;
    shear.rest_world.m[5] = 1e10f;
    zkit::Rig rig = rig_with({plain, shear},
                             {vertex(1, 2, 3, 0, 0, 1), vertex(1, 1, 1, 1e30f, -1e30f, 2)}, {0, 1});
    Outcome run = evaluate(zkit::write(rig), zkit::rest_source_pose(), 0);
    ASSERT_EQ(run.status, ZRV_ERR_OUTPUT_VALUE);
    expect_vertex(run, 0, {1, 2, 3, 0, 0, 1});
    EXPECT_EQ(bits(run.verts[6]), bits(1.0f));
    EXPECT_EQ(bits(run.verts[7]), bits(2e10f));  // (1e10 * 1 + 1e10 * 1) + 0 * 1, finite
    EXPECT_EQ(bits(run.verts[8]), bits(1.0f));
    EXPECT_EQ(bits(run.verts[9]), bits(1e30f)) << "normal x must be stored unscaled";
    EXPECT_EQ(first_touched(run.verts, 10, run.verts.size()), -1);
}

// Each of a vertex's six values in turn the only non-finite one, in a vertex
// that sits inside a full block of every path (vertex 13 of 20): the status is
// 17, the values before it are stored and nothing after it. Bone 1 (vertex
// 13's only bone) is the identity but for one row of its rest_world:
//   position r: element (r, r) is 3e38 and the vertex's coordinate r is 10, so
//               that row's point overflows to inf while its direction is
//               3e38 * 0 = 0 (normal component r is 0);
//   normal r:   the row is (1e10, 1e10, 0) and the normal (1e30, -1e30, 2), so
//               the direction is inf + -inf = NaN in that row only, while the
//               point stays 1e10 + 1e10 = 2e10; q is NaN, the normal is stored
//               unscaled up to the NaN.
TEST(EvaluateOverflow, EachValueAloneNonFinite) {
    for (int e = 0; e < 6; ++e) {
        SCOPED_TRACE(testing::Message() << "value " << e << " non-finite");
        const int r = e % 3;
        zkit::Bone plain, odd;
        zkit::Vertex bad;
        float want[6];
        if (e < 3) {
            odd.rest_world.m[5 * r] = 3e38f;
            bad = vertex(1, 2, 3, 1, 1, 1);
            bad.position[r] = 10, bad.normal[r] = 0;
            for (int k = 0; k < 3; ++k) want[k] = bad.position[k];
        } else {
            odd.rest_world.m[4 * r] = 1e10f, odd.rest_world.m[4 * r + 1] = 1e10f, odd.rest_world.m[4 * r + 2] = 0;
            bad = vertex(1, 1, 1, 1e30f, -1e30f, 2);
            for (int k = 0; k < 3; ++k) want[k] = k == r ? 2e10f : 1.0f;
            want[3] = 1e30f, want[4] = -1e30f, want[5] = 2;
        }
        std::vector<zkit::Vertex> verts;
        std::vector<uint32_t> on;
        for (int i = 0; i < 20; ++i) {
            verts.push_back(i == 13 ? bad : vertex((float)i, 1, 2, 0, 0, 1));
            on.push_back(i == 13 ? 1 : 0);
        }
        const zkit::Rig rig = rig_with({plain, odd}, verts, on);
        const std::vector<float> src = zkit::rest_source_pose();
        const Outcome run = evaluate(zkit::write(rig), src, 0);
        ASSERT_EQ(run.status, ZRV_ERR_OUTPUT_VALUE);
        for (int i = 0; i < 13; ++i) expect_vertex(run, (size_t)i, {(float)i, 1, 2, 0, 0, 1});
        for (int k = 0; k < e; ++k) EXPECT_EQ(bits(run.verts[78 + k]), bits(want[k])) << "float " << k;
        EXPECT_EQ(first_touched(run.verts, 78 + e, run.verts.size()), -1) << "float " << e << " onward";
        expect_matches_model(run, rig, src, 0);
    }
}

TEST(EvaluateOverflow, RandomRigsStopWhereTheModelDoes) {
    // Random rigs posed by a source pose in which one joint's rotation block is
    // scaled up until some, but not all, skinned values overflow. Where the
    // first non-finite value appears (position or normal, early or late) is
    // up to the model; the status, the stored prefix and the untouched rest
    // must agree with it.
    ref::RigShape shape;
    shape.bones = 64;
    shape.vertices = 1000;
    // Chosen so that the first failure falls early and late, in a position
    // and in a normal (with glibc's sin/cos behind the generator: vertex 1
    // position y, vertex 340 and 964 normal x, vertex 196 and 59 position x).
    const struct {
        uint32_t seed;
        int joint;
        float factor;
    } cases[] = {{900, 0, 1e33f}, {901, 10, 1e19f}, {902, 0, 1e19f}, {903, 10, 1e36f}, {904, 3, 1e37f}};
    for (const auto &c : cases) {
        ref::RigMaker maker(c.seed);
        const zkit::Rig rig = maker.rig(shape);
        std::vector<float> src = maker.source_pose();
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) src[12 * c.joint + 4 * r + k] *= c.factor;
        const ref::Evaluation model = ref::evaluate(rig, src.data(), 0);
        SCOPED_TRACE(testing::Message() << "joint " << c.joint << ", model stops at float "
                                        << model.written.size());
        ASSERT_EQ(model.status, ZRV_ERR_OUTPUT_VALUE) << "this case no longer overflows";
        const zkit::Blob blob = zkit::write(rig);
        for (int32_t flags : {0, 1}) {
            SCOPED_TRACE(flags);
            expect_matches_model(evaluate(blob, src, flags), rig, src, flags);
        }
    }
}

// ---------------------------------------------------------------------------
// Pose flags and the bind pose.

TEST(EvaluateFlags, BindPoseWithRigidInverseBindsGivesBackTheRestMesh) {
    ref::RigMaker maker(77);
    ref::RigShape shape;
    shape.bones = 30;
    shape.vertices = 300;
    shape.extreme_values = false;
    zkit::Rig rig = maker.rig(shape);
    for (zkit::Bone &b : rig.bones)
        b.inverse_bind = zkit::rotation34(maker.uniform(-1, 1), maker.uniform(-1, 1), 1,
                                          maker.uniform(-3, 3), maker.uniform(-9, 9),
                                          maker.uniform(-9, 9), maker.uniform(-9, 9));
    Outcome run = evaluate(zkit::write(rig), maker.source_pose(), ZRV_FLAG_BIND_POSE);
    ASSERT_EQ(run.status, ZRV_OK);
    for (size_t i = 0; i < rig.vertices.size(); ++i)
        for (int k = 0; k < 3; ++k) {
            const float rest = rig.vertices[i].position[k];
            EXPECT_NEAR(run.verts[6 * i + k], rest, 1e-3f * (1.0f + std::fabs(rest)))
                << "vertex " << i << " axis " << k;
        }
}

TEST(EvaluateFlags, BitsAboveTheTwoFlagsAreIgnored) {
    ref::RigMaker maker(31);
    ref::RigShape shape;
    shape.bones = 20;
    shape.vertices = 200;
    const zkit::Rig rig = maker.rig(shape);
    const zkit::Blob blob = zkit::write(rig);
    const std::vector<float> src = maker.source_pose();
    for (int32_t flags : {4, 256, INT_MIN, 6, -1}) {
        SCOPED_TRACE(flags);
        Outcome with_extra = evaluate(blob, src, flags);
        Outcome plain = evaluate(blob, src, flags & 3);
        ASSERT_EQ(with_extra.status, plain.status);
        EXPECT_EQ(ref::describe_difference(with_extra.verts.data(), plain.verts.data(),
                                           plain.verts.size()),
                  "identical");
        EXPECT_EQ(ref::describe_difference(with_extra.bones.data(), plain.bones.data(),
                                           plain.bones.size()),
                  "identical");
    }
}

// ---------------------------------------------------------------------------
// Random rigs against the reference model: the main guard on the skinning path.

using ref::RandomCase;

TEST(EvaluateReference, RandomRigsMatchTheModelBitForBit) {
    auto shape = [](uint32_t version, uint32_t bones, uint32_t verts, uint32_t weights,
                    ref::Hierarchy h, bool extreme) {
        ref::RigShape s;
        s.version = version, s.bones = bones, s.vertices = verts, s.max_weights = weights;
        s.hierarchy = h, s.extreme_values = extreme;
        return s;
    };
    zkit::Layout odd;
    odd.gap = 5;
    odd.gap_fill = 0xFF;
    zkit::Layout v2_shuffled = odd;
    v2_shuffled.order = {zkit::Section::Vertices, zkit::Section::Weights, zkit::Section::Parts,
                         zkit::Section::Bones,    zkit::Section::PartLists, zkit::Section::Triangles,
                         zkit::Section::Extra};
    const RandomCase cases[] = {
        {"largest: 256 bones, 8192 vertices, up to 4 weights",
         shape(3, 256, 8192, 4, ref::Hierarchy::Random, true), {}, 0},
        {"deep chain, up to 8 weights, odd vertex count",
         shape(3, 256, 1531, 8, ref::Hierarchy::Chain, true), odd, 1},
        {"flat, single weights", shape(3, 200, 777, 1, ref::Hierarchy::Flat, true), {}, 2},
        {"star, ordinary values", shape(3, 40, 3000, 3, ref::Hierarchy::Star, false), odd, 3},
        {"version 2, shuffled sections", shape(2, 33, 4096, 5, ref::Hierarchy::Random, true),
         v2_shuffled, 1},
        {"one bone, a handful of vertices", shape(2, 1, 13, 2, ref::Hierarchy::Flat, true), {}, 0},
    };
    uint32_t seed = 2000;
    for (const RandomCase &c : cases) {
        ref::RigMaker maker(seed++);
        const zkit::Rig rig = maker.rig(c.shape);
        const zkit::Blob blob = zkit::write(rig, c.layout);
        ASSERT_EQ(zrv_validate(blob.data(), blob.size()), ZRV_OK) << c.name;
        std::vector<uint8_t> shifted(c.misalign + blob.size());
        std::memcpy(shifted.data() + c.misalign, blob.data(), blob.size());
        const std::vector<float> src = maker.source_pose();
        for (int32_t flags = 0; flags < 4; ++flags) {
            SCOPED_TRACE(testing::Message() << c.name << ", flags " << flags);
            Outcome run{0, sentinel_array(12 * rig.bones.size() + 5),
                    sentinel_array(6 * rig.vertices.size() + 5)};
            run.status = zrv_evaluate(shifted.data() + c.misalign, blob.size(), src.data(), flags,
                                      run.bones.data(), UINT32_MAX, run.verts.data(), UINT32_MAX);
            expect_matches_model(run, rig, src, flags);
            EXPECT_EQ(run.status, ZRV_OK);
        }
    }
}

TEST(EvaluateReference, ModelRigsExerciseTheEdgesTheyAreMeantTo) {
    // Guards the generator: the comparison above only means something if the
    // random rigs do reach subnormals, signed zeros and the renormalisation
    // edges in the skinned output.
    ref::RigMaker maker(2000);
    ref::RigShape s;
    s.bones = 256, s.vertices = 8192;
    const zkit::Rig rig = maker.rig(s);
    const ref::Evaluation e = ref::evaluate(rig, maker.source_pose().data(), 0);
    ASSERT_EQ(e.status, 0);
    size_t subnormal = 0, negative_zero = 0, unscaled = 0, zeroed = 0, multi = 0;
    for (const zkit::Vertex &v : rig.vertices) multi += v.weight_count > 1;
    for (size_t i = 0; i < rig.vertices.size(); ++i) {
        const float *o = &e.written[6 * i];
        for (int k = 0; k < 6; ++k) {
            subnormal += std::fpclassify(o[k]) == FP_SUBNORMAL;
            negative_zero += bits(o[k]) == 0x80000000u;
        }
        const float len = std::sqrt(o[3] * o[3] + o[4] * o[4] + o[5] * o[5]);
        unscaled += len > 0 && len < 1e-6f;
        zeroed += len == 0;
    }
    EXPECT_GT(subnormal, 0u);
    EXPECT_GT(negative_zero, 0u);
    EXPECT_GT(unscaled, 0u);
    EXPECT_GT(zeroed, 0u);
    EXPECT_GT(multi, rig.vertices.size() / 2);
}

// ---------------------------------------------------------------------------

TEST(EvaluateConcurrency, ThreadsOnTheSameRigGetTheSameBits) {
    ref::RigMaker maker(4242);
    ref::RigShape s;
    s.bones = 128, s.vertices = 4000;
    const zkit::Rig rig = maker.rig(s);
    const zkit::Blob blob = zkit::write(rig);
    const std::vector<float> src = maker.source_pose();
    const Outcome single = evaluate(blob, src, 0);
    ASSERT_EQ(single.status, ZRV_OK);

    constexpr int kThreads = 4, kRounds = 5;
    std::vector<Outcome> runs(kThreads * kRounds);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) runs[t * kRounds + r] = evaluate(blob, src, 0);
        });
    for (std::thread &t : threads) t.join();
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].status, ZRV_OK);
        EXPECT_EQ(ref::describe_difference(runs[i].verts.data(), single.verts.data(),
                                           single.verts.size()),
                  "identical");
        EXPECT_EQ(ref::describe_difference(runs[i].bones.data(), single.bones.data(),
                                           single.bones.size()),
                  "identical");
    }
}

}  // namespace
