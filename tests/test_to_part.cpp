// zrv_to_part: argument and determinant checks, what is written, the documented
// examples worked out by hand, and agreement with an independent long double
// reference (test_support.h) on random transforms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "guard_page.h"
#include "skin_reference.h"
#include "test_support.h"
#include "zoravel.h"

namespace {

using ref::bits;

using ztest::first_touched;
using ztest::kSentinel;
using ref::sentinel_array;
using ref::kNaN;
using ref::kInf;

struct M34 {
    float m[12];
};

M34 diagonal(float x, float y, float z) { return M34{{x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0}}; }
const M34 kIdentity = diagonal(1, 1, 1);
const M34 kQuarterZ = {{0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0}};

struct Converted {
    int32_t status;
    std::vector<float> out;
};

// Converts into a sentinel-filled array with `spare` floats beyond 6 * count.
Converted convert(const M34 &m, const std::vector<float> &in, uint32_t count, size_t spare = 6) {
    Converted c{0, sentinel_array(6 * (size_t)count + spare)};
    c.status = zrv_to_part(m.m, in.data(), count, c.out.data());
    return c;
}

// ---------------------------------------------------------------------------

TEST(ToPartStatus, ArgumentsAndDeterminantAreCheckedInOrder) {
    const std::vector<float> in(6 * 4097, 0.5f);
    const float bump = std::nextafter(4.0f, 5.0f), dip = std::nextafter(0.25f, 0.0f);
    M34 nan_rot = kIdentity;
    nan_rot.m[6] = kNaN;
    const struct {
        const char *name;
        M34 matrix;
        bool null_matrix, null_input, null_output;
        uint32_t count;
        int32_t want;
    } cases[] = {
        {"null matrix", kIdentity, true, false, false, 1, ZRV_ERR_ARGS},
        {"null input", kIdentity, false, true, false, 1, ZRV_ERR_ARGS},
        {"null output", kIdentity, false, false, true, 1, ZRV_ERR_ARGS},
        {"null input with count 0", kIdentity, false, true, false, 0, ZRV_ERR_ARGS},
        {"count 4097", kIdentity, false, false, false, 4097, ZRV_ERR_ARGS},
        {"count 4097 beats a bad determinant", nan_rot, false, false, false, 4097, ZRV_ERR_ARGS},
        {"NaN in the rotation", nan_rot, false, false, false, 1, ZRV_ERR_DETERMINANT},
        {"count 4096", kIdentity, false, false, false, 4096, ZRV_OK},
        {"determinant exactly 4", diagonal(4, 1, 1), false, false, false, 3, ZRV_OK},
        {"determinant exactly 0.25", diagonal(1, 0.25f, 1), false, false, false, 3, ZRV_OK},
        {"determinant one step above 4", diagonal(1, 1, bump), false, false, false, 3, ZRV_ERR_DETERMINANT},
        {"determinant one step below 0.25", diagonal(dip, 1, 1), false, false, false, 3,
         ZRV_ERR_DETERMINANT},
        {"uniform scale 1.6 (4.096)", diagonal(1.6f, 1.6f, 1.6f), false, false, false, 3,
         ZRV_ERR_DETERMINANT},
        {"uniform scale 1.5 (3.375)", diagonal(1.5f, 1.5f, 1.5f), false, false, false, 3, ZRV_OK},
        {"mirror", diagonal(-1, 1, 1), false, false, false, 3, ZRV_ERR_DETERMINANT},
        {"singular", diagonal(1, 0, 1), false, false, false, 3, ZRV_ERR_DETERMINANT},
        {"bad determinant with count 0", diagonal(-1, 1, 1), false, false, false, 0,
         ZRV_ERR_DETERMINANT},
        {"valid with count 0", kIdentity, false, false, false, 0, ZRV_OK},
    };
    // Guarded buffers (guard_page.h): the matrix and the input end at an
    // inaccessible page and are read-only; the output is exactly 6 * count
    // floats (six for counts beyond the limit) and read-only when the call
    // must fail, so a read past an input, a write past the output or any
    // write on failure faults.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zguard::Buffer matrix = zguard::Buffer::copy_of(c.matrix.m, sizeof c.matrix.m);
        matrix.seal();
        const size_t floats = 6 * (size_t)(c.count <= ZRV_MAX_TO_PART_COUNT ? c.count : 1);
        zguard::Buffer input = zguard::Buffer::copy_of(in.data(), 4 * floats);
        input.seal();
        zguard::Buffer out = zguard::Buffer::of(sentinel_array(floats));
        if (c.want != ZRV_OK) out.seal();
        const int32_t st = zrv_to_part(c.null_matrix ? nullptr : matrix.as<float>(),
                                       c.null_input ? nullptr : input.as<float>(), c.count,
                                       c.null_output ? nullptr : out.as<float>());
        EXPECT_EQ(st, c.want);
        if (st != ZRV_OK) continue;
        const std::vector<float> got = out.to_vector<float>();
        for (uint32_t i = 0; i < c.count; ++i)
            ASSERT_TRUE(ztest::to_part_close(c.matrix.m, &in[6 * i], &got[6 * i])) << "vertex " << i;
    }
}

TEST(ToPartStatus, DeterminantOperationOrderDecidesAtTheLimits) {
    // Rotation blocks whose determinant lies within an ulp of 4 or 0.25, where
    // the documented order (expansion along the first row, each operation
    // rounded on its own) and other plausible orders land on opposite sides
    // of the limit. Diagonal matrices cannot show this: every order is exact.
    const float crafted[][9] = {
        {-0.168827936f, 0.0798700154f, -0.885338604f, 1.59291077f, 0.215378523f, -2.72792578f,
         0.98276782f, -2.16020346f, 0.0893347263f},  // documented 4, exact above 4
        {1.32352793f, -0.191165477f, 1.39373112f, -1.36380672f, -2.14488983f, -0.0403902531f,
         -0.737504482f, 1.40365791f, -2.84023261f},  // documented above 4, exact below
        {-0.0496198982f, 0.211737603f, -0.0433184281f, -0.877947807f, 1.65935516f, -0.192945004f,
         0.213624954f, -1.35496044f, 2.72245312f},  // documented 0.25, exact below
        {-0.0308802109f, -0.0381370448f, 0.0159506649f, -1.31484008f, 0.414843321f, -2.2486887f,
         1.83078957f, -2.55443525f, 1.99896717f},  // documented below 0.25, exact above
    };
    const auto in_range = [](double d) { return d >= 0.25f && d <= 4.0f; };
    const std::vector<float> in = {1, 2, 3, 0, 0, 1};
    int passing = 0;
    for (const auto &r : crafted) {
        M34 m = kIdentity;
        for (int k = 0; k < 9; ++k) m.m[4 * (k / 3) + k % 3] = r[k];
        const float det = ztest::documented_det(m.m, 4);
        ASSERT_NE(in_range(det), in_range(ztest::double_det(m.m, 4))) << det;
        ASSERT_NE(in_range(det), in_range(ztest::regrouped_det(m.m, 4))) << det;
        passing += in_range(det);
        Converted c = convert(m, in, 1);
        EXPECT_EQ(c.status, in_range(det) ? ZRV_OK : ZRV_ERR_DETERMINANT) << "determinant " << det;
    }
    EXPECT_EQ(passing, 2) << "one passing and one failing matrix at each limit";
}

TEST(ToPartStatus, NonFiniteRotationElementIsRejected) {
    // Every rotation element, NaN or either infinity, gives a non-finite
    // determinant; translation elements are not tested.
    const std::vector<float> in = {1, 2, 3, 0, 0, 1};
    for (int e : {0, 1, 2, 4, 5, 6, 8, 9, 10}) {
        for (float bad : {kNaN, kInf, -kInf}) {
            M34 m = kIdentity;
            m.m[e] = bad;
            Converted c = convert(m, in, 1);
            EXPECT_EQ(c.status, ZRV_ERR_DETERMINANT) << "element " << e << " = " << bad;
            EXPECT_EQ(first_touched(c.out, 0), -1) << "element " << e;
        }
    }
}

// ---------------------------------------------------------------------------
// The documented examples, with results derived by hand.

TEST(ToPartExamples, IdentityKeepsValuesButNotNegativeZero) {
    const float z = -0.0f;
    const std::vector<float> in = {1.5f, z, -7, z, 0.25f, z, 1e-40f, -3e38f, z, 1, z, -1};
    Converted c = convert(kIdentity, in, 2);
    ASSERT_EQ(c.status, ZRV_OK);
    const float want[12] = {1.5f, 0, -7, 0, 0.25f, 0, 1e-40f, -3e38f, 0, 1, 0, -1};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(bits(c.out[i]), bits(want[i])) << "float " << i;
    EXPECT_EQ(first_touched(c.out, 12), -1);
}

TEST(ToPartExamples, TranslationIsRemovedFromPositionsOnly) {
    M34 m = kIdentity;
    m.m[3] = 1, m.m[7] = 2, m.m[11] = 3;
    const std::vector<float> in = {1, 2, 3, 0.5f, -0.0f, 2, 11, 22, 33, 0, 1, 0};
    Converted c = convert(m, in, 2);
    ASSERT_EQ(c.status, ZRV_OK);
    const float want[12] = {0, 0, 0, 0.5f, 0, 2, 10, 20, 30, 0, 1, 0};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(bits(c.out[i]), bits(want[i])) << "float " << i;
}

TEST(ToPartExamples, QuarterTurnAboutZ) {
    // World (0, 1, 0) is local (1, 0, 0), for the position (through the
    // inverse) and for the normal (through the transpose) alike.
    Converted c = convert(kQuarterZ, {0, 1, 0, 0, 1, 0}, 1);
    ASSERT_EQ(c.status, ZRV_OK);
    const float want[6] = {1, 0, 0, 1, 0, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bits(c.out[i]), bits(want[i])) << "float " << i;
}

TEST(ToPartExamples, UniformScaleDividesPositionsAndMultipliesNormals) {
    // d = 3.375; the adjugate of 1.5 I is 2.25 I, so a position component is
    // (2.25 * p) / 3.375 (the off-diagonal products are zeros, which leave a
    // non-zero sum alone) and a normal component 1.5 * n, not renormalised.
    const std::vector<float> in = {3, -4.5f, 0.3f, 0, 0.6f, -0.8f};
    Converted c = convert(diagonal(1.5f, 1.5f, 1.5f), in, 1);
    ASSERT_EQ(c.status, ZRV_OK);
    for (int k = 0; k < 3; ++k) {
        float adj = 2.25f * in[k];
        float pos = adj / 3.375f;
        EXPECT_EQ(bits(c.out[k]), bits(pos)) << "position " << k;
        EXPECT_NEAR(c.out[k], in[k] / 1.5f, 1e-6f);
        EXPECT_EQ(c.out[3 + k], 1.5f * in[3 + k]) << "normal " << k;
    }
}

TEST(ToPartExamples, NonFiniteInputOrTranslationPassesThroughWithStatusZero) {
    const std::vector<float> in = {kInf, 1, 2, 0, 0, 1, 4, 5, 6, 0, 1, 0};
    Converted c = convert(kQuarterZ, in, 2);
    ASSERT_EQ(c.status, ZRV_OK);
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(ref::finite(c.out[k])) << "position " << k;
    // The normal takes no part in the position: R^T (0, 0, 1) = (0, 0, 1).
    EXPECT_EQ(c.out[3], 0.0f);
    EXPECT_EQ(c.out[4], 0.0f);
    EXPECT_EQ(c.out[5], 1.0f);
    const float second[6] = {5, -4, 6, 1, 0, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c.out[6 + i], second[i]) << "float " << 6 + i;

    M34 m = kIdentity;
    m.m[7] = kNaN;  // translation y
    Converted t = convert(m, {1, 2, 3, 0, 1, 0}, 1);
    ASSERT_EQ(t.status, ZRV_OK);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(t.out[k])) << "position " << k;
    EXPECT_EQ(t.out[4], 1.0f);
}

// ---------------------------------------------------------------------------
// Random transforms and vertices against the reference model.

TEST(ToPartReference, RandomTransformsAgreeWithTheLongDoubleReference) {
    ref::RigMaker maker(3030);
    auto value = [&] {
        switch (maker.below(12)) {
        case 0: return -0.0f;
        case 1: return maker.uniform(-1, 1) * 1e-39f;
        case 2: return maker.uniform(-1, 1) * 1e30f;
        case 3: return 0.0f;
        default: return maker.uniform(-200, 200);
        }
    };
    int checked = 0;
    for (int round = 0; round < 60; ++round) {
        M34 m;
        maker.rotation(m.m, 4, maker.uniform(0.64f, 1.58f));
        if (round % 3 == 1) m.m[maker.below(3) * 4 + maker.below(3)] += maker.uniform(-0.3f, 0.3f);
        for (int r = 0; r < 3; ++r) m.m[4 * r + 3] = round % 5 == 0 ? -0.0f : maker.uniform(-50, 50);
        const uint32_t count = round == 0 ? 4096 : 1 + maker.below(700);
        std::vector<float> in(6 * (size_t)count);
        for (float &x : in) x = value();
        Converted c = convert(m, in, count, 9);
        // The documented determinant order decides which transforms are in range.
        const float d = ztest::documented_det(m.m, 4);
        SCOPED_TRACE(testing::Message() << "round " << round << ", determinant " << d);
        if (!(d >= 0.25f && d <= 4.0f)) {
            EXPECT_EQ(c.status, ZRV_ERR_DETERMINANT);
            EXPECT_EQ(first_touched(c.out, 0), -1);
            continue;
        }
        ASSERT_EQ(c.status, ZRV_OK);
        for (uint32_t i = 0; i < count; ++i)
            ASSERT_TRUE(ztest::to_part_close(m.m, &in[6 * i], &c.out[6 * i])) << "vertex " << i;
        EXPECT_EQ(first_touched(c.out, 6 * (size_t)count), -1);
        ++checked;
    }
    EXPECT_GT(checked, 40);
}

}  // namespace
