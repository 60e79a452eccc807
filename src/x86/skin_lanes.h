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

// ---------------------------------------------------------------------------
// AVX-512: the hybrid weight step. The skinning matrix S of each lane's
// record is formed in one 16-lane vector (lane 4r + c holds element (r, c),
// lanes 12 to 15 unused), from the posed matrix and three broadcast rows of
// the inverse bind, in the order of mul_row; then only the 16 S's are turned
// into lane order (one vertex per lane), instead of the posed matrices and
// the inverse binds both. Every lane still rounds exactly as skin_vertex.

typedef Lanes<16>::F F16;
typedef Lanes<16>::I I16;

// Two loads of the hybrid step. GCC 12 makes a broadcast of four floats four
// instructions when it is written with vector extensions, so for GCC they are
// written in assembly (inlined only into skin_avx512, whose target allows the
// 512-bit operands); clang builds the single instructions from the plain form
// and checks assembly operands against the function they are written in.
#if defined(__clang__)
// The four floats at p in every 128-bit block.
ZRV_ALWAYS_INLINE F16 broadcast_row(const byte *p) {
    const Lanes<4>::F r = load_vec<Lanes<4>::F>(p);
    return __builtin_shufflevector(r, r, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3);
}
// The 12 floats at p in blocks 0 to 2, block 3 zero; reads only those 48 bytes.
ZRV_ALWAYS_INLINE F16 load_rows(const byte *p) {
    const Lanes<8>::F lo = load_vec<Lanes<8>::F>(p);
    const Lanes<4>::F r2 = load_vec<Lanes<4>::F>(p + 32);
    const Lanes<8>::F hi = __builtin_shufflevector(r2, Lanes<4>::F{} * 0.0f, 0, 1, 2, 3, 4, 5, 6, 7);
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
#else
struct Bytes16 {
    byte b[16];
};
struct Bytes32 {
    byte b[32];
};
ZRV_ALWAYS_INLINE F16 broadcast_row(const byte *p) {
    F16 r;
    __asm__("vbroadcastf32x4 %1, %0" : "=v"(r) : "m"(*reinterpret_cast<const Bytes16 *>(p)));
    return r;
}
ZRV_ALWAYS_INLINE F16 load_rows(const byte *p) {
    F16 r;
    __asm__("vmovups %1, %t0\n\tvinsertf32x4 $2, %2, %0, %0"
            : "=&v"(r)
            : "m"(*reinterpret_cast<const Bytes32 *>(p)), "m"(*reinterpret_cast<const Bytes16 *>(p + 32)));
    return r;
}
#endif

// Lane c of every 128-bit block, repeated over the block.
template <int c> ZRV_ALWAYS_INLINE F16 column(const F16 &a) {
    return __builtin_shufflevector(a, a, c, c, c, c, 4 + c, 4 + c, 4 + c, 4 + c, 8 + c, 8 + c, 8 + c, 8 + c,
                                   12 + c, 12 + c, 12 + c, 12 + c);
}

// S = posed * inverse_bind of one record, lane 4r + c:
//   ((init + a(r,0)*b(0,c)) + a(r,1)*b(1,c)) + a(r,2)*b(2,c),
// init +0 for the rotation columns and a(r,3) for the translation.
ZRV_ALWAYS_INLINE F16 record_matrix(const byte *posed, const byte *inverse_bind) {
    const F16 a = load_rows(posed);
    const I16 translation = {0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0, 0};
    const F16 init = (F16)((I16)a & translation);
    F16 s = init + column<0>(a) * broadcast_row(inverse_bind);
    s = s + column<1>(a) * broadcast_row(inverse_bind + 16);
    s = s + column<2>(a) * broadcast_row(inverse_bind + 32);
    return s;
}

// Blocks 0..2 of the 4 x 4 transpose of 128-bit blocks: out[r] holds block r
// of g0, g1, g2, g3 as its blocks 0..3.
ZRV_ALWAYS_INLINE void transpose_blocks(const F16 &g0, const F16 &g1, const F16 &g2, const F16 &g3, F16 out[3]) {
    const F16 t0 = __builtin_shufflevector(g0, g1, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
    const F16 t1 = __builtin_shufflevector(g0, g1, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
    const F16 t2 = __builtin_shufflevector(g2, g3, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
    const F16 t3 = __builtin_shufflevector(g2, g3, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
    out[0] = __builtin_shufflevector(t0, t2, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27);
    out[1] = __builtin_shufflevector(t0, t2, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
    out[2] = __builtin_shufflevector(t1, t3, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27);
}

// The weight record lane i reads in step k. A finished lane (masked steps
// only) reads its last record again; the step is discarded.
ZRV_ALWAYS_INLINE const byte *step_record(const byte *first_weight, u32 n, u32 k, bool masked) {
    return first_weight + kWeightSize * (masked && k >= n ? n - 1 : k);
}

// Weight step k of 16 vertices in the hybrid form; the same sums as
// weight_step. Each record's pointers are formed just before its S, so that
// no array of 32 pointers goes through the stack.
ZRV_ALWAYS_INLINE void weight_step_hybrid(const byte *const *first_weight, const u32 *n, u32 k, bool masked,
                                          const float *bones, const byte *records, const F16 in[6],
                                          const I16 &mask, Accumulators<16> &acc) {
    // x[g][c]: block r, lane j = element (r, c) of the S of vertex 4g + j.
    F16 x[4][4], w;
#pragma GCC unroll 16
    for (int g = 0; g < 4; ++g) {
#pragma GCC unroll 16
        for (int j = 0; j < 4; ++j) {
            const int i = 4 * g + j;
            const byte *wr = step_record(first_weight[i], n[i], k, masked);
            const u32 bone = load_u32(wr);
            w[i] = load_f32(wr + 4);
            x[g][j] = record_matrix(reinterpret_cast<const byte *>(bones + 12 * bone), records + kBoneSize * bone);
        }
        transpose_in_blocks(x[g]);
    }
    // e[c][r]: lane i = element (r, c) of the S of vertex i.
    F16 e[4][3];
#pragma GCC unroll 16
    for (int c = 0; c < 4; ++c) transpose_blocks(x[0][c], x[1][c], x[2][c], x[3][c], e[c]);
#pragma GCC unroll 16
    for (int r = 0; r < 3; ++r) {
        const F16 point = ((e[0][r] * in[0] + e[1][r] * in[1]) + e[2][r] * in[2]) + e[3][r];
        const F16 dir = (e[0][r] * in[3] + e[1][r] * in[4]) + e[2][r] * in[5];
        const F16 P = acc.P[r] + w * point, N = acc.N[r] + w * dir;
        acc.P[r] = masked ? select(mask, P, acc.P[r]) : P;
        acc.N[r] = masked ? select(mask, N, acc.N[r]) : N;
    }
}

// Position, normal and weight count of the 16 vertex records at rec, one
// vertex per lane: each 32-byte record is one row of an 8 x 8 transpose
// (records i and i + 8 share a register, one per 256-bit half).
ZRV_ALWAYS_INLINE void load_vertices(const byte *rec, F16 in[6], I16 &counts) {
    typedef Lanes<8>::F F8;
    F16 r[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        r[i] = __builtin_shufflevector(load_vec<F8>(rec + kVertexSize * i), load_vec<F8>(rec + kVertexSize * (i + 8)), 0,
                                       1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    F16 t[8], q[8];
#pragma GCC unroll 4
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
        t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
    }
    // q[j] (j < 4) from records 0-3 and q[4 + j] from records 4-7: block b
    // holds word j + 4 * (b % 2) of four records.
#pragma GCC unroll 2
    for (int h = 0; h < 8; h += 4) {
        q[h] = __builtin_shufflevector(t[h], t[h + 2], 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
        q[h + 1] = __builtin_shufflevector(t[h], t[h + 2], 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
        q[h + 2] = __builtin_shufflevector(t[h + 1], t[h + 3], 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
        q[h + 3] = __builtin_shufflevector(t[h + 1], t[h + 3], 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
    }
    // Word j (j < 4) and word 4 + j of all 16 records.
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const F16 lo = __builtin_shufflevector(q[j], q[4 + j], 0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
        const F16 hi = __builtin_shufflevector(q[j], q[4 + j], 4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
        if (j < 2) in[4 + j] = hi;
        if (j == 3) counts = (I16)hi;
        in[j] = lo;
    }
}

// The same for the 8 records of an AVX2 block: one 8 x 8 transpose.
ZRV_ALWAYS_INLINE void load_vertices(const byte *rec, Lanes<8>::F in[6], Lanes<8>::I &counts) {
    typedef Lanes<8>::F F8;
    F8 r[8], t[8], q[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) r[i] = load_vec<F8>(rec + kVertexSize * i);
#pragma GCC unroll 4
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
#pragma GCC unroll 2
    for (int h = 0; h < 8; h += 4) {
        q[h] = __builtin_shufflevector(t[h], t[h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        q[h + 1] = __builtin_shufflevector(t[h], t[h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        q[h + 2] = __builtin_shufflevector(t[h + 1], t[h + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        q[h + 3] = __builtin_shufflevector(t[h + 1], t[h + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const F8 lo = __builtin_shufflevector(q[j], q[4 + j], 0, 1, 2, 3, 8, 9, 10, 11);
        const F8 hi = __builtin_shufflevector(q[j], q[4 + j], 4, 5, 6, 7, 12, 13, 14, 15);
        if (j < 2) in[4 + j] = hi;
        if (j == 3) counts = (Lanes<8>::I)hi;
        in[j] = lo;
    }
}

// All ones in the lanes where q > 1e-12, false for NaN, from the bits b of q
// as signed words: b > bits(1e-12) (the sign of bits(1e-12) - b, exact for
// b >= 0), b >= 0, and b <= bits(infinity); non-negative floats order like
// their bits.
template <class I, class F> ZRV_ALWAYS_INLINE I above_min_normal(const F &q) {
    u32 min_bits;
    __builtin_memcpy(&min_bits, &kMinNormalSq, 4);
    const I b = (I)q;
    return (((I{} + (i32)min_bits) - b) & ~b & (b - 0x7f800001)) >> 31;
}

// Weight step k of a block: every lane adds its record k, or, in a masked
// step (kMasked), the lanes with fewer records keep their accumulators.
template <int W, bool kMasked>
ZRV_ALWAYS_INLINE void skin_step(const byte *const *first_weight, const u32 *n, u32 k, const float *bones,
                                 const byte *records, const typename Lanes<W>::F in[6],
                                 const typename Lanes<W>::I &counts, Accumulators<W> &acc) {
    typedef typename Lanes<W>::F F;
    typedef typename Lanes<W>::I I;
    // All ones where counts > k: k - counts is negative there, and exact
    // (counts are at most 65536). Masks are formed by arithmetic, not by
    // vector comparisons, which GCC builds lane by lane in this generic
    // code when the lanes are wider than baseline x86-64 supports.
    const I active = ((I{} + (i32)k) - counts) >> 31;
    if constexpr (W == 16) {
        weight_step_hybrid(first_weight, n, k, kMasked, bones, records, in, active, acc);
    } else {
        const byte *posed[W], *inverse_bind[W];
        F w;
#pragma GCC unroll 16
        for (int i = 0; i < W; ++i) {
            const byte *wr = step_record(first_weight[i], n[i], k, kMasked);
            const u32 bone = load_u32(wr);
            w[i] = load_f32(wr + 4);
            posed[i] = reinterpret_cast<const byte *>(bones + 12 * bone);
            inverse_bind[i] = records + kBoneSize * bone;
        }
        weight_step<W>(posed, inverse_bind, w, in, kMasked, active, acc);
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
    bool whole = false;
    if constexpr (W == 16 || W == 8) {
        whole = v0 + (u32)W <= count;
        if (whole) load_vertices(vertices + kVertexSize * v0, in, counts);
    }
    if (!whole) {
#pragma GCC unroll 16
        for (int i = 0; i < W; ++i) {
            const u32 v = v0 + (u32)i < count ? v0 + (u32)i : count - 1;
            const byte *rec = vertices + kVertexSize * v;
#pragma GCC unroll 16
            for (int e = 0; e < 6; ++e) in[e][i] = load_f32(rec + 4 * e);
            counts[i] = (i32)load_u32(rec + vWeightCount);
        }
    }
    const byte *first_weight[W];
    u32 n[W];
    u32 min_n = 0xffffffffu, max_n = 0;
#pragma GCC unroll 16
    for (int i = 0; i < W; ++i) {
        const u32 v = v0 + (u32)i < count ? v0 + (u32)i : count - 1;
        const byte *rec = vertices + kVertexSize * v;
        first_weight[i] = weights + kWeightSize * load_u32(rec + vFirstWeight);
        n[i] = load_u32(rec + vWeightCount);
        min_n = n[i] < min_n ? n[i] : min_n;
        max_n = n[i] > max_n ? n[i] : max_n;
    }
    Accumulators<W> acc;
#pragma GCC unroll 16
    for (int r = 0; r < 3; ++r) acc.P[r] = acc.N[r] = F{} * 0.0f;
    // The steps every lane takes, then the masked ones: two copies of the
    // step, so that the common one carries no masking at all.
    u32 step = 0;
    for (; step < min_n; ++step) skin_step<W, false>(first_weight, n, step, bones, records, in, counts, acc);
    for (; step < max_n; ++step) skin_step<W, true>(first_weight, n, step, bones, records, in, counts, acc);
    // Renormalisation: q = (Nx*Nx + Ny*Ny) + Nz*Nz; lanes with q > 1e-12
    // (false for NaN) are multiplied by 1 / sqrt(q), a true division.
    const F q = (acc.N[0] * acc.N[0] + acc.N[1] * acc.N[1]) + acc.N[2] * acc.N[2];
    const I scale = above_min_normal<I>(q);
    const F k = (F{} + 1.0f) / sqrt_lanes(q);
#pragma GCC unroll 16
    for (int r = 0; r < 3; ++r) {
        out[r] = acc.P[r];
        out[3 + r] = select(scale, acc.N[r] * k, acc.N[r]);
    }
}

// Stores the 16 vertices of a full AVX-512 block, six floats each (Px Py Pz
// Nx Ny Nz), with six 16-float stores: per half of the block the six values
// are paired into three vectors, and each output vector takes its lanes from
// them with two two-source permutations.
ZRV_ALWAYS_INLINE void store_vertices16(const F16 out[6], float *dst) {
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        // a: Px | Py, b: Pz | Nx, c: Ny | Nz of vertices 8h .. 8h + 7.
        F16 a, b, c;
        if (h == 0) {
            a = __builtin_shufflevector(out[0], out[1], 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
            b = __builtin_shufflevector(out[2], out[3], 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
            c = __builtin_shufflevector(out[4], out[5], 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
        } else {
            a = __builtin_shufflevector(out[0], out[1], 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
            b = __builtin_shufflevector(out[2], out[3], 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
            c = __builtin_shufflevector(out[4], out[5], 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
        }
        // Output float t = 6v + e of the half is value e of vertex v.
        const F16 ab0 = __builtin_shufflevector(a, b, 0, 8, 16, 24, 0, 0, 1, 9, 17, 25, 0, 0, 2, 10, 18, 26);
        const F16 o0 = __builtin_shufflevector(ab0, c, 0, 1, 2, 3, 16, 24, 6, 7, 8, 9, 17, 25, 12, 13, 14, 15);
        const F16 ab1 = __builtin_shufflevector(a, b, 0, 0, 3, 11, 19, 27, 0, 0, 4, 12, 20, 28, 0, 0, 5, 13);
        const F16 o1 = __builtin_shufflevector(ab1, c, 18, 26, 2, 3, 4, 5, 19, 27, 8, 9, 10, 11, 20, 28, 14, 15);
        const F16 ab2 = __builtin_shufflevector(a, b, 21, 29, 0, 0, 6, 14, 22, 30, 0, 0, 7, 15, 23, 31, 0, 0);
        const F16 o2 = __builtin_shufflevector(ab2, c, 0, 1, 21, 29, 4, 5, 6, 7, 22, 30, 10, 11, 12, 13, 23, 31);
        __builtin_memcpy(dst + 48 * h, &o0, 64);
        __builtin_memcpy(dst + 48 * h + 16, &o1, 64);
        __builtin_memcpy(dst + 48 * h + 32, &o2, 64);
    }
}

// Stores lanes [0, m) of a block as m consecutive vertices of six floats.
// Returns false, after storing the values before it, at the first value that
// is not finite (vertices in order, Px Py Pz Nx Ny Nz within a vertex).
template <int W>
ZRV_ALWAYS_INLINE bool store_block(const typename Lanes<W>::F out[6], u32 m, float *dst) {
    typedef typename Lanes<W>::I I;
    // The exponent field plus one carries into the sign bit exactly when it is
    // all ones (infinity or NaN).
    I carried = I{};
#pragma GCC unroll 16
    for (int e = 0; e < 6; ++e) carried |= ((I)out[e] & 0x7f800000) + 0x00800000;
    // Lanes past m repeat lane m - 1, so they cannot turn a clean block dirty.
    const bool clean = !any_set((typename Lanes<W>::U)(carried & (i32)0x80000000));
    if constexpr (W == 16) {
        if (clean && m == 16) {
            store_vertices16(out, dst);
            return true;
        }
    }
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

// AVX-512: 16 vertices per block in the hybrid form (weight_step_hybrid).
__attribute__((target("avx512f,avx512vl"), noinline)) i32 skin_avx512(const byte *b, const float *bones,
                                                                      float *verts_out) {
    return skin_lanes<16>(b, bones, verts_out);
}

}  // namespace
