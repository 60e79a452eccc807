// The vector pass of validation on AArch64 (records_neon), written with the
// Advanced SIMD intrinsics: like the x86-64 passes it only asks "does every
// record pass?" and hands over to the ordered checks of rules.h at the first
// record it cannot vouch for, so the status is the one the ordered checks
// alone would give. It reads only what those checks would read at that point,
// plus words of the same record or list.
#pragma once

// The compiler's header of the NEON intrinsics: types and inline functions
// only, nothing behind it is linked (usable freestanding).
#include <arm_neon.h>

#define ZRV_ALWAYS_INLINE inline __attribute__((always_inline))

namespace {

typedef uint32x4_t u32x4;
typedef float32x4_t f32x4;

// Four words from possibly unaligned caller memory (byte loads carry no
// alignment assumption; the instruction is one unaligned 16-byte load).
ZRV_ALWAYS_INLINE u32x4 load_words(const byte *p) { return vreinterpretq_u32_u8(vld1q_u8(p)); }
ZRV_ALWAYS_INLINE f32x4 load_floats4(const byte *p) { return vreinterpretq_f32_u8(vld1q_u8(p)); }

// All-ones lanes where the float bits are infinity or NaN.
ZRV_ALWAYS_INLINE u32x4 nonfinite_lanes(u32x4 x) {
    const u32x4 e = vdupq_n_u32(0x7f800000u);
    return vceqq_u32(vandq_u32(x, e), e);
}

ZRV_ALWAYS_INLINE bool any_lane_set(u32x4 m) { return vmaxvq_u32(m) != 0; }

// In-place 4 x 4 transpose: afterwards x[c] lane i holds what x[i] lane c held.
ZRV_ALWAYS_INLINE void transpose4(f32x4 x[4]) {
    const float64x2_t t0 = vreinterpretq_f64_f32(vzip1q_f32(x[0], x[1]));
    const float64x2_t t1 = vreinterpretq_f64_f32(vzip2q_f32(x[0], x[1]));
    const float64x2_t t2 = vreinterpretq_f64_f32(vzip1q_f32(x[2], x[3]));
    const float64x2_t t3 = vreinterpretq_f64_f32(vzip2q_f32(x[2], x[3]));
    x[0] = vreinterpretq_f32_f64(vzip1q_f64(t0, t2));
    x[1] = vreinterpretq_f32_f64(vzip2q_f64(t0, t2));
    x[2] = vreinterpretq_f32_f64(vzip1q_f64(t1, t3));
    x[3] = vreinterpretq_f32_f64(vzip2q_f64(t1, t3));
}

// Bones: links and determinant as in check_bones, the 45 matrix words four
// at a time.
i32 bones_neon(const byte *b) {
    const byte *rec = b + load_u32(b + hBonesOffset);
    const u32 count = load_u32(b + hBoneCount);
    for (u32 i = 0; i < count; ++i, rec += kBoneSize) {
        const i32 parent = load_i32(rec + bParent), joint = load_i32(rec + bSourceJoint);
        // Words 4 to 48: eleven vectors from word 4, one more ending at word 48.
        u32x4 bad = nonfinite_lanes(load_words(rec + kBoneSize - 16));
        #pragma GCC unroll 16
        for (u32 k = 0; k < 11; ++k) bad = vorrq_u32(bad, nonfinite_lanes(load_words(rec + bInverseBind + 16 * k)));
        const float det = bind_determinant(rec + bInverseBind);
        if (parent < -1 || parent >= (i32)i || joint < -1 || joint > 17 || any_lane_set(bad) ||
            !(det >= kMinBindDet && det <= kMaxBindDet))
            return check_bones(b, i);
    }
    return ZRV_OK;
}

// The common layout, four vertices of four weight records each, laid out one
// after another, one vertex per lane. Fine: all four pass every test; defect:
// one of them may not; other layout: the block is not laid out that way (then
// nothing but the four vertex records was read).
enum NeonBlock { kNeonDefect, kNeonFine, kNeonOtherLayout };

ZRV_ALWAYS_INLINE NeonBlock run_block_neon(const byte *rec, const byte *weights, u32 total, u32 bones,
                                           u32 max_bits) {
    u32x4 lo[4], hi[4];
    #pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) lo[i] = load_words(rec + kVertexSize * i), hi[i] = load_words(rec + kVertexSize * i + 16);
    // first_weight and weight_count (words 6 and 7) of the four vertices, one per lane.
    const u32x4 t0 = vzip2q_u32(hi[0], hi[1]), t1 = vzip2q_u32(hi[2], hi[3]);
    const u32x4 first = vcombine_u32(vget_low_u32(t0), vget_low_u32(t1));
    const u32x4 count = vcombine_u32(vget_high_u32(t0), vget_high_u32(t1));
    const u32 f0 = vgetq_lane_u32(first, 0);
    const uint32_t steps[4] = {0, 4, 8, 12};
    const u32x4 expected = vaddq_u32(vld1q_u32(steps), vdupq_n_u32(f0));
    const u32x4 layout = vorrq_u32(vmvnq_u32(vceqq_u32(count, vdupq_n_u32(4))), vmvnq_u32(vceqq_u32(first, expected)));
    if (any_lane_set(layout) || f0 > total || 16 > total - f0) return kNeonOtherLayout;
    // Position and normal (words 0 to 5) finite.
    const uint32_t words45_lanes[4] = {~0u, ~0u, 0u, 0u};
    const u32x4 words45 = vld1q_u32(words45_lanes);
    u32x4 bad = vdupq_n_u32(0);
    #pragma GCC unroll 16
    for (int i = 0; i < 4; ++i)
        bad = vorrq_u32(bad, vorrq_u32(nonfinite_lanes(lo[i]), vandq_u32(nonfinite_lanes(hi[i]), words45)));
    // The 16 records, (bone, weight) pairs: bone below bone_count in even
    // lanes, in odd ones bits below bits(1.00001) + 1, or -0 (bone 0 passes
    // the -0 test's even lanes anyway).
    const uint32_t limit_lanes[4] = {bones, max_bits + 1u, bones, max_bits + 1u};
    const uint32_t negative_zero_lanes[4] = {0u, 0x80000000u, 0u, 0x80000000u};
    const u32x4 limit = vld1q_u32(limit_lanes), negative_zero = vld1q_u32(negative_zero_lanes);
    const byte *w = weights + kWeightSize * f0;
    u32x4 v[8];
    #pragma GCC unroll 16
    for (int k = 0; k < 8; ++k) {
        v[k] = load_words(w + 16 * k);
        bad = vorrq_u32(bad, vmvnq_u32(vorrq_u32(vcltq_u32(v[k], limit), vceqq_u32(v[k], negative_zero))));
    }
    // Vertex i's weights are the odd lanes of v[2i], v[2i + 1]; turned so
    // that x[k] holds weight k of every vertex.
    f32x4 x[4];
    #pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) x[i] = vreinterpretq_f32_u32(vuzp2q_u32(v[2 * i], v[2 * i + 1]));
    transpose4(x);
    // The running sum of each vertex, from +0 in record order.
    const f32x4 sum = vaddq_f32(vaddq_f32(vaddq_f32(vaddq_f32(vdupq_n_f32(0.0f), x[0]), x[1]), x[2]), x[3]);
    const u32x4 in_range = vandq_u32(vcgeq_f32(sum, vdupq_n_f32(kMinWeightSum)), vcleq_f32(sum, vdupq_n_f32(kMaxWeightSum)));
    return any_lane_set(vorrq_u32(bad, vmvnq_u32(in_range))) ? kNeonDefect : kNeonFine;
}

// Whether vertex `rec` passes every test of check_vertices, any layout.
ZRV_ALWAYS_INLINE bool vertex_fine_neon(const byte *rec, const byte *weights, u32 total, u32 bones, u32 max_bits) {
    const u32 first = load_u32(rec + vFirstWeight), n = load_u32(rec + vWeightCount);
    if (first > total || n == 0 || n > total - first) return false;
    // Words 0 to 5: words 0-3 and 2-5.
    const u32x4 bad = vorrq_u32(nonfinite_lanes(load_words(rec)), nonfinite_lanes(load_words(rec + 8)));
    const byte *w = weights + kWeightSize * first;
    u32 fails = 0;
    float sum = 0.0f;
    for (u32 k = 0; k < n; ++k, w += kWeightSize) {
        const u32 bits = load_u32(w + 4);
        fails |= (u32)(load_u32(w) >= bones) | ((u32)(bits > max_bits) & (u32)(bits != 0x80000000u));
        sum = sum + load_f32(w + 4);
    }
    return !any_lane_set(bad) && fails == 0 && sum >= kMinWeightSum && sum <= kMaxWeightSum;
}

// Vertices: runs of four vertices with four records each, four at a time
// (run_block_neon), any other layout one vertex at a time.
i32 vertices_neon(const byte *b) {
    const byte *vertices = b + load_u32(b + hVerticesOffset);
    const byte *weights = b + load_u32(b + hWeightsOffset);
    const u32 count = load_u32(b + hVertexCount), total = load_u32(b + hWeightCount);
    const u32 bones = load_u32(b + hBoneCount);
    u32 max_bits;
    __builtin_memcpy(&max_bits, &kMaxWeight, 4);
    for (u32 j = 0; j < count;) {
        const byte *rec = vertices + kVertexSize * j;
        if (count - j >= 4) {
            const NeonBlock block = run_block_neon(rec, weights, total, bones, max_bits);
            if (block == kNeonDefect) return check_vertices(b, j);
            if (block == kNeonFine) {
                j += 4;
                continue;
            }
        }
        if (!vertex_fine_neon(rec, weights, total, bones, max_bits)) return check_vertices(b, j);
        ++j;
    }
    return ZRV_OK;
}

// Whether all n words at p are below `limit`: each lane's unsigned maximum,
// compared once, then the last words one at a time. Reads only the n words.
ZRV_ALWAYS_INLINE bool all_below_neon(const byte *p, u32 n, u32 limit) {
    u32x4 top = vdupq_n_u32(0);
    u32 i = 0;
    for (; i + 8 <= n; i += 8) top = vmaxq_u32(top, vmaxq_u32(load_words(p + 4 * i), load_words(p + 4 * i + 16)));
    for (; i + 4 <= n; i += 4) top = vmaxq_u32(top, load_words(p + 4 * i));
    u32 largest = vmaxvq_u32(top);
    for (; i < n; ++i) {
        const u32 w = load_u32(p + 4 * i);
        largest = w > largest ? w : largest;
    }
    return largest < limit;
}

i32 parts_neon(const byte *b, u32 length, u32 parts, bool v3) {
    const byte *rec = b + load_u32(b + hPartsOffset);
    const u32 vertices = load_u32(b + hVertexCount);
    u32 zone_start = 0, zone_end = 0;
    if (v3) {
        zone_start = load_u32(b + hPartMapOffset) + 4 * load_u32(b + hPartCount);
        zone_end = load_u32(b + hTrianglesOffset);
    }
    for (u32 k = 0; k < parts; ++k, rec += kPartSize) {
        const u32 n = load_u32(rec), at = load_u32(rec + 4);
        if (n > 256 || !fits(at, n, 4, length) ||
            (v3 && (at < zone_start || at > zone_end || n > (zone_end - at) / 4)) ||
            !all_below_neon(b + at, n, vertices))
            return check_parts(b, length, parts, v3, k);
    }
    return ZRV_OK;
}

i32 triangles_neon(const byte *b) {
    const byte *p = b + load_u32(b + hTrianglesOffset);
    const u32 n = 3 * load_u32(b + hTriangleCount), vertices = load_u32(b + hVertexCount);
    const u32 chunk = 1024;
    for (u32 i = 0; i < n; i += chunk) {
        const u32 m = n - i < chunk ? n - i : chunk;
        if (!all_below_neon(p + 4 * i, m, vertices)) return check_triangles(b, i);
    }
    return ZRV_OK;
}

// The record sections of a blob whose header, part map, scale, counts,
// section bounds, order and source rest have passed.
__attribute__((noinline)) i32 records_neon(const byte *b, u32 length, u32 parts, bool v3) {
    i32 status;
    if ((status = bones_neon(b)) != ZRV_OK) return status;
    if ((status = vertices_neon(b)) != ZRV_OK) return status;
    if ((status = parts_neon(b, length, parts, v3)) != ZRV_OK) return status;
    return triangles_neon(b);
}

}  // namespace
