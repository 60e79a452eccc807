// The vector skinning paths (skin_sse2, skin_avx2, skin_avx512): W vertices
// at a time, one vertex per lane, every lane in the portable path's order.
#pragma once

namespace {

// Row r of W row-major Mat34s, one per lane: out[c] holds element (r, c) of
// lane i's matrix in lane i. Lane i reads the four floats at m[i] + 4r. The
// rows are loaded 4 floats at a time and transposed in 4 x 4 blocks: block g
// of X_k holds lane 4g + k.
ZRV_ALWAYS_INLINE void transpose_row(const byte *const *m, u32 r, Lanes<4>::F out[4]) {
    typedef Lanes<4>::F F;
    F x[4];
#pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) x[k] = load_vec<F>(m[k] + 16 * r);
    const F t0 = __builtin_shufflevector(x[0], x[1], 0, 4, 1, 5);
    const F t1 = __builtin_shufflevector(x[0], x[1], 2, 6, 3, 7);
    const F t2 = __builtin_shufflevector(x[2], x[3], 0, 4, 1, 5);
    const F t3 = __builtin_shufflevector(x[2], x[3], 2, 6, 3, 7);
    out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    out[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    out[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

ZRV_ALWAYS_INLINE void transpose_row(const byte *const *m, u32 r, Lanes<8>::F out[4]) {
    typedef Lanes<4>::F F4;
    typedef Lanes<8>::F F;
    F x[4];
#pragma GCC unroll 16
    for (int k = 0; k < 4; ++k)
        x[k] = __builtin_shufflevector(load_vec<F4>(m[k] + 16 * r), load_vec<F4>(m[k + 4] + 16 * r), 0, 1,
                                       2, 3, 4, 5, 6, 7);
    const F t0 = __builtin_shufflevector(x[0], x[1], 0, 8, 1, 9, 4, 12, 5, 13);
    const F t1 = __builtin_shufflevector(x[0], x[1], 2, 10, 3, 11, 6, 14, 7, 15);
    const F t2 = __builtin_shufflevector(x[2], x[3], 0, 8, 1, 9, 4, 12, 5, 13);
    const F t3 = __builtin_shufflevector(x[2], x[3], 2, 10, 3, 11, 6, 14, 7, 15);
    out[0] = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
    out[1] = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
    out[2] = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    out[3] = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
}


// Position and normal accumulators of W vertices, lane i for vertex i.
template <int W> struct Accumulators {
    typename Lanes<W>::F P[3], N[3];
};

// One weight step of W vertices: lane i adds weight w[i] times its vertex
// transformed by S = posed[i] * inverse_bind[i], formed anew element by element
// in the order of mul_row, then point and direction in the order of
// skin_vertex. Lanes whose mask is zero keep their accumulators.
template <int W>
ZRV_ALWAYS_INLINE void weight_step(const byte *const *posed, const byte *const *inverse_bind,
                                   const typename Lanes<W>::F &w, const typename Lanes<W>::F in[6],
                                   bool masked, const typename Lanes<W>::I &mask, Accumulators<W> &acc) {
    typedef typename Lanes<W>::F F;
    F a[3][4], k[3][4];
#pragma GCC unroll 16
    for (u32 r = 0; r < 3; ++r) transpose_row(posed, r, a[r]);
#pragma GCC unroll 16
    for (u32 r = 0; r < 3; ++r) transpose_row(inverse_bind, r, k[r]);
    const F zero = F{} * 0.0f;
#pragma GCC unroll 16
    for (int r = 0; r < 3; ++r) {
        F s[4];
#pragma GCC unroll 16
        for (int c = 0; c < 4; ++c) {
            const F init = c == 3 ? a[r][3] : zero;
            s[c] = ((init + a[r][0] * k[0][c]) + a[r][1] * k[1][c]) + a[r][2] * k[2][c];
        }
        const F point = ((s[0] * in[0] + s[1] * in[1]) + s[2] * in[2]) + s[3];
        const F dir = (s[0] * in[3] + s[1] * in[4]) + s[2] * in[5];
        const F P = acc.P[r] + w * point, N = acc.N[r] + w * dir;
        acc.P[r] = masked ? select(mask, P, acc.P[r]) : P;
        acc.N[r] = masked ? select(mask, N, acc.N[r]) : N;
    }
}

// Skins vertices [v0, v0 + W) (the lanes past `count` repeat the last vertex
// and are never stored) into out[e][i], value e of lane i.
template <int W>
ZRV_ALWAYS_INLINE void skin_block(const byte *b, const float *bones, u32 v0, u32 count,
                                  typename Lanes<W>::F out[6]) {
    typedef typename Lanes<W>::F F;
    typedef typename Lanes<W>::I I;
    const byte *weights = b + load_u32(b + hWeightsOffset);
    const byte *records = b + load_u32(b + hBonesOffset) + bInverseBind;
    const byte *vertices = b + load_u32(b + hVerticesOffset);
    // Vectors are built lane by lane from values (not stored and reloaded as
    // a whole, which would defeat store forwarding).
    F in[6];
    I counts;
    const byte *first_weight[W];
    u32 n[W];
    u32 min_n = 0xffffffffu, max_n = 0;
#pragma GCC unroll 16
    for (int i = 0; i < W; ++i) {
        const u32 v = v0 + (u32)i < count ? v0 + (u32)i : count - 1;
        const byte *rec = vertices + kVertexSize * v;
#pragma GCC unroll 16
        for (int e = 0; e < 6; ++e) in[e][i] = load_f32(rec + 4 * e);
        first_weight[i] = weights + kWeightSize * load_u32(rec + vFirstWeight);
        n[i] = load_u32(rec + vWeightCount);
        counts[i] = (i32)n[i];
        min_n = n[i] < min_n ? n[i] : min_n;
        max_n = n[i] > max_n ? n[i] : max_n;
    }
    Accumulators<W> acc;
#pragma GCC unroll 16
    for (int r = 0; r < 3; ++r) acc.P[r] = acc.N[r] = F{} * 0.0f;
    for (u32 k = 0; k < max_n; ++k) {
        const byte *posed[W], *inverse_bind[W];
        const bool masked = k >= min_n;
        F w;
#pragma GCC unroll 16
        for (int i = 0; i < W; ++i) {
            // A finished lane reads its last record again; the step is discarded.
            const byte *wr = first_weight[i] + kWeightSize * (masked && k >= n[i] ? n[i] - 1 : k);
            const u32 bone = load_u32(wr);
            w[i] = load_f32(wr + 4);
            posed[i] = reinterpret_cast<const byte *>(bones + 12 * bone);
            inverse_bind[i] = records + kBoneSize * bone;
        }
        // Counts are at most 65536, so the signed comparison is exact.
        const I active = counts > (I{} + (i32)k);
        weight_step<W>(posed, inverse_bind, w, in, masked, active, acc);
    }
    // Renormalisation: q = (Nx*Nx + Ny*Ny) + Nz*Nz; lanes with q > 1e-12
    // (false for NaN) are multiplied by 1 / sqrt(q), a true division.
    const F q = (acc.N[0] * acc.N[0] + acc.N[1] * acc.N[1]) + acc.N[2] * acc.N[2];
    const I scale = q > (F{} + kMinNormalSq);
    const F k = (F{} + 1.0f) / sqrt_lanes(q);
#pragma GCC unroll 16
    for (int r = 0; r < 3; ++r) {
        out[r] = acc.P[r];
        out[3 + r] = select(scale, acc.N[r] * k, acc.N[r]);
    }
}

// Stores lanes [0, m) of a block as m consecutive vertices of six floats.
// Returns false, after storing the values before it, at the first value that
// is not finite (vertices in order, Px Py Pz Nx Ny Nz within a vertex).
template <int W>
ZRV_ALWAYS_INLINE bool store_block(const typename Lanes<W>::F out[6], u32 m, float *dst) {
    typedef typename Lanes<W>::I I;
    I exponent_all_ones = I{};
    const I exp_mask = I{} + 0x7f800000;
#pragma GCC unroll 16
    for (int e = 0; e < 6; ++e) exponent_all_ones |= ((I)out[e] & exp_mask) == exp_mask;
    // Lanes past m repeat lane m - 1, so they cannot turn a clean block dirty.
    bool clean = true;
#pragma GCC unroll 16
    for (int i = 0; i < W; ++i) clean &= exponent_all_ones[i] == 0;
    if (clean) {
        for (u32 i = 0; i < m; ++i)
#pragma GCC unroll 16
            for (int e = 0; e < 6; ++e) dst[6 * i + e] = out[e][i];
        return true;
    }
    for (u32 i = 0; i < m; ++i)
#pragma GCC unroll 16
        for (int e = 0; e < 6; ++e) {
            if (!finite_f32(out[e][i])) return false;
            dst[6 * i + e] = out[e][i];
        }
    return true;
}

template <int W> ZRV_ALWAYS_INLINE i32 skin_lanes(const byte *b, const float *bones, float *verts_out) {
    const u32 count = load_u32(b + hVertexCount);
    for (u32 v0 = 0; v0 < count; v0 += W) {
        typename Lanes<W>::F out[6];
        skin_block<W>(b, bones, v0, count, out);
        const u32 m = count - v0 < (u32)W ? count - v0 : (u32)W;
        if (!store_block<W>(out, m, verts_out + 6 * v0)) return ZRV_ERR_OUTPUT_VALUE;
    }
    return ZRV_OK;
}

__attribute__((noinline)) i32 skin_sse2(const byte *b, const float *bones, float *verts_out) {
    return skin_lanes<4>(b, bones, verts_out);
}

__attribute__((target("avx2"), noinline)) i32 skin_avx2(const byte *b, const float *bones,
                                                        float *verts_out) {
    return skin_lanes<8>(b, bones, verts_out);
}

// AVX-512 with 8 lanes: the same code as AVX2, with AVX-512VL's 32 vector
// registers (fewer spills). Measured here, 16 lanes were slower than 8:
// putting twice as many matrices into lane order per step costs more than the
// wider arithmetic saves.
__attribute__((target("avx512f,avx512vl"), noinline)) i32 skin_avx512(const byte *b, const float *bones,
                                                                      float *verts_out) {
    return skin_lanes<8>(b, bones, verts_out);
}

}  // namespace
