// zrv_pose: argument checks and what they leave written, the documented
// examples, pose flags, signed zeros, and bit-for-bit agreement with the plain
// reference model on random rigs.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "rig_writer.h"
#include "guard_page.h"
#include "skin_reference.h"
#include "zoravel.h"

namespace {

using ref::bits;

using ztest::first_touched;
using ztest::kSentinel;
using ref::sentinel_array;
using ref::kNaN;
using ref::kInf;

// Index of the first float in [from, to) that no longer holds the sentinel, or -1.
// A bone record with identity matrices and no links.
zkit::Bone plain_bone(int32_t parent = -1, int32_t joint = -1) {
    zkit::Bone b;
    b.parent = parent;
    b.source_joint = joint;
    return b;
}

// A rig around the given bones, with one vertex fully weighted on bone 0.
zkit::Rig rig_of(std::vector<zkit::Bone> bones, float scale = 1.0f, uint32_t root = 0) {
    zkit::Rig rig;
    rig.version = 2;
    rig.source_scale = scale;
    rig.root_bone = root;
    rig.bones = std::move(bones);
    rig.vertices.resize(1);
    rig.weights = {zkit::Weight{0, 1.0f}};
    return rig;
}

const zkit::Mat33 kQuarterZ33 = {{0, -1, 0, 1, 0, 0, 0, 0, 1}};

void set_rotation(zkit::Mat34 &m, const zkit::Mat33 &r) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m.m[4 * i + j] = r.m[3 * i + j];
}

struct Posed {
    int32_t status;
    std::vector<float> bones;
};

// Poses into a sentinel-filled array with `spare` floats beyond 12 * bone_count.
Posed pose(const zkit::Blob &blob, const std::vector<float> &src, int32_t flags, size_t spare = 12) {
    uint32_t n = blob.get_u32(zkit::hdr::bone_count);
    Posed p{0, sentinel_array(12 * n + spare)};
    p.status = zrv_pose(blob.data(), blob.size(), src.data(), flags, p.bones.data(),
                        (uint32_t)p.bones.size());
    return p;
}

// Bone i's matrix must be exactly the given rotation rows and translation
// (bit compare, so signed zeros count).
void expect_matrix(const Posed &p, size_t bone, const float (&want)[12]) {
    for (int e = 0; e < 12; ++e)
        EXPECT_EQ(bits(p.bones[12 * bone + e]), bits(want[e]))
            << "bone " << bone << " float " << e << ": got " << p.bones[12 * bone + e] << ", want "
            << want[e];
}

std::vector<float> source_with_root_at(float x, float y, float z) {
    std::vector<float> src = zkit::rest_source_pose();
    src[3] = x, src[7] = y, src[11] = z;
    return src;
}

// ---------------------------------------------------------------------------

struct StatusCase {
    const char *name;
    int blob;             // 0 valid, 1 bad magic, 2 bad bind determinant
    int source;           // 0 valid, 1 null, 2 NaN in a joint that drives no bone
    bool null_bones;
    long capacity_delta;  // relative to 12 * bone_count
    int32_t want;
};

TEST(PoseStatus, ChecksRunInOrderAndFailuresWriteNothing) {
    const zkit::Rig rig = zkit::small_rig(3, 4, 12);
    const zkit::Blob good = zkit::write(rig);
    zkit::Blob bad_magic = good;
    bad_magic.put_u32(zkit::hdr::magic, 0x3356525Au);
    zkit::Blob bad_det = good;
    bad_det.put_f32(bad_det.bone(2) + zkit::bone::inverse_bind + 0, 0.5f);  // det 0.5
    ASSERT_EQ(zrv_validate(bad_det.data(), bad_det.size()), ZRV_ERR_BIND_DETERMINANT);

    const std::vector<float> src = zkit::rest_source_pose();
    std::vector<float> nan_src = src;
    nan_src[215] = kNaN;  // joint 17, which drives no bone of this rig

    const StatusCase cases[] = {
        {"bad blob, everything else null", 1, 1, true, -48, ZRV_ERR_HEADER},
        {"bad blob status passes through unchanged", 2, 1, true, -48, ZRV_ERR_BIND_DETERMINANT},
        {"bad blob beats a NaN pose", 2, 2, false, 0, ZRV_ERR_BIND_DETERMINANT},
        {"null source pose", 0, 1, false, 0, ZRV_ERR_POSE_ARGS},
        {"null bone array", 0, 0, true, 0, ZRV_ERR_POSE_ARGS},
        {"capacity one float short", 0, 0, false, -1, ZRV_ERR_POSE_ARGS},
        {"capacity zero", 0, 0, false, -48, ZRV_ERR_POSE_ARGS},
        {"short capacity beats a NaN pose", 0, 2, false, -1, ZRV_ERR_POSE_ARGS},
        {"NaN in an unused joint", 0, 2, false, 0, ZRV_ERR_POSE_VALUE},
        {"capacity exactly 12 per bone", 0, 0, false, 0, ZRV_OK},
    };
    // On guarded buffers (guard_page.h): blob and source pose end at an
    // inaccessible page and are read-only, the bone array holds exactly the
    // capacity passed and is read-only when the call must fail.
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.name);
        const zkit::Blob &blob = c.blob == 0 ? good : c.blob == 1 ? bad_magic : bad_det;
        zguard::Buffer g_blob = zguard::Buffer::of(blob.bytes), g_src = zguard::Buffer::of(c.source == 2 ? nan_src : src);
        g_blob.seal();
        g_src.seal();
        const uint32_t capacity = (uint32_t)(48 + c.capacity_delta);
        zguard::Buffer out = zguard::Buffer::of(sentinel_array(capacity));
        if (c.want != ZRV_OK) out.seal();
        int32_t st = zrv_pose(g_blob.data(), g_blob.size32(), c.source == 1 ? nullptr : g_src.as<float>(), 0,
                              c.null_bones ? nullptr : out.as<float>(), capacity);
        EXPECT_EQ(st, c.want);
        if (st == ZRV_OK) {
            const std::vector<float> got = out.to_vector<float>(), want = ref::pose(rig, src.data(), 0);
            EXPECT_EQ(ref::describe_difference(got.data(), want.data(), 48), "identical");
        }
    }
    EXPECT_EQ(zrv_pose(nullptr, 0, nullptr, 0, nullptr, 0), ZRV_ERR_HEADER);
}

TEST(PoseStatus, EveryNonFiniteSourceValueIsRejected) {
    // All 216 floats are tested, also those that no bone reads.
    const zkit::Blob blob = zkit::write(zkit::small_rig(2, 3, 6));
    const float bad[] = {kNaN, kInf, -kInf};
    for (int k = 0; k < 216; ++k) {
        std::vector<float> src = zkit::rest_source_pose();
        src[k] = bad[k % 3];
        Posed p = pose(blob, src, 0);
        ASSERT_EQ(p.status, ZRV_ERR_POSE_VALUE) << "source float " << k;
        ASSERT_EQ(first_touched(p.bones, 0, p.bones.size()), -1) << "source float " << k;
    }
}

// ---------------------------------------------------------------------------
// The documented examples, with results derived by hand.

TEST(PoseExamples, ParentlessRootFollowsScaledDisplacementAndChildHangsBelow) {
    zkit::Bone root = plain_bone();
    root.rest_world = zkit::translation34(1, 2, 3);
    zkit::Bone child = plain_bone(0);
    child.rest_local = zkit::translation34(0, 0.5f, 0);
    const zkit::Blob blob = zkit::write(rig_of({root, child}, 2.0f));

    // d = ((1, 1, 1) - (0, 0, 0)) * 2
    Posed moved = pose(blob, source_with_root_at(1, 1, 1), 0);
    ASSERT_EQ(moved.status, ZRV_OK);
    expect_matrix(moved, 0, {1, 0, 0, 3, 0, 1, 0, 4, 0, 0, 1, 5});
    expect_matrix(moved, 1, {1, 0, 0, 3, 0, 1, 0, 4.5f, 0, 0, 1, 5});

    Posed at_rest = pose(blob, source_with_root_at(0, 0, 0), 0);
    ASSERT_EQ(at_rest.status, ZRV_OK);
    expect_matrix(at_rest, 0, {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3});
}

TEST(PoseExamples, CorrectionIsAppliedBeforeChildrenReadTheSlot) {
    zkit::Bone root = plain_bone();
    root.rest_world = zkit::translation34(1, 2, 3);
    root.correction = kQuarterZ33;
    zkit::Bone child = plain_bone(0);
    child.rest_local = zkit::translation34(0, 0.5f, 0);
    const zkit::Blob blob = zkit::write(rig_of({root, child}, 2.0f));
    const std::vector<float> src = source_with_root_at(1, 1, 1);

    Posed corrected = pose(blob, src, 0);
    ASSERT_EQ(corrected.status, ZRV_OK);
    expect_matrix(corrected, 0, {0, -1, 0, 3, 1, 0, 0, 4, 0, 0, 1, 5});
    // The child rotates with its parent's corrected block: (0, 0.5, 0) -> (-0.5, 0, 0).
    expect_matrix(corrected, 1, {0, -1, 0, 2.5f, 1, 0, 0, 4, 0, 0, 1, 5});

    Posed skipped = pose(blob, src, ZRV_FLAG_SKIP_CORRECTION);
    ASSERT_EQ(skipped.status, ZRV_OK);
    expect_matrix(skipped, 0, {1, 0, 0, 3, 0, 1, 0, 4, 0, 0, 1, 5});
    expect_matrix(skipped, 1, {1, 0, 0, 3, 0, 1, 0, 4.5f, 0, 0, 1, 5});
}

TEST(PoseExamples, SourceRotationStandsLeftOfRestWorld) {
    zkit::Bone b = plain_bone(-1, 4);
    set_rotation(b.rest_world, kQuarterZ33);
    const zkit::Blob blob = zkit::write(rig_of({b}));
    std::vector<float> src = zkit::rest_source_pose();
    const float quarter_x[9] = {1, 0, 0, 0, 0, -1, 0, 1, 0};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) src[12 * 4 + 4 * r + c] = quarter_x[3 * r + c];

    Posed p = pose(blob, src, 0);
    ASSERT_EQ(p.status, ZRV_OK);
    // S * W: rows (0, -1, 0), (0, 0, -1), (1, 0, 0); W * S would be different.
    expect_matrix(p, 0, {0, -1, 0, 0, 0, 0, -1, 0, 1, 0, 0, 0});
}

TEST(PoseExamples, DrivenBoneRotationIgnoresParentButTranslationFollows) {
    // Bone 1 is driven by joint 3 (identity in the rest source pose) and hangs
    // from bone 0 by (1, 0, 0). Turning bone 0 a quarter about z moves bone 1's
    // translation to (0, 1, 0) but leaves its rotation block the identity.
    for (bool turned : {false, true}) {
        SCOPED_TRACE(turned ? "parent turned" : "parent straight");
        zkit::Bone parent = plain_bone();
        if (turned) set_rotation(parent.rest_world, kQuarterZ33);
        zkit::Bone driven = plain_bone(0, 3);
        driven.rest_local = zkit::translation34(1, 0, 0);
        set_rotation(driven.rest_local, kQuarterZ33);  // no effect on a driven bone's rotation
        const zkit::Blob blob = zkit::write(rig_of({parent, driven}));
        Posed p = pose(blob, zkit::rest_source_pose(), 0);
        ASSERT_EQ(p.status, ZRV_OK);
        if (turned)
            expect_matrix(p, 1, {1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0});
        else
            expect_matrix(p, 1, {1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0});
    }
}

TEST(PoseExamples, RootBoneWithParentTakesRestWorldTranslationAndCarriesChildren) {
    // d = ((1, 1, 1) - 0) * 2 = (2, 2, 2).
    zkit::Bone top = plain_bone();
    top.rest_world = zkit::translation34(5, 5, 5);
    set_rotation(top.rest_world, kQuarterZ33);
    zkit::Bone root = plain_bone(0);
    root.rest_local = zkit::translation34(1, 0, 0);
    root.rest_world = zkit::translation34(0, 2, 0);
    zkit::Bone leaf = plain_bone(1);
    leaf.rest_local = zkit::translation34(1, 0, 0);
    const zkit::Blob blob = zkit::write(rig_of({top, root, leaf}, 2.0f, 1));

    Posed p = pose(blob, source_with_root_at(1, 1, 1), 0);
    ASSERT_EQ(p.status, ZRV_OK);
    expect_matrix(p, 0, {0, -1, 0, 7, 1, 0, 0, 7, 0, 0, 1, 7});
    // Rotation from the parent chain, translation rest_world + d.
    expect_matrix(p, 1, {0, -1, 0, 2, 1, 0, 0, 4, 0, 0, 1, 2});
    // Hangs from the overridden translation: (1, 0, 0) turned to (0, 1, 0).
    expect_matrix(p, 2, {0, -1, 0, 2, 1, 0, 0, 5, 0, 0, 1, 2});
}

TEST(PoseFlags, BindPoseReplacesEverySlotWhateverTheSourcePose) {
    zkit::Bone a = plain_bone();
    a.inverse_bind = zkit::translation34(-1, -2, -3);
    a.correction = kQuarterZ33;
    zkit::Bone b = plain_bone(0, 7);
    b.inverse_bind = zkit::translation34(0, 0, 0);
    zkit::Bone c = plain_bone(1);
    c.inverse_bind = zkit::translation34(-0.0f, -0.0f, -0.0f);
    const zkit::Blob blob = zkit::write(rig_of({a, b, c}, 3.0f));

    ref::RigMaker maker(11);
    const std::vector<float> src = maker.source_pose();
    for (int32_t flags : {ZRV_FLAG_BIND_POSE, ZRV_FLAG_BIND_POSE | ZRV_FLAG_SKIP_CORRECTION}) {
        SCOPED_TRACE(flags);
        Posed p = pose(blob, src, flags);
        ASSERT_EQ(p.status, ZRV_OK);
        expect_matrix(p, 0, {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3});
        // A +0 sum negated is -0.
        expect_matrix(p, 1, {1, 0, 0, -0.0f, 0, 1, 0, -0.0f, 0, 0, 1, -0.0f});
        // All three products -0: the sum starts with the first of them, so it
        // is -0 and comes back +0 (a sum started from +0 would give -0).
        expect_matrix(p, 2, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0});
    }
}

TEST(PoseZeros, SumsStartFromPositiveZeroAndCopiesKeepTheSign) {
    const float z = -0.0f;
    zkit::Bone top = plain_bone();
    top.rest_world = zkit::translation34(z, z, 5);
    zkit::Bone child = plain_bone(0);
    // Column 1 all -0, translation all -0: every product of them is -0.
    child.rest_local = zkit::Mat34{{1, z, 0, z, 0, z, 0, z, 0, z, 1, z}};
    zkit::Bone driven = plain_bone(0, 2);
    driven.rest_world = zkit::Mat34{{z, 0, 0, 0, z, 1, 0, 0, z, 0, 1, 0}};
    driven.rest_local = zkit::translation34(z, z, z);
    zkit::Bone loose = plain_bone();
    loose.rest_world = zkit::Mat34{{1, z, 0, z, z, 1, 0, z, 0, z, 1, 5}};
    const zkit::Blob blob = zkit::write(rig_of({top, child, driven, loose}));

    // Joint 0 at -0 with rest +0: d = -0, so -0 + d stays -0.
    Posed p = pose(blob, source_with_root_at(z, z, z), ZRV_FLAG_SKIP_CORRECTION);
    ASSERT_EQ(p.status, ZRV_OK);
    expect_matrix(p, 0, {1, 0, 0, z, 0, 1, 0, z, 0, 0, 1, 5});
    // Rotation sums of -0 products are +0; translation sums start from the
    // parent's -0 translation, so all -0 terms leave -0.
    expect_matrix(p, 1, {1, 0, 0, z, 0, 0, 0, z, 0, 0, 1, 5});
    expect_matrix(p, 2, {0, 0, 0, z, 0, 1, 0, z, 0, 0, 1, 5});
    // A parentless bone's rotation block is a plain copy: its -0 elements survive.
    expect_matrix(p, 3, {1, z, 0, z, z, 1, 0, z, 0, z, 1, 5});

    // With joint 0 at +0 the displacement is +0, and -0 + +0 is +0.
    Posed q = pose(blob, source_with_root_at(0, 0, 0), ZRV_FLAG_SKIP_CORRECTION);
    ASSERT_EQ(q.status, ZRV_OK);
    expect_matrix(q, 3, {1, z, 0, 0, z, 1, 0, 0, 0, z, 1, 5});
}

TEST(PoseFlags, BitsAboveTheTwoFlagsAreIgnored) {
    ref::RigMaker maker(5);
    ref::RigShape shape;
    shape.bones = 48;
    const zkit::Rig rig = maker.rig(shape);
    const zkit::Blob blob = zkit::write(rig);
    const std::vector<float> src = maker.source_pose();
    for (int32_t flags : {4, 256, 1 << 30, INT_MIN, 5, 6, 7, -1}) {
        SCOPED_TRACE(flags);
        Posed with_extra = pose(blob, src, flags);
        Posed plain = pose(blob, src, flags & 3);
        ASSERT_EQ(with_extra.status, ZRV_OK);
        ASSERT_EQ(plain.status, ZRV_OK);
        EXPECT_EQ(ref::describe_difference(with_extra.bones.data(), plain.bones.data(),
                                           with_extra.bones.size()),
                  "identical");
    }
}

// ---------------------------------------------------------------------------
// Random rigs against the reference model.

using ref::RandomCase;

std::vector<RandomCase> random_cases() {
    auto shape = [](uint32_t version, uint32_t bones, ref::Hierarchy h) {
        ref::RigShape s;
        s.version = version;
        s.bones = bones;
        s.vertices = 32;
        s.hierarchy = h;
        return s;
    };
    zkit::Layout odd;
    odd.gap = 3;
    odd.gap_fill = 0xFF;  // NaN-looking filler between sections is never read
    zkit::Layout v2_shuffled = odd;
    v2_shuffled.order = {zkit::Section::Weights, zkit::Section::Vertices, zkit::Section::Bones,
                         zkit::Section::Parts,   zkit::Section::PartLists, zkit::Section::Triangles,
                         zkit::Section::Extra};
    return {
        {"chain of 256", shape(3, 256, ref::Hierarchy::Chain), {}, 0},
        {"flat 256", shape(3, 256, ref::Hierarchy::Flat), odd, 1},
        {"star 97", shape(3, 97, ref::Hierarchy::Star), {}, 2},
        {"random 200", shape(3, 200, ref::Hierarchy::Random), odd, 3},
        {"version 2, shuffled sections", shape(2, 40, ref::Hierarchy::Random), v2_shuffled, 1},
        {"single bone", shape(2, 1, ref::Hierarchy::Flat), {}, 0},
    };
}

TEST(PoseReference, RandomRigsMatchTheModelBitForBit) {
    uint32_t seed = 100;
    for (const RandomCase &c : random_cases()) {
        for (int round = 0; round < 3; ++round) {
            ref::RigMaker maker(seed++);
            const zkit::Rig rig = maker.rig(c.shape);
            const zkit::Blob blob = zkit::write(rig, c.layout);
            std::vector<uint8_t> shifted(c.misalign + blob.size());
            std::memcpy(shifted.data() + c.misalign, blob.data(), blob.size());
            const std::vector<float> src = maker.source_pose();
            for (int32_t flags = 0; flags < 4; ++flags) {
                SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed - 1 << ", flags " << flags);
                const size_t n = 12 * rig.bones.size();
                std::vector<float> out = sentinel_array(n + 7);
                ASSERT_EQ(zrv_pose(shifted.data() + c.misalign, blob.size(), src.data(), flags,
                                   out.data(), UINT32_MAX),
                          ZRV_OK);
                const std::vector<float> want = ref::pose(rig, src.data(), flags);
                EXPECT_EQ(ref::describe_difference(out.data(), want.data(), n), "identical");
                EXPECT_EQ(first_touched(out, n, out.size()), -1) << "written past 12 * bone_count";
            }
        }
    }
}

}  // namespace
