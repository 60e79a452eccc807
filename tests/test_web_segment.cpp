// zrv_web_segment: integer end points of equal pieces of a line. Expected
// values are worked out by hand, or come from the reference below, which
// rounds the quotient another way than the library does.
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
// zrv_web_segment
// ---------------------------------------------------------------------------

// Nearest integer to n / count, halves away from zero, written differently
// from the library's formula: truncating quotient plus a correction from the
// remainder.
int64_t round_div(int64_t n, int64_t count) {
    int64_t q = n / count;
    const int64_t r = n % count;
    if (2 * (r < 0 ? -r : r) >= count) q += n < 0 ? -1 : 1;
    return q;
}

struct Points {
    int32_t status;
    int32_t p[6];
};

Points ref_segment(const IntVec3 &sb, const IntVec3 &eb, const IntVec3 &from, const IntVec3 &to,
                   uint32_t index, uint32_t count) {
    Points out{ZRV_OK, {}};
    std::memcpy(out.p, kSentinel6, sizeof out.p);
    if (count == 0 || count > 4096 || index >= count) {
        out.status = ZRV_ERR_ARGS;
        return out;
    }
    int32_t p[6];
    for (int k = 0; k < 6; ++k) {
        const int axis = k % 3;
        const int64_t d = (int64_t)comp(to, axis) - comp(from, axis);
        const int64_t v = k < 3 ? comp(sb, axis) + round_div(d * index, count)
                                : comp(eb, axis) + round_div(d * (index + 1), count);
        if (v < kMin || v > kMax) {
            out.status = ZRV_ERR_RANGE;
            return out;
        }
        p[k] = (int32_t)v;
    }
    std::memcpy(out.p, p, sizeof p);
    return out;
}

// One call on guarded buffers (guard_page.h): each input ends at an
// inaccessible page and is read-only, the output is exactly six integers
// followed by one, so reading past an input, writing into one or writing past
// the output faults. What it wrote (or left as the sentinel) comes back. The
// many-case random comparison calls it plain (`guarded` false): mapping pages
// for every call would cost far more than the calls.
Points run_segment(const IntVec3 &sb, const IntVec3 &eb, const IntVec3 &from, const IntVec3 &to,
                   uint32_t index, uint32_t count, bool guarded = true) {
    if (!guarded) {
        Points out{0, {}};
        std::memcpy(out.p, kSentinel6, sizeof out.p);
        out.status = zrv_web_segment(&sb, &eb, &from, &to, index, count, out.p);
        return out;
    }
    zguard::Buffer in[4] = {zguard::Buffer::copy_of(&sb, 12), zguard::Buffer::copy_of(&eb, 12),
                            zguard::Buffer::copy_of(&from, 12), zguard::Buffer::copy_of(&to, 12)};
    for (zguard::Buffer &b : in) b.seal();
    zguard::Buffer points = zguard::Buffer::copy_of(kSentinel6, sizeof kSentinel6);
    Points out{0, {}};
    out.status = zrv_web_segment(in[0].as<IntVec3>(), in[1].as<IntVec3>(), in[2].as<IntVec3>(),
                                 in[3].as<IntVec3>(), index, count, points.as<int32_t>());
    points.read(0, out.p, sizeof out.p);
    return out;
}

void expect_points(const Points &got, const Points &want) {
    EXPECT_EQ(got.status, want.status);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(got.p[k], want.p[k]) << "value " << k;
}

Points ok_points(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f) {
    return Points{ZRV_OK, {a, b, c, d, e, f}};
}

Points failed(int32_t status) {
    Points p{status, {}};
    std::memcpy(p.p, kSentinel6, sizeof p.p);
    return p;
}

TEST(WebSegment, WorkedExampleAndSeparateBases) {
    const IntVec3 zero = {0, 0, 0}, to = {10, -10, 3};
    // Offsets 2.5, -2.5, 0.75 -> 3, -3, 1 and 5, -5, 1.5 -> 5, -5, 2.
    expect_points(run_segment(zero, zero, zero, to, 1, 4), ok_points(3, -3, 1, 5, -5, 2));
    // The start is offset from start_base, the end from end_base, never mixed.
    const IntVec3 sb = {100, 0, 0};
    expect_points(run_segment(sb, zero, zero, to, 1, 4), ok_points(103, -3, 1, 5, -5, 2));
    const IntVec3 eb = {-1000, 20, 7};
    expect_points(run_segment(zero, eb, zero, to, 1, 4), ok_points(3, -3, 1, -995, 15, 9));
}

// Rounded offsets, hand-worked, one axis at a time; the other axes have no
// difference so their points are the bases. A non-zero line_from checks that
// only the difference counts.
TEST(WebSegment, RoundedOffsetsPerAxis) {
    struct Row {
        int64_t d;
        uint32_t count, index;
        int32_t start, end;
    };
    const Row rows[] = {
        {3, 2, 0, 0, 2},     // 1.5 -> 2
        {-3, 2, 0, 0, -2},   // -1.5 -> -2
        {1, 2, 1, 1, 1},     // start 0.5 -> 1
        {-1, 2, 1, -1, -1},  // start -0.5 -> -1
        {5, 4, 1, 1, 3},     // 1.25 -> 1, 2.5 -> 3
        {-5, 4, 1, -1, -3},
        {7, 4, 2, 4, 5},     // 3.5 -> 4, 5.25 -> 5
        {1, 3, 1, 0, 1},     // 0.333 -> 0, 0.667 -> 1
        {-1, 3, 1, 0, -1},
        {2, 4096, 1023, 0, 1},   // 0.4995 -> 0, 0.5 -> 1
        {-2, 4096, 1023, 0, -1},
        {4096, 4096, 4095, 4095, 4096},
        {10, 1, 0, 0, 10},       // one piece: the whole difference
        {0, 7, 3, 0, 0},
    };
    const IntVec3 sb = {100, 200, 300}, eb = {-7, -8, -9};
    for (const Row &row : rows) {
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(::testing::Message() << "d " << row.d << ", piece " << row.index << "/"
                                              << row.count << ", axis " << k);
            const IntVec3 from = {1000, -2000, 3000};
            IntVec3 to = from;
            set_comp(to, k, (int32_t)(comp(from, k) + row.d));
            Points want{ZRV_OK, {sb.x, sb.y, sb.z, eb.x, eb.y, eb.z}};
            want.p[k] += row.start;
            want.p[3 + k] += row.end;
            expect_points(run_segment(sb, eb, from, to, row.index, row.count), want);
        }
    }
}

// The difference of two int32 coordinates needs 33 bits, its product with the
// piece number 45.
TEST(WebSegment, ExtremeCoordinates) {
    const IntVec3 lo = {kMin, 0, 0}, hi = {kMax, 0, 0}, zero = {0, 0, 0};
    // One piece over the whole int32 range, ending at end_base + d.
    expect_points(run_segment(zero, lo, lo, hi, 0, 1), ok_points(0, 0, 0, kMax, 0, 0));
    expect_points(run_segment(zero, hi, hi, lo, 0, 1), ok_points(0, 0, 0, kMin, 0, 0));
    // d = 4294967295 in 4096 pieces: offsets d*i/4096 worked out exactly;
    // piece 2047 ends (and 2048 starts) at 2147483647.5 -> 2147483648.
    expect_points(run_segment(lo, lo, lo, hi, 4095, 4096),
                  ok_points(2146435071, 0, 0, kMax, 0, 0));  // 4293918719.00024 -> ...719
    expect_points(run_segment(lo, lo, lo, hi, 2047, 4096), ok_points(-1048576, 0, 0, 0, 0, 0));
    expect_points(run_segment(lo, lo, lo, hi, 2048, 4096), ok_points(0, 0, 0, 1048575, 0, 0));
    expect_points(run_segment(hi, hi, hi, lo, 2048, 4096), ok_points(-1, 0, 0, -1048576, 0, 0));
}

TEST(WebSegment, ArgumentChecks) {
    const IntVec3 a = {1, 2, 3}, b = {-4, 5, -6}, from = {10, 20, 30}, to = {-70, 80, 4000};
    struct Row {
        uint32_t index, count;
        int32_t status;
    };
    const Row rows[] = {
        {0, 1, ZRV_OK},          {0, 4096, ZRV_OK},         {4095, 4096, ZRV_OK},
        {0, 0, ZRV_ERR_ARGS},    {0, 4097, ZRV_ERR_ARGS},   {4096, 4096, ZRV_ERR_ARGS},
        {1, 1, ZRV_ERR_ARGS},    {4, 4, ZRV_ERR_ARGS},      {5, 4, ZRV_ERR_ARGS},
        {0xFFFFFFFFu, 4096, ZRV_ERR_ARGS},                  {0, 0xFFFFFFFFu, ZRV_ERR_ARGS},
        {0, 0x80000000u, ZRV_ERR_ARGS},                     {0xFFFFFFFFu, 0, ZRV_ERR_ARGS},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << row.index << "/" << row.count);
        const Points got = run_segment(a, b, from, to, row.index, row.count);
        EXPECT_EQ(got.status, row.status);
        expect_points(got, ref_segment(a, b, from, to, row.index, row.count));
    }
    // One piece: start_base, and end_base plus the whole difference.
    expect_points(run_segment(a, b, from, to, 0, 1), ok_points(1, 2, 3, -84, 65, 3964));

    // Null pointers, one at a time; and bad arguments win over results that
    // would not fit (status 1, not 2).
    const IntVec3 top = {kMax, kMax, kMax}, lo = {kMin, kMin, kMin};
    for (int which = 0; which < 5; ++which) {
        SCOPED_TRACE(which);
        const IntVec3 *p[4] = {&a, &b, &from, &to};
        if (which < 4) p[which] = nullptr;
        int32_t out[6];
        std::memcpy(out, kSentinel6, sizeof out);
        EXPECT_EQ(zrv_web_segment(p[0], p[1], p[2], p[3], 0, 2, which == 4 ? nullptr : out),
                  ZRV_ERR_ARGS);
        EXPECT_EQ(0, std::memcmp(out, kSentinel6, sizeof out));
    }
    expect_points(run_segment(top, top, lo, top, 0, 0), failed(ZRV_ERR_ARGS));
    expect_points(run_segment(top, top, lo, top, 2, 2), failed(ZRV_ERR_ARGS));
}

// A value outside int32 gives 2 and writes none of the six, including the
// ones that were computed and fitted before it.
TEST(WebSegment, ResultOutside32Bits) {
    const IntVec3 zero = {0, 0, 0};
    struct Row {
        const char *what;
        IntVec3 sb, eb, from, to;
        uint32_t index, count;
        Points want;
    };
    const Row rows[] = {
        {"end x over the top", zero, {kMax, 0, 0}, zero, {2, 0, 0}, 0, 2, failed(ZRV_ERR_RANGE)},
        {"end x at the top", zero, {kMax - 1, 0, 0}, zero, {2, 0, 0}, 0, 2,
         ok_points(0, 0, 0, kMax, 0, 0)},
        {"start x over the top", {kMax, 0, 0}, zero, zero, {3, 0, 0}, 1, 3,
         failed(ZRV_ERR_RANGE)},
        {"start z below the bottom", {0, 0, kMin}, zero, zero, {0, 0, -2}, 1, 2,
         failed(ZRV_ERR_RANGE)},
        {"end z below the bottom", zero, {0, 0, kMin}, zero, {0, 0, -1}, 0, 1,
         failed(ZRV_ERR_RANGE)},
        {"end y: 1 + 4294967295", zero, {0, 1, 0}, {0, kMin, 0}, {0, kMax, 0}, 0, 1,
         failed(ZRV_ERR_RANGE)},
        {"start y at the bottom", {0, kMin + 1, 0}, zero, zero, {0, -2, 0}, 1, 2,
         ok_points(0, kMin, 0, 0, -2, 0)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        expect_points(run_segment(row.sb, row.eb, row.from, row.to, row.index, row.count),
                      row.want);
    }
}

TEST(WebSegment, EmptyLine) {
    const IntVec3 sb = {5, -6, 7}, eb = {kMax, kMin, 0}, p = {-123, 456, kMin};
    for (uint32_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        expect_points(run_segment(sb, eb, p, p, i, 9), ok_points(5, -6, 7, kMax, kMin, 0));
    }
}

// points_out may overlap any input: every input is read before the first
// write. The inputs live back to back in one array, so the output can cover
// several of them, aligned with a vector or not.
TEST(WebSegment, OutputOverlapsInputs) {
    const IntVec3 init[4] = {{100, -200, 300}, {-5, 6, -7}, {10, 20, -30}, {-90, 1234, 977}};
    for (uint32_t offset = 0; offset <= 6; ++offset) {
        for (int shared = 0; shared < 2; ++shared) {
            SCOPED_TRACE(::testing::Message()
                         << "output at int " << offset
                         << (shared ? ", both bases and line_from one vector" : ""));
            IntVec3 v[4];
            std::memcpy(v, init, sizeof v);
            const IntVec3 *in[4] = {&v[0], &v[1], &v[2], &v[3]};
            if (shared) in[1] = in[2] = &v[0];
            const Points want = ref_segment(*in[0], *in[1], *in[2], *in[3], 2, 5);
            ASSERT_EQ(want.status, ZRV_OK);
            int32_t *out = reinterpret_cast<int32_t *>(v) + offset;
            ASSERT_EQ(zrv_web_segment(in[0], in[1], in[2], in[3], 2, 5, out), ZRV_OK);
            int32_t got[6];
            std::memcpy(got, reinterpret_cast<const int32_t *>(v) + offset, sizeof got);
            for (int k = 0; k < 6; ++k) EXPECT_EQ(got[k], want.p[k]) << k;
        }
    }
}

// Cutting a whole line with the bases at line_from: every point matches the
// exact computation, neighbouring pieces share their points, the line starts
// at line_from and ends at line_to, and each piece is within one unit of
// d / count per axis.
TEST(WebSegment, PiecesJoinUpAlongTheWholeLine) {
    const IntVec3 lines[][2] = {
        {{0, 0, 0}, {10, -10, 3}},
        {{-5, 7, 1000000}, {12345, -98765, -1000000}},
        {{kMin, kMax, 0}, {kMax, kMin, -1}},
        {{3, 3, 3}, {3, 3, 3}},
    };
    for (const auto &line : lines) {
        const IntVec3 &from = line[0], &to = line[1];
        for (uint32_t count : {1u, 2u, 3u, 7u, 4096u}) {
            SCOPED_TRACE(::testing::Message() << "line to " << ::testing::PrintToString(to)
                                              << ", " << count << " pieces");
            int32_t prev_end[3] = {from.x, from.y, from.z};
            for (uint32_t i = 0; i < count; ++i) {
                const Points got = run_segment(from, from, from, to, i, count, false);
                ASSERT_EQ(got.status, ZRV_OK) << "piece " << i;
                const Points want = ref_segment(from, from, from, to, i, count);
                for (int k = 0; k < 6; ++k) ASSERT_EQ(got.p[k], want.p[k]) << "piece " << i;
                for (int k = 0; k < 3; ++k) {
                    ASSERT_EQ(got.p[k], prev_end[k]) << "piece " << i << " axis " << k;
                    const int64_t d = (int64_t)comp(to, k) - comp(from, k);
                    const int64_t len = (int64_t)got.p[3 + k] - got.p[k];
                    ASSERT_LE(std::llabs(len * count - d), (int64_t)count) << "piece " << i;
                    prev_end[k] = got.p[3 + k];
                }
            }
            EXPECT_EQ(prev_end[0], to.x);
            EXPECT_EQ(prev_end[1], to.y);
            EXPECT_EQ(prev_end[2], to.z);
        }
    }
}

// Random arguments over the whole int32 range against the reference,
// including bad counts and results that do not fit.
TEST(WebSegment, MatchesReferenceOnRandomInputs) {
    std::mt19937_64 rng(0x5E6E27ull);
    const auto coord = [&](int span) -> int32_t {
        const uint64_t r = rng();
        return span == 0 ? (int32_t)(uint32_t)r : (int32_t)(r % (2 * (uint64_t)span + 1)) - span;
    };
    int by_status[3] = {0, 0, 0};
    for (int i = 0; i < 20000; ++i) {
        const int span = (int)(rng() % 3) == 0 ? 0 : (int)(rng() % 2 == 0 ? 1000 : 1 << 30);
        IntVec3 v[4];
        for (IntVec3 &x : v) x = {coord(span), coord(span), coord(span)};
        uint32_t count = (uint32_t)(rng() % 4098);  // 0 .. 4097
        if (rng() % 4 == 0) count = 1 + (uint32_t)(rng() % 8);
        uint32_t index = count ? (uint32_t)(rng() % (count + 1)) : (uint32_t)(rng() % 3);
        if (rng() % 8 == 0 && count) index = count - 1;
        const Points want = ref_segment(v[0], v[1], v[2], v[3], index, count);
        const Points got = run_segment(v[0], v[1], v[2], v[3], index, count, false);
        ASSERT_EQ(got.status, want.status) << "case " << i;
        for (int k = 0; k < 6; ++k) ASSERT_EQ(got.p[k], want.p[k]) << "case " << i << " value " << k;
        by_status[got.status]++;
    }
    // The generator must reach all three outcomes for the comparison to mean much.
    EXPECT_GT(by_status[ZRV_OK], 5000);
    EXPECT_GT(by_status[ZRV_ERR_ARGS], 100);
    EXPECT_GT(by_status[ZRV_ERR_RANGE], 100);
}

}  // namespace
