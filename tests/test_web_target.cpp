// zrv_web_target: the smoothed fixed-point anchor at the anchor bone. Expected
// values are worked out by hand in the tables, or, for random inputs, come
// from the independent long double reference in test_support.h.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "guard_page.h"
#include "rig_writer.h"
#include "test_support.h"
#include "web_common.h"
#include "zoravel.h"

namespace {

using namespace zweb;

// ---------------------------------------------------------------------------
// Expected anchors: worked out by hand in the tables below, or from the
// independent long double reference in test_support.h for inputs that sit on
// no rounding edge.
// ---------------------------------------------------------------------------

struct Anchor {
    int32_t status;
    IntVec3 v;
};

// For fixtures of small integers and short dyadic translations, where every
// step of the computation is exact and ties are real ties.
Anchor exact_anchor(const FixedMatrix3 &m, const float t[3], const IntVec3 &origin,
                    const IntVec3 &previous, uint32_t mirror) {
    const int32_t o[3] = {origin.x, origin.y, origin.z}, q[3] = {previous.x, previous.y, previous.z};
    const ztest::WebExpectation e = ztest::web_target_expectation(m.m, t, o, q, mirror);
    EXPECT_NE(e.status, -1) << "the fixture sits on a range limit";
    Anchor a{e.status, kSentinel};
    if (e.status != ZRV_OK) return a;
    for (int r = 0; r < 3; ++r) set_comp(a.v, r, e.nearest[r]);
    return a;
}

// ---------------------------------------------------------------------------
// Rig and bone matrices for zrv_web_target.
// ---------------------------------------------------------------------------

// small_rig's bones: 0 driven by joint 0, 1 by joint 5, 2 by joint 10, the
// rest by none.
constexpr uint32_t kBone5 = 1, kBone10 = 2;

// A bone matrix array whose every bone has a different finite, non-identity
// rotation block and a different translation, so that picking the wrong bone
// or the wrong float shows up.
std::vector<float> bone_array(uint32_t bone_count, uint32_t extra_floats = 0) {
    std::vector<float> b(12 * bone_count + extra_floats, 0.0f);
    for (uint32_t i = 0; i < bone_count; ++i) {
        float *m = &b[12 * i];
        for (int k = 0; k < 12; ++k) m[k] = 0.125f * (float)(k + 1) - 0.5f * (float)i;
        m[3] = 100.0f + (float)i;
        m[7] = -50.0f - 2.0f * (float)i;
        m[11] = 0.25f * (float)i + 3.0f;
    }
    return b;
}

void set_translation(std::vector<float> &bones, uint32_t b, const float t[3]) {
    bones[12 * b + 3] = t[0];
    bones[12 * b + 7] = t[1];
    bones[12 * b + 11] = t[2];
}

void translation_of(const std::vector<float> &bones, uint32_t b, float t[3]) {
    t[0] = bones[12 * b + 3];
    t[1] = bones[12 * b + 7];
    t[2] = bones[12 * b + 11];
}

FixedMatrix3 fm(int16_t a, int16_t b, int16_t c, int16_t d, int16_t e, int16_t f, int16_t g,
                int16_t h, int16_t i) {
    FixedMatrix3 m;
    const int16_t v[9] = {a, b, c, d, e, f, g, h, i};
    for (int k = 0; k < 9; ++k) m.m[k] = v[k];
    return m;
}

const FixedMatrix3 kUnit = fm(4096, 0, 0, 0, 4096, 0, 0, 0, 4096);

// All ten arguments of one zrv_web_target call, valid unless a test changes them.
struct TargetCall {
    const void *blob;
    uint32_t length;
    const float *bones;
    uint32_t capacity;
    int32_t selector;
    const FixedMatrix3 *matrix;
    const IntVec3 *origin;
    const IntVec3 *previous;
    uint32_t mirror;
    IntVec3 *out;

    int32_t run() const {
        return zrv_web_target(blob, length, bones, capacity, selector, matrix, origin, previous,
                              mirror, out);
    }

    // The same call on guarded buffers (guard_page.h): the blob's `length`
    // bytes, the bone array's `capacity` floats and each input vector end at
    // an inaccessible page and are read-only; the anchor is read-only too
    // when the call must fail. A read past any input or a write on failure
    // faults. The anchor's final bytes are copied back to `out`.
    int32_t run_guarded(bool must_fail) const {
        auto copy = [](const void *p, size_t n) {
            zguard::Buffer b = zguard::Buffer::copy_of(p, p ? n : 0);
            b.seal();
            return b;
        };
        const zguard::Buffer g_blob = copy(blob, length), g_bones = copy(bones, 4 * (size_t)capacity),
                             g_matrix = copy(matrix, sizeof *matrix), g_origin = copy(origin, 12),
                             g_previous = copy(previous, 12);
        zguard::Buffer g_out = zguard::Buffer::copy_of(out ? out : &kSentinel, 12);
        if (must_fail) g_out.seal();
        const int32_t status = zrv_web_target(
            blob ? g_blob.data() : nullptr, length, bones ? g_bones.as<float>() : nullptr, capacity,
            selector, matrix ? g_matrix.as<FixedMatrix3>() : nullptr, origin ? g_origin.as<IntVec3>() : nullptr,
            previous ? g_previous.as<IntVec3>() : nullptr, mirror, out ? g_out.as<IntVec3>() : nullptr);
        if (out) g_out.read(0, out, 12);
        return status;
    }
};

class WebTarget : public ::testing::Test {
protected:
    zkit::Rig rig = zkit::small_rig(3);
    zkit::Blob blob = zkit::write(rig);
    std::vector<float> bones = bone_array((uint32_t)rig.bones.size());
    FixedMatrix3 matrix = fm(3547, -120, 2048, 7, 4096, -300, -2048, 55, 3547);
    IntVec3 origin = {12, -7, 300};
    IntVec3 previous = {40000, -20000, 1230000};
    IntVec3 out = kSentinel;

    TargetCall call(int32_t selector = 5) {
        return TargetCall{blob.data(), blob.size(), bones.data(), (uint32_t)bones.size(),
                          selector, &matrix, &origin, &previous, 0, &out};
    }
};

// The worked example, plus a matrix without symmetry so that a transposed
// matrix or a mirror applied to one row only cannot pass.
TEST_F(WebTarget, WorkedExamples) {
    const float t[3] = {0.5f, 0.25f, -1.0f};
    set_translation(bones, kBone5, t);
    matrix = kUnit;
    origin = {1, 2, 3};
    previous = {0, 0, 0};
    TargetCall c = call(5);
    ASSERT_EQ(c.run(), ZRV_OK);
    EXPECT_EQ(out, (IntVec3{384, 576, 512}));  // targets 6144, 9216, 8192, one sixteenth each

    c.mirror = 1;
    ASSERT_EQ(c.run(), ZRV_OK);
    EXPECT_EQ(out, (IntVec3{128, 576, 512}));  // x target 4096 - 2048

    c.mirror = 0;
    previous = {6144, 9216, 8192};  // already at the target
    ASSERT_EQ(c.run(), ZRV_OK);
    EXPECT_EQ(out, previous);

    // Rows (1 2 3), (4 5 6), (7 8 9) on translation (1000, 100, 10):
    // s = 1230, 4560, 7890 -> 76.875, 285, 493.125 -> 77, 285, 493.
    // Mirrored (column 0 negated in every row): -770, -3440, -6110
    // -> -48.125, -215, -381.875 -> -48, -215, -382.
    const float u[3] = {1000.0f, 100.0f, 10.0f};
    set_translation(bones, kBone5, u);
    matrix = fm(1, 2, 3, 4, 5, 6, 7, 8, 9);
    origin = {0, 0, 0};
    previous = {0, 0, 0};
    ASSERT_EQ(c.run(), ZRV_OK);
    EXPECT_EQ(out, (IntVec3{77, 285, 493}));
    c.mirror = 1;
    ASSERT_EQ(c.run(), ZRV_OK);
    EXPECT_EQ(out, (IntVec3{-48, -215, -382}));
}

// One axis at a time: the tested axis gets the row's matrix row, origin and
// previous component, the other two axes stay at zero. Every row runs on each
// axis, and once more mirrored with the bone's x negated, which must give the
// same bits.
struct AxisCase {
    const char *what;
    int16_t c[3];
    float t[3];
    int32_t o, q;
    int32_t status;
    int32_t expect;
};

const AxisCase kAxisCases[] = {
    // Rounding: 0.5 is added (or subtracted) in double, then truncated.
    {"0.5 yields 1", {1, 0, 0}, {8, 0, 0}, 0, 0, ZRV_OK, 1},
    {"-0.5 yields -1", {1, 0, 0}, {-8, 0, 0}, 0, 0, ZRV_OK, -1},
    // s = 8 - 2^-50, value = 0.5 - 2^-54, the largest double below 0.5; adding
    // 0.5 gives the tie 1 - 2^-54, which rounds to even: 1.0.
    {"largest double below 0.5 yields 1", {1, -1, 0}, {8, 0x1p-50f, 0}, 0, 0, ZRV_OK, 1},
    {"its negation yields -1", {-1, 1, 0}, {8, 0x1p-50f, 0}, 0, 0, ZRV_OK, -1},
    {"2.5 yields 3", {1, 0, 0}, {40, 0, 0}, 0, 0, ZRV_OK, 3},
    {"-2.5 yields -3", {1, 0, 0}, {-40, 0, 0}, 0, 0, ZRV_OK, -3},
    {"2.4 yields 2", {1, 0, 0}, {38.4f, 0, 0}, 0, 0, ZRV_OK, 2},
    {"-2.4 yields -2", {1, 0, 0}, {-38.4f, 0, 0}, 0, 0, ZRV_OK, -2},
    // A value of -0.0 cannot arise (previous, an integer, is added last, and
    // x + q is never -0 for q = +0); the nearest case is a tiny negative value.
    {"tiny negative yields 0", {1, 0, 0}, {-0x1p-100f, 0, 0}, 0, 0, ZRV_OK, 0},
    // Widening: int16 keeps its sign (and mirroring -32768 must not wrap).
    {"matrix entry -32768", {-32768, 0, 0}, {1, 0, 0}, 0, 0, ZRV_OK, -2048},
    // The three products added left to right: (2^40 + (8 - 2^-13)) rounds to
    // 2^40 + 8 (tie to even), adding -2^-13 rounds back to 2^40 + 8; the origin
    // -2^28 (times 4096 = -2^40, beyond 32 bits) leaves 8, value 0.5, result 1.
    // Any other grouping gives 8 - 2^-12 and a result of 0.
    {"products summed left to right", {4096, 1, 1}, {0x1p28f, 8.0f - 0x1p-13f, -0x1p-13f},
     -268435456, 0, ZRV_OK, 1},
    // Smoothing: one sixteenth of the gap, then half away from zero.
    {"gap +8 moves by 1 (100.5)", {1, 0, 0}, {108, 0, 0}, 0, 100, ZRV_OK, 101},
    {"gap -8 at 100 stays (99.5)", {1, 0, 0}, {92, 0, 0}, 0, 100, ZRV_OK, 100},
    {"gap -8 at -100 moves by 1 (-100.5)", {1, 0, 0}, {-108, 0, 0}, 0, -100, ZRV_OK, -101},
    {"gap +7 stays (100.4375)", {1, 0, 0}, {107, 0, 0}, 0, 100, ZRV_OK, 100},
    // The difference is rounded before the sixteenth is taken: target =
    // -245760 * 4096 - 7 - 2^-23, previous 2^26 + 1; target - previous =
    // -(2^30 + 8 + 2^-23) ties to -(2^30 + 8), so the value is exactly 0.5 and
    // the result 1. Mixing target / 16 with previous * 15/16 instead gives
    // 0.5 - 2^-27 and 0.
    {"difference rounded first", {1, -1, 0}, {-7, 0x1p-23f, 0}, -245760, 67108865, ZRV_OK, 1},
    {"origin alone, scaled by 4096", {0, 0, 0}, {5, 6, 7}, 3, 0, ZRV_OK, 768},
    // previous at the ends of int32: target - previous needs more than 32 bits.
    // 2^31 / 16 = 134217728; -2147483648 + 134217728 = -2013265920.
    {"previous INT32_MIN", {0, 0, 0}, {0, 0, 0}, 0, kMin, ZRV_OK, -2013265920},
    // -2147483647 / 16 + 2147483647 = 2013265919.0625.
    {"previous INT32_MAX", {0, 0, 0}, {0, 0, 0}, 0, kMax, ZRV_OK, 2013265919},
    // Bounds. 524287 * 4096 = 2147479552; + 4094 = 2147483646.
    {"exactly 2147483646.0", {2, 0, 0}, {2047, 0, 0}, 524287, 2147483646, ZRV_ERR_WEB_RANGE, 0},
    // target = 2147483646 - 2^-18, value = 2147483646 - 2^-22 (exact doubles).
    {"2147483646 - 2^-22", {2, -1, 0}, {2047, 0x1p-18f, 0}, 524287, 2147483646, ZRV_OK,
     2147483646},
    // -524288 * 4096 + 1 = -2147483647.
    {"exactly -2147483647.0", {1, 0, 0}, {1, 0, 0}, -524288, -2147483647, ZRV_ERR_WEB_RANGE, 0},
    // target = -2147483647 + 2^-18, value = -2147483647 + 2^-22.
    {"-2147483647 + 2^-22", {1, 1, 0}, {1, 0x1p-18f, 0}, -524288, -2147483647, ZRV_OK,
     -2147483647},
    {"origin INT32_MAX", {0, 0, 0}, {0, 0, 0}, kMax, 0, ZRV_ERR_WEB_RANGE, 0},
    {"origin INT32_MIN", {0, 0, 0}, {0, 0, 0}, kMin, 0, ZRV_ERR_WEB_RANGE, 0},
};

TEST_F(WebTarget, RoundingAndBoundsPerAxis) {
    for (const AxisCase &tc : kAxisCases) {
        for (int r = 0; r < 3; ++r) {
            for (uint32_t mirror = 0; mirror <= 1; ++mirror) {
                SCOPED_TRACE(::testing::Message() << tc.what << ", axis " << r << ", mirror "
                                                  << mirror);
                matrix = fm(0, 0, 0, 0, 0, 0, 0, 0, 0);
                for (int c = 0; c < 3; ++c) matrix.m[3 * r + c] = tc.c[c];
                const float t[3] = {mirror ? -tc.t[0] : tc.t[0], tc.t[1], tc.t[2]};
                set_translation(bones, kBone5, t);
                origin = {0, 0, 0};
                previous = {0, 0, 0};
                set_comp(origin, r, tc.o);
                set_comp(previous, r, tc.q);
                out = kSentinel;
                TargetCall c = call(5);
                c.mirror = mirror;
                ASSERT_EQ(c.run(), tc.status);
                if (tc.status == ZRV_OK) {
                    IntVec3 want = {0, 0, 0};
                    set_comp(want, r, tc.expect);
                    EXPECT_EQ(out, want);
                } else {
                    // Also when only z fails, x and y are not written.
                    EXPECT_EQ(out, kSentinel);
                }
            }
        }
    }
}

// A failure on z after x and y produced non-zero results leaves them unwritten.
TEST_F(WebTarget, RangeFailureOnLastAxisWritesNothing) {
    // z: 524287 * 4096 + 4096 * (2047 / 2048) = 2147479552 + 4094 = 2147483646,
    // equal to previous z, so the z value is exactly the upper bound.
    const float t[3] = {0.5f, 0.25f, 2047.0f / 2048.0f};
    set_translation(bones, kBone5, t);
    matrix = kUnit;
    origin = {1, 2, 524287};
    previous = {0, 0, 2147483646};
    ASSERT_EQ(call(5).run(), ZRV_ERR_WEB_RANGE);
    EXPECT_EQ(out, kSentinel);
    // The same call with z back in range writes all three axes.
    origin.z = 3;
    previous.z = 0;
    ASSERT_EQ(call(5).run(), ZRV_OK);
    EXPECT_EQ(out, (IntVec3{384, 576, 1024}));  // z: (12288 + 4094) / 16 = 1023.875
}

// Selectors 6 and 11 are aliases of 5 and 10; the two anchors are different
// bones. Anything else is 21.
TEST_F(WebTarget, SelectorMapping) {
    float t5[3], t10[3];
    translation_of(bones, kBone5, t5);
    translation_of(bones, kBone10, t10);
    const Anchor want5 = exact_anchor(matrix, t5, origin, previous, 0);
    const Anchor want10 = exact_anchor(matrix, t10, origin, previous, 0);
    ASSERT_EQ(want5.status, ZRV_OK);
    ASSERT_EQ(want10.status, ZRV_OK);
    ASSERT_FALSE(want5.v == want10.v);

    for (int32_t sel : {5, 6, 10, 11}) {
        SCOPED_TRACE(sel);
        out = kSentinel;
        ASSERT_EQ(call(sel).run(), ZRV_OK);
        EXPECT_EQ(out, sel < 10 ? want5.v : want10.v);
    }
    // 1029 = 5 + 1024 and 65541 = 5 + 65536 catch a selector that is masked or
    // narrowed before the comparison.
    for (int32_t sel : {7, 0, -5, 4, 9, 12, -6, 1029, 65541, kMin + 5, kMax}) {
        SCOPED_TRACE(sel);
        out = kSentinel;
        EXPECT_EQ(call(sel).run(), ZRV_ERR_WEB_SELECTOR);
        EXPECT_EQ(out, kSentinel);
    }
}

// Which test decides when several fail at once, and that none of them writes
// (on guarded buffers: the one status table of zrv_web_target).
TEST_F(WebTarget, StatusPrecedence) {
    zkit::Rig twin_rig = zkit::small_rig(3);
    twin_rig.bones[3].source_joint = 5;  // bones 1 and 3 both follow joint 5
    const zkit::Blob twin = zkit::write(twin_rig);
    zkit::Blob bad_joint = blob;
    bad_joint.put_i32(bad_joint.bone(3) + zkit::bone::source_joint, 18);
    zkit::Blob no_bones = blob;
    no_bones.put_u32(zkit::hdr::bone_count, 0);
    std::vector<float> nan_anchor = bones;
    nan_anchor[12 * kBone5 + 1] = std::numeric_limits<float>::quiet_NaN();
    const uint32_t cap = (uint32_t)(12 * rig.bones.size());

    struct Case {
        const char *what;
        std::function<void(TargetCall &)> change;
        int32_t status;
    };
    const Case cases[] = {
        {"null blob", [](TargetCall &c) { c.blob = nullptr; }, ZRV_ERR_HEADER},
        {"null blob beats every later test",
         [](TargetCall &c) {
             c.blob = nullptr;
             c.bones = nullptr;
             c.mirror = 2;
             c.selector = 7;
         },
         ZRV_ERR_HEADER},
        {"length one short", [](TargetCall &c) { c.length -= 1; }, ZRV_ERR_HEADER},
        {"bone_count 0 passed through", [&](TargetCall &c) {
             c.blob = no_bones.data();
             c.bones = nullptr;
         },
         ZRV_ERR_COUNTS},
        {"source_joint 18 passed through",
         [&](TargetCall &c) {
             c.blob = bad_joint.data();
             c.bones = nullptr;
             c.selector = 7;
         },
         ZRV_ERR_BONE_LINK},
        {"null bone matrices", [](TargetCall &c) { c.bones = nullptr; }, ZRV_ERR_WEB_ARGS},
        {"null bone matrices with a bad selector",
         [](TargetCall &c) {
             c.bones = nullptr;
             c.selector = 7;
         },
         ZRV_ERR_WEB_ARGS},
        {"null fixed matrix", [](TargetCall &c) { c.matrix = nullptr; }, ZRV_ERR_WEB_ARGS},
        {"null origin", [](TargetCall &c) { c.origin = nullptr; }, ZRV_ERR_WEB_ARGS},
        {"null previous", [](TargetCall &c) { c.previous = nullptr; }, ZRV_ERR_WEB_ARGS},
        {"mirror 2", [](TargetCall &c) { c.mirror = 2; }, ZRV_ERR_WEB_ARGS},
        {"mirror 0x80000000 (unsigned test)", [](TargetCall &c) { c.mirror = 0x80000000u; },
         ZRV_ERR_WEB_ARGS},
        {"mirror 0xFFFFFFFF (unsigned test)", [](TargetCall &c) { c.mirror = 0xFFFFFFFFu; },
         ZRV_ERR_WEB_ARGS},
        {"capacity one float short", [&](TargetCall &c) { c.capacity = cap - 1; },
         ZRV_ERR_WEB_ARGS},
        {"capacity 0", [](TargetCall &c) { c.capacity = 0; }, ZRV_ERR_WEB_ARGS},
        {"small capacity with a bad selector",
         [&](TargetCall &c) {
             c.capacity = cap - 1;
             c.selector = 7;
         },
         ZRV_ERR_WEB_ARGS},
        {"mirror 2 with a bad selector",
         [](TargetCall &c) {
             c.mirror = 2;
             c.selector = -5;
         },
         ZRV_ERR_WEB_ARGS},
        {"bad selector with two joint-5 bones",
         [&](TargetCall &c) {
             c.blob = twin.data();
             c.length = twin.size();
             c.selector = 0;
         },
         ZRV_ERR_WEB_SELECTOR},
        {"bad selector with a NaN anchor",
         [&](TargetCall &c) {
             c.bones = nan_anchor.data();
             c.selector = 7;
         },
         ZRV_ERR_WEB_SELECTOR},
        {"two joint-5 bones with a NaN in the first",
         [&](TargetCall &c) {
             c.blob = twin.data();
             c.length = twin.size();
             c.bones = nan_anchor.data();
         },
         ZRV_ERR_WEB_ANCHOR_BONE},
        {"NaN anchor with an origin out of range",
         [&](TargetCall &c) {
             static const IntVec3 far_away = {kMax, kMax, kMax};
             c.bones = nan_anchor.data();
             c.origin = &far_away;
         },
         ZRV_ERR_WEB_ANCHOR_MATRIX},
        {"last axis out of range",
         [&](TargetCall &c) {
             static const IntVec3 far_z = {1, 2, kMax};
             c.origin = &far_z;
         },
         ZRV_ERR_WEB_RANGE},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        out = kSentinel;
        TargetCall c = call(5);
        c.capacity = cap;
        tc.change(c);
        EXPECT_EQ(c.run_guarded(true), tc.status);
        EXPECT_EQ(out, kSentinel);
    }
    // With nothing to write to, the same test rejects the call.
    TargetCall c = call(5);
    c.out = nullptr;
    EXPECT_EQ(c.run_guarded(true), ZRV_ERR_WEB_ARGS);
    // The unchanged call succeeds, so every case above failed for its own reason.
    EXPECT_EQ(call(5).run_guarded(false), ZRV_OK);
}

// A 256-bone rig whose anchors are the first and the last bone, with a bone
// array allocated at exactly 12 * 256 floats.
TEST(WebTargetRig, AnchorsAtFirstAndLastBoneWithExactCapacity) {
    zkit::Rig rig = zkit::small_rig(3, 256, 12);
    rig.bones[kBone5].source_joint = -1;
    rig.bones[kBone10].source_joint = -1;
    rig.bones[0].source_joint = 5;
    rig.bones[255].source_joint = 10;
    const zkit::Blob blob = zkit::write(rig);
    ASSERT_EQ(zrv_validate(blob.data(), blob.size()), ZRV_OK);
    const std::vector<float> bones = bone_array(256);
    ASSERT_EQ(bones.size(), 3072u);
    const FixedMatrix3 m = fm(4000, 100, -200, -100, 4000, 300, 200, -300, 4000);
    const IntVec3 origin = {-3, 4, 5}, previous = {-1000, 2000, 3000};

    for (int32_t sel : {5, 10}) {
        SCOPED_TRACE(sel);
        float t[3];
        translation_of(bones, sel == 5 ? 0 : 255, t);
        const Anchor want = exact_anchor(m, t, origin, previous, 1);
        ASSERT_EQ(want.status, ZRV_OK);
        IntVec3 out = kSentinel;
        EXPECT_EQ(zrv_web_target(blob.data(), blob.size(), bones.data(), 3072, sel, &m, &origin,
                                 &previous, 1, &out),
                  ZRV_OK);
        EXPECT_EQ(out, want.v);
        out = kSentinel;
        EXPECT_EQ(zrv_web_target(blob.data(), blob.size(), bones.data(), 3071, sel, &m, &origin,
                                 &previous, 1, &out),
                  ZRV_ERR_WEB_ARGS);
        EXPECT_EQ(out, kSentinel);
    }
}

// Exactly one bone must follow the selected joint.
TEST(WebTargetRig, AnchorBoneMustBeUnique) {
    const FixedMatrix3 m = kUnit;
    const IntVec3 origin = {1, 2, 3}, previous = {0, 0, 0};

    zkit::Rig twin_rig = zkit::small_rig(3);
    twin_rig.bones[3].source_joint = 5;  // a second bone after the anchor
    const zkit::Blob twin = zkit::write(twin_rig);
    const std::vector<float> bones = bone_array(4);
    for (int32_t sel : {5, 6, 10, 11}) {
        SCOPED_TRACE(sel);
        IntVec3 out = kSentinel;
        const int32_t st = zrv_web_target(twin.data(), twin.size(), bones.data(), 48, sel, &m,
                                          &origin, &previous, 0, &out);
        if (sel < 10) {
            EXPECT_EQ(st, ZRV_ERR_WEB_ANCHOR_BONE);
            EXPECT_EQ(out, kSentinel);
        } else {
            float t[3];
            translation_of(bones, kBone10, t);
            EXPECT_EQ(st, ZRV_OK);
            EXPECT_EQ(out, exact_anchor(m, t, origin, previous, 0).v);
        }
    }

    const zkit::Rig two = zkit::small_rig(3, 2, 6);  // joints 0 and 5 only
    const zkit::Blob no10 = zkit::write(two);
    const std::vector<float> bones2 = bone_array(2);
    for (int32_t sel : {10, 11, 5}) {
        SCOPED_TRACE(sel);
        IntVec3 out = kSentinel;
        const int32_t st = zrv_web_target(no10.data(), no10.size(), bones2.data(), 24, sel, &m,
                                          &origin, &previous, 0, &out);
        if (sel == 5) {
            float t[3];
            translation_of(bones2, kBone5, t);
            EXPECT_EQ(st, ZRV_OK);
            EXPECT_EQ(out, exact_anchor(m, t, origin, previous, 0).v);
        } else {
            EXPECT_EQ(st, ZRV_ERR_WEB_ANCHOR_BONE);
            EXPECT_EQ(out, kSentinel);
        }
    }
}

// All twelve floats of the anchor bone must be finite, although only the
// translation is used; the other bones are not looked at.
TEST_F(WebTarget, FinitenessOfTheAnchorBoneOnly) {
    float qnan_neg;
    const uint32_t neg_payload = 0xFFC00123u;
    std::memcpy(&qnan_neg, &neg_payload, 4);
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), qnan_neg,
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (int k = 0; k < 12; ++k) {
        for (float b : bad) {
            SCOPED_TRACE(::testing::Message() << "float " << k << " = " << b);
            std::vector<float> m = bones;
            m[12 * kBone5 + k] = b;
            TargetCall c = call(5);
            c.bones = m.data();
            out = kSentinel;
            EXPECT_EQ(c.run(), ZRV_ERR_WEB_ANCHOR_MATRIX);
            EXPECT_EQ(out, kSentinel);
        }
    }

    // Every other bone, and floats past the bones, non-finite: ignored.
    std::vector<float> m = bone_array(4, 12);
    for (size_t i = 0; i < m.size(); ++i)
        if (i / 12 != kBone5) m[i] = (i % 2) ? std::numeric_limits<float>::quiet_NaN()
                                             : std::numeric_limits<float>::infinity();
    // Extreme but finite values in the anchor itself pass the test.
    m[12 * kBone5 + 0] = FLT_MAX;
    m[12 * kBone5 + 5] = -FLT_MAX;
    m[12 * kBone5 + 10] = 0x1p-149f;  // smallest subnormal
    m[12 * kBone5 + 3] = 0x1p-140f;   // subnormal translation
    m[12 * kBone5 + 7] = -0.0f;
    m[12 * kBone5 + 11] = 1.5f;
    float t[3];
    translation_of(m, kBone5, t);
    const Anchor want = exact_anchor(matrix, t, origin, previous, 0);
    ASSERT_EQ(want.status, ZRV_OK);
    TargetCall c = call(5);
    c.bones = m.data();
    c.capacity = (uint32_t)m.size();
    EXPECT_EQ(c.run(), ZRV_OK);
    EXPECT_EQ(out, want.v);
}

// anchor_out may be the same vector as previous, origin, or both.
TEST_F(WebTarget, InPlaceUpdate) {
    float t[3];
    translation_of(bones, kBone5, t);
    const IntVec3 o0 = origin, p0 = previous;
    for (uint32_t mirror = 0; mirror <= 1; ++mirror) {
        SCOPED_TRACE(mirror);
        const Anchor want = exact_anchor(matrix, t, o0, p0, mirror);
        ASSERT_EQ(want.status, ZRV_OK);

        IntVec3 v = p0;
        TargetCall c = call(5);
        c.mirror = mirror;
        c.previous = &v;
        c.out = &v;
        ASSERT_EQ(c.run(), ZRV_OK);
        EXPECT_EQ(v, want.v) << "anchor_out == previous";

        v = o0;
        c = call(5);
        c.mirror = mirror;
        c.origin = &v;
        c.out = &v;
        ASSERT_EQ(c.run(), ZRV_OK);
        EXPECT_EQ(v, want.v) << "anchor_out == origin";

        // origin == previous == anchor_out: the reference reads the same vector twice.
        const Anchor want_same = exact_anchor(matrix, t, o0, o0, mirror);
        ASSERT_EQ(want_same.status, ZRV_OK);
        v = o0;
        c = call(5);
        c.mirror = mirror;
        c.origin = c.previous = c.out = &v;
        ASSERT_EQ(c.run(), ZRV_OK);
        EXPECT_EQ(v, want_same.v) << "all three the same vector";
    }
}

// Feeding each result back as previous: the anchor closes one sixteenth of
// the gap per call and settles. With integer targets every double step is
// exact, so each call is value = (15 q + T) / 16 rounded half away from zero,
// which this test follows in integers.
TEST_F(WebTarget, SmoothingConverges) {
    const float t[3] = {0.5f, 0.25f, -1.0f};
    set_translation(bones, kBone5, t);
    matrix = kUnit;
    origin = {1, 2, 3};
    const int64_t target[3] = {6144, 9216, 8192};
    IntVec3 q = {-1000000, 3000000, 8192 + 7};  // z starts under 8 units away
    const auto step = [](int64_t qq, int64_t tt) {
        const int64_t n = 15 * qq + tt;
        return n >= 0 ? (n + 8) / 16 : -((-n + 8) / 16);
    };
    bool settled = false;
    for (int call_no = 0; call_no < 400 && !settled; ++call_no) {
        SCOPED_TRACE(call_no);
        IntVec3 next = kSentinel;
        TargetCall c = call(5);
        c.previous = &q;
        c.out = &next;
        ASSERT_EQ(c.run(), ZRV_OK);
        for (int r = 0; r < 3; ++r) {
            const int64_t qr = comp(q, r), nr = comp(next, r);
            EXPECT_EQ(nr, step(qr, target[r])) << "axis " << r;
            const int64_t gap = target[r] - qr;
            // Under 8 units nothing moves; over 8 the sixteenth exceeds one
            // half and always moves. A gap of exactly 8 moves only away from zero.
            if (gap > -8 && gap < 8) {
                EXPECT_EQ(nr, qr) << "axis " << r;
            } else if (gap > 8 || gap < -8) {
                EXPECT_NE(nr, qr) << "axis " << r;
            }
        }
        settled = next == q;
        q = next;
    }
    ASSERT_TRUE(settled);
    for (int r = 0; r < 3; ++r) EXPECT_LE(std::llabs(target[r] - comp(q, r)), 8) << r;

    // One fixed unit away on every axis: no movement.
    IntVec3 one = {6145, 9215, 8193};
    TargetCall c = call(5);
    c.previous = &one;
    c.out = &one;
    ASSERT_EQ(c.run(), ZRV_OK);
    EXPECT_EQ(one, (IntVec3{6145, 9215, 8193}));
}

// Realistic bone matrices from zrv_pose, both blob versions, a few frames with
// the anchor fed back.
TEST(WebTargetRig, FollowsPosedBones) {
    for (uint32_t version : {2u, 3u}) {
        SCOPED_TRACE(version);
        const zkit::Rig rig = zkit::small_rig(version, 5, 12);
        const zkit::Blob blob = zkit::write(rig);
        std::vector<float> pose = zkit::rest_source_pose();
        const zkit::Mat34 j0 = zkit::rotation34(0, 1, 0, 0.7f, 1.25f, 0.5f, -2.0f);
        const zkit::Mat34 j5 = zkit::rotation34(1, 0, 1, -0.9f, 0.3f, 5.1f, 0.2f);
        const zkit::Mat34 j10 = zkit::rotation34(0.2f, 1, -0.4f, 2.1f, -0.6f, 10.3f, 0.9f);
        std::memcpy(&pose[0], j0.m, sizeof j0.m);
        std::memcpy(&pose[60], j5.m, sizeof j5.m);
        std::memcpy(&pose[120], j10.m, sizeof j10.m);
        const uint32_t cap = (uint32_t)(12 * rig.bones.size());
        std::vector<float> bones(cap);
        ASSERT_EQ(zrv_pose(blob.data(), blob.size(), pose.data(), 0, bones.data(), cap), ZRV_OK);

        // 30 degrees about y, 4096 = 1.0, with a small shear on the middle row.
        const FixedMatrix3 m = fm(3547, 0, 2048, 17, 4096, -9, -2048, 0, 3547);
        const IntVec3 origin = {-250, 1000, 64};
        for (int32_t sel : {6, 10}) {
            uint32_t anchor = 0, found = 0;
            for (uint32_t i = 0; i < rig.bones.size(); ++i)
                if (rig.bones[i].source_joint == (sel < 10 ? 5 : 10)) anchor = i, ++found;
            ASSERT_EQ(found, 1u);
            float t[3];
            translation_of(bones, anchor, t);
            for (uint32_t mirror = 0; mirror <= 1; ++mirror) {
                IntVec3 prev = {0, 0, 0};
                for (int frame = 0; frame < 3; ++frame) {
                    SCOPED_TRACE(::testing::Message() << "selector " << sel << ", mirror "
                                                      << mirror << ", frame " << frame);
                    const Anchor want = exact_anchor(m, t, origin, prev, mirror);
                    ASSERT_EQ(want.status, ZRV_OK);
                    IntVec3 out = kSentinel;
                    ASSERT_EQ(zrv_web_target(blob.data(), blob.size(), bones.data(), cap, sel, &m,
                                             &origin, &prev, mirror, &out),
                              ZRV_OK);
                    EXPECT_EQ(out, want.v);
                    prev = out;
                }
            }
        }
    }
}

// Many random inputs against the reference: matrices over the whole int16
// range, translations over many binades, origins and previous anchors that
// sometimes leave the range.
TEST_F(WebTarget, MatchesReferenceOnRandomInputs) {
    std::mt19937_64 rng(0x5EB5EB5Eull);
    const auto rand_float = [&]() -> float {
        const uint64_t r = rng();
        if ((r & 31) == 0) return (r & 32) ? -0.0f : 0.0f;
        const float mant = 1.0f + (float)((r >> 8) & 0x7FFFFF) * 0x1p-23f;
        const int e = (int)((r >> 40) % 44) - 30;  // 2^-30 .. 2^13
        return std::ldexp((r & 64) ? -mant : mant, e);
    };
    int ok = 0, out_of_range = 0;
    for (int i = 0; i < 4000; ++i) {
        for (int k = 0; k < 9; ++k) matrix.m[k] = (int16_t)(rng() & 0xFFFF);
        if (rng() % 4 == 0) matrix.m[rng() % 9] = 0;
        float t[3] = {rand_float(), rand_float(), rand_float()};
        static const int32_t kSelectors[4] = {5, 6, 10, 11};
        const int32_t sel = kSelectors[rng() % 4];
        set_translation(bones, sel < 10 ? kBone5 : kBone10, t);
        const uint32_t wide = (uint32_t)(rng() % 8);
        for (int r = 0; r < 3; ++r) {
            set_comp(origin, r, wide == 0 ? (int32_t)rng() : (int32_t)(rng() % 800001) - 400000);
            set_comp(previous, r, wide == 1 ? (int32_t)rng() : (int32_t)(rng() % 4000001) - 2000000);
        }
        const uint32_t mirror = (uint32_t)(rng() & 1);
        const int32_t o[3] = {origin.x, origin.y, origin.z}, q[3] = {previous.x, previous.y, previous.z};
        const ztest::WebExpectation want = ztest::web_target_expectation(matrix.m, t, o, q, mirror);
        out = kSentinel;
        TargetCall c = call(sel);
        c.mirror = mirror;
        const int32_t st = c.run();
        if (want.status == -1) {  // an axis on a range limit: the double rounding decides
            ASSERT_TRUE(st == ZRV_OK || st == ZRV_ERR_WEB_RANGE) << "case " << i;
            continue;
        }
        ASSERT_EQ(st, want.status) << "case " << i;
        if (st != ZRV_OK) {
            ASSERT_EQ(out, kSentinel) << "case " << i;
            ++out_of_range;
            continue;
        }
        for (int r = 0; r < 3; ++r) {
            ASSERT_GE(comp(out, r), want.low[r]) << "case " << i << " axis " << r;
            ASSERT_LE(comp(out, r), want.high[r]) << "case " << i << " axis " << r;
        }
        ++ok;
    }
    // The generator must exercise both outcomes for the comparison to mean much.
    EXPECT_GT(ok, 2000);
    EXPECT_GT(out_of_range, 100);
}

}  // namespace
