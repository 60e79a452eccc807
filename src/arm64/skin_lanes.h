// The NEON skinning path (skin_neon): four vertices at a time, one vertex per
// lane, every lane in the portable path's order (skin.h), written with the
// Advanced SIMD intrinsics of arm64/validate_lanes.h's header. Every AArch64
// CPU has them, so nothing is asked of the CPU. Each vaddq_f32 / vmulq_f32 is
// one IEEE operation rounded on its own (never a fused multiply-add: the
// library is built with -ffp-contract=off, and the audit refuses any fmla).
#pragma once

namespace {

// Row r of four row-major Mat34s, one per lane: out[c] lane i holds element
// (r, c) of the matrix at m[i].
ZRV_ALWAYS_INLINE void neon_row(const byte *const m[4], u32 r, f32x4 out[4]) {
    #pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) out[i] = load_floats4(m[i] + 16 * r);
    transpose4(out);
}

// Position and normal accumulators of four vertices, lane i for vertex i.
struct NeonAccumulators {
    f32x4 P[3], N[3];
};

// One weight step of four vertices: lane i adds weight w[i] times its vertex
// transformed by S = posed[i] * inverse_bind[i], formed anew element by
// element in the order of mul_row, then point and direction in the order of
// skin_vertex. In a masked step the lanes whose mask is zero keep their
// accumulators.
ZRV_ALWAYS_INLINE void neon_weight_step(const byte *const posed[4], const byte *const inverse_bind[4], f32x4 w,
                                        const f32x4 in[6], bool masked, u32x4 mask, NeonAccumulators &acc) {
    f32x4 a[3][4], k[3][4];
    #pragma GCC unroll 16
    for (u32 r = 0; r < 3; ++r) neon_row(posed, r, a[r]);
    #pragma GCC unroll 16
    for (u32 r = 0; r < 3; ++r) neon_row(inverse_bind, r, k[r]);
    const f32x4 zero = vdupq_n_f32(0.0f);
    #pragma GCC unroll 16
    for (int r = 0; r < 3; ++r) {
        f32x4 s[4];
        #pragma GCC unroll 16
        for (int c = 0; c < 4; ++c) {
            // ((init + a(r,0)*b(0,c)) + a(r,1)*b(1,c)) + a(r,2)*b(2,c), init +0
            // for the rotation columns and a(r,3) for the translation.
            const f32x4 init = c == 3 ? a[r][3] : zero;
            s[c] = vaddq_f32(vaddq_f32(vaddq_f32(init, vmulq_f32(a[r][0], k[0][c])), vmulq_f32(a[r][1], k[1][c])),
                             vmulq_f32(a[r][2], k[2][c]));
        }
        // ((s0*px + s1*py) + s2*pz) + s3 and (s0*nx + s1*ny) + s2*nz.
        const f32x4 point =
            vaddq_f32(vaddq_f32(vaddq_f32(vmulq_f32(s[0], in[0]), vmulq_f32(s[1], in[1])), vmulq_f32(s[2], in[2])), s[3]);
        const f32x4 dir = vaddq_f32(vaddq_f32(vmulq_f32(s[0], in[3]), vmulq_f32(s[1], in[4])), vmulq_f32(s[2], in[5]));
        const f32x4 P = vaddq_f32(acc.P[r], vmulq_f32(w, point)), N = vaddq_f32(acc.N[r], vmulq_f32(w, dir));
        acc.P[r] = masked ? vbslq_f32(mask, P, acc.P[r]) : P;
        acc.N[r] = masked ? vbslq_f32(mask, N, acc.N[r]) : N;
    }
}

// Weight step k of a block. A lane with fewer records (masked steps only)
// reads its last record again, and the result is discarded.
template <bool kMasked>
ZRV_ALWAYS_INLINE void neon_step(const byte *const first_weight[4], const u32 n[4], u32 k, const float *bones,
                                 const byte *records, const f32x4 in[6], u32x4 counts, NeonAccumulators &acc) {
    const byte *posed[4], *inverse_bind[4];
    float weight[4];
    #pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) {
        const byte *wr = first_weight[i] + kWeightSize * (kMasked && k >= n[i] ? n[i] - 1 : k);
        const u32 bone = load_u32(wr);
        weight[i] = load_f32(wr + 4);
        posed[i] = reinterpret_cast<const byte *>(bones + 12 * bone);
        inverse_bind[i] = records + kBoneSize * bone;
    }
    const u32x4 active = vcgtq_u32(counts, vdupq_n_u32(k));
    neon_weight_step(posed, inverse_bind, vld1q_f32(weight), in, kMasked, active, acc);
}

// Skins vertices [v0, v0 + 4) into out[e], value e of lane i (lanes past
// `count` repeat the last vertex and are never stored).
ZRV_ALWAYS_INLINE void neon_block(const byte *b, const float *bones, u32 v0, u32 count, f32x4 out[6]) {
    const byte *weights = b + load_u32(b + hWeightsOffset);
    const byte *records = b + load_u32(b + hBonesOffset) + bInverseBind;
    const byte *vertices = b + load_u32(b + hVerticesOffset);
    // Words 0-3 and 4-7 of the four records, turned to one vertex per lane:
    // px, py, pz, nx, then ny, nz, first_weight, weight_count.
    f32x4 lo[4], hi[4];
    const byte *first_weight[4];
    u32 n[4], min_n = 0xffffffffu, max_n = 0;
    #pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) {
        const u32 v = v0 + (u32)i < count ? v0 + (u32)i : count - 1;
        const byte *rec = vertices + kVertexSize * v;
        lo[i] = load_floats4(rec);
        hi[i] = load_floats4(rec + 16);
        first_weight[i] = weights + kWeightSize * load_u32(rec + vFirstWeight);
        n[i] = load_u32(rec + vWeightCount);
        min_n = n[i] < min_n ? n[i] : min_n;
        max_n = n[i] > max_n ? n[i] : max_n;
    }
    transpose4(lo);
    transpose4(hi);
    const f32x4 in[6] = {lo[0], lo[1], lo[2], lo[3], hi[0], hi[1]};
    const u32x4 counts = vreinterpretq_u32_f32(hi[3]);
    NeonAccumulators acc;
    #pragma GCC unroll 16
    for (int r = 0; r < 3; ++r) acc.P[r] = acc.N[r] = vdupq_n_f32(0.0f);
    // The steps every lane takes, then the masked ones.
    u32 step = 0;
    for (; step < min_n; ++step) neon_step<false>(first_weight, n, step, bones, records, in, counts, acc);
    for (; step < max_n; ++step) neon_step<true>(first_weight, n, step, bones, records, in, counts, acc);
    // Renormalisation: q = (Nx*Nx + Ny*Ny) + Nz*Nz; lanes with q > 1e-12
    // (false for NaN) are multiplied by 1 / sqrt(q): the correctly rounded
    // square root and a true division.
    const f32x4 q = vaddq_f32(vaddq_f32(vmulq_f32(acc.N[0], acc.N[0]), vmulq_f32(acc.N[1], acc.N[1])),
                              vmulq_f32(acc.N[2], acc.N[2]));
    const u32x4 scale = vcgtq_f32(q, vdupq_n_f32(kMinNormalSq));
    const f32x4 k = vdivq_f32(vdupq_n_f32(1.0f), vsqrtq_f32(q));
    #pragma GCC unroll 16
    for (int r = 0; r < 3; ++r) {
        out[r] = acc.P[r];
        out[3 + r] = vbslq_f32(scale, vmulq_f32(acc.N[r], k), acc.N[r]);
    }
}

// Stores lanes [0, m) as m consecutive vertices of six floats. Returns false,
// after storing the values before it, at the first value that is not finite
// (vertices in order, Px Py Pz Nx Ny Nz within a vertex).
ZRV_ALWAYS_INLINE bool neon_store(const f32x4 out[6], u32 m, float *dst) {
    u32x4 bad = vdupq_n_u32(0);
    #pragma GCC unroll 16
    for (int e = 0; e < 6; ++e) bad = vorrq_u32(bad, nonfinite_lanes(vreinterpretq_u32_f32(out[e])));
    // Lanes past m repeat lane m - 1, so they cannot turn a clean block dirty.
    if (!any_lane_set(bad)) {
        f32x4 head[4] = {out[0], out[1], out[2], out[3]};
        transpose4(head);  // head[i]: Px Py Pz Nx of vertex i
        const f32x4 tail01 = vzip1q_f32(out[4], out[5]), tail23 = vzip2q_f32(out[4], out[5]);
        const float32x2_t tail[4] = {vget_low_f32(tail01), vget_high_f32(tail01), vget_low_f32(tail23),
                                     vget_high_f32(tail23)};
        for (u32 i = 0; i < m; ++i) {
            vst1q_f32(dst + 6 * i, head[i]);
            vst1_f32(dst + 6 * i + 4, tail[i]);
        }
        return true;
    }
    for (u32 i = 0; i < m; ++i) {
        float v[6];
        #pragma GCC unroll 16
        for (int e = 0; e < 6; ++e) {
            float lanes[4];
            vst1q_f32(lanes, out[e]);
            v[e] = lanes[i];
        }
        #pragma GCC unroll 16
        for (int e = 0; e < 6; ++e) {
            if (!finite_f32(v[e])) return false;
            dst[6 * i + e] = v[e];
        }
    }
    return true;
}

__attribute__((noinline)) i32 skin_neon(const byte *b, const float *bones, float *verts_out) {
    const u32 count = load_u32(b + hVertexCount);
    for (u32 v0 = 0; v0 < count; v0 += 4) {
        f32x4 out[6];
        neon_block(b, bones, v0, count, out);
        const u32 m = count - v0 < 4 ? count - v0 : 4;
        if (!neon_store(out, m, verts_out + 6 * v0)) return ZRV_ERR_OUTPUT_VALUE;
    }
    return ZRV_OK;
}

}  // namespace
