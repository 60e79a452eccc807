// The vector passes of validation, one per path (records_sse2, records_avx2,
// records_avx512): they only ask "does every record pass?" and hand over to
// the ordered checks of rules.h at the first record they cannot vouch for.
#pragma once

namespace {

// ---------------------------------------------------------------------------
// Fast validation (SSE2, part of every x86-64 CPU, so no CPU check).
//
// Each record section is first run through a pass that only asks "does every
// record pass?", with vector tests and without early exits inside a record.
// At the first record it cannot vouch for, it hands over to the exact ordered
// checks of rules.h, starting at that record; every record before it passed all
// tests, so the status is the one the ordered checks alone would give. The
// fast pass reads only what the ordered checks would read at that point, plus
// words of the same record or list: never past a section that check_sections bounded.

i32 fast_bones(const byte *b) {
    const byte *rec = b + load_u32(b + hBonesOffset);
    u32 count = load_u32(b + hBoneCount);
    for (u32 i = 0; i < count; ++i, rec += kBoneSize) {
        i32 parent = load_i32(rec + bParent), joint = load_i32(rec + bSourceJoint);
        // Words 4 to 48: eleven vectors from word 4, one more ending at word 48.
        u4 bad = infinite_or_nan(load_u4(rec + kBoneSize - 16));
#pragma GCC unroll 16
        for (u32 k = 0; k < 11; ++k) bad |= infinite_or_nan(load_u4(rec + bInverseBind + 16 * k));
        float det = bind_determinant(rec + bInverseBind);
        if (parent < -1 || parent >= (i32)i || joint < -1 || joint > 17 || any_lane(bad) ||
            !(det >= kMinBindDet && det <= kMaxBindDet))
            return check_bones(b, i);
    }
    return ZRV_OK;
}

// The weight rule on raw bits: with the sign clear, finite and at most
// 1.00001 is the same as bits <= bits(1.00001) (non-negative floats order
// like their bits, infinity and NaN above every finite value); with the sign
// set only -0 passes.
inline u32 weight_fails(u32 bits, u32 max_bits) {
    return (u32)(bits > max_bits) & (u32)(bits != 0x80000000u);
}

// The common layout, four vertices of four weight records each, laid out one
// after another, one vertex per lane. Fine: all four vertices pass every test;
// defect: one of them may not; other layout: the block is not laid out that
// way (then nothing but the four vertex records was read).
enum BlockResult { kBlockDefect, kBlockFine, kBlockOtherLayout };

BlockResult vertex_block(const byte *rec, const byte *weights, u32 total, u32 bones, u32 max_bits) {
    typedef float f4v __attribute__((vector_size(16)));
    u4 lo[4], hi[4];
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) lo[i] = load_u4(rec + kVertexSize * i), hi[i] = load_u4(rec + kVertexSize * i + 16);
    // first_weight and weight_count of the four vertices, one per lane.
    const u4 t0 = __builtin_shufflevector(hi[0], hi[1], 2, 6, 3, 7);
    const u4 t1 = __builtin_shufflevector(hi[2], hi[3], 2, 6, 3, 7);
    const u4 first = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
    const u4 count = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
    const u32 f0 = first[0];
    const u4 expected = u4{0, 4, 8, 12} + f0;
    if (any_lane((u4)(count != 4u) | (u4)(first != expected)) || f0 > total || 16 > total - f0)
        return kBlockOtherLayout;
    // Position and normal (words 0 to 5) finite.
    const u4 words45 = {~0u, ~0u, 0u, 0u};
    u4 bad = u4{};
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) bad |= infinite_or_nan(lo[i]) | (infinite_or_nan(hi[i]) & words45);
    // The 16 records: bone below bone_count in even lanes, the weight rule in
    // odd ones (bits below bits(1.00001) + 1, or -0).
    const byte *w = weights + kWeightSize * f0;
    const u4 limit = u4{bones, max_bits + 1u, bones, max_bits + 1u} ^ 0x80000000u;
    const u4 negative_zero = {0u, 0x80000000u, 0u, 0x80000000u};  // bone 0 passes anyway
    u4 v[8];
#pragma GCC unroll 16
    for (int k = 0; k < 8; ++k) {
        v[k] = load_u4(w + 16 * k);
        bad |= ~(below(v[k], limit) | (u4)(v[k] == negative_zero));
    }
    // Weights to one vertex per lane: vertex i's records are v[2i], v[2i + 1].
    const u4 a = __builtin_shufflevector(v[0], v[2], 1, 3, 5, 7), c = __builtin_shufflevector(v[4], v[6], 1, 3, 5, 7);
    const u4 d = __builtin_shufflevector(v[1], v[3], 1, 3, 5, 7), e = __builtin_shufflevector(v[5], v[7], 1, 3, 5, 7);
    const f4v w0 = (f4v)__builtin_shufflevector(a, c, 0, 2, 4, 6), w1 = (f4v)__builtin_shufflevector(a, c, 1, 3, 5, 7);
    const f4v w2 = (f4v)__builtin_shufflevector(d, e, 0, 2, 4, 6), w3 = (f4v)__builtin_shufflevector(d, e, 1, 3, 5, 7);
    // The running sum of each vertex, from +0 in record order.
    const f4v sum = ((((f4v{} + 0.0f) + w0) + w1) + w2) + w3;
    const u4 in_range = (u4)(sum >= (f4v{} + kMinWeightSum)) & (u4)(sum <= (f4v{} + kMaxWeightSum));
    return any_lane(bad | ~in_range) ? kBlockDefect : kBlockFine;
}

i32 fast_vertices(const byte *b, u32 from) {
    const byte *vertices = b + load_u32(b + hVerticesOffset);
    const byte *weights = b + load_u32(b + hWeightsOffset);
    u32 count = load_u32(b + hVertexCount);
    u32 total = load_u32(b + hWeightCount);
    u32 bones = load_u32(b + hBoneCount);
    u32 max_bits;
    __builtin_memcpy(&max_bits, &kMaxWeight, 4);
    for (u32 j = from; j < count;) {
        const byte *rec = vertices + kVertexSize * j;
        if (count - j >= 4) {
            BlockResult block = vertex_block(rec, weights, total, bones, max_bits);
            if (block == kBlockDefect) return check_vertices(b, j);
            if (block == kBlockFine) {
                j += 4;
                continue;
            }
        }
        u32 first = load_u32(rec + vFirstWeight), n = load_u32(rec + vWeightCount);
        if (first > total || n == 0 || n > total - first) return check_vertices(b, j);
        // Words 0 to 5: words 0-3 and 2-5.
        const u4 bad = infinite_or_nan(load_u4(rec)) | infinite_or_nan(load_u4(rec + 8));
        const byte *w = weights + kWeightSize * first;
        u32 fails = 0;
        float sum = 0.0f;
        for (u32 k = 0; k < n; ++k, w += kWeightSize) {
            const u32 bits = load_u32(w + 4);
            fails |= (u32)(load_u32(w) >= bones) | weight_fails(bits, max_bits);
            sum = sum + load_f32(w + 4);
        }
        if (any_lane(bad) || fails != 0 || !(sum >= kMinWeightSum && sum <= kMaxWeightSum))
            return check_vertices(b, j);
        ++j;
    }
    return ZRV_OK;
}

// ---------------------------------------------------------------------------
// Wide validation: the same fast pass with W-word vectors (4 SSE2, 8 AVX2,
// 16 AVX-512) and vertices 4 (SSE2) or 8 (AVX2, AVX-512) at a time, inlined
// into one function per path that carries that path's target attribute. The
// wider ones run only where the CPU check has already been paid for
// (zrv_evaluate) or the path is pinned.
//
// Vertices: runs of four vertices with four records each, back to back, go
// through vertex_block. Any other layout is checked in two steps. First every
// weight record of the section (not only the referenced ones) is tested in
// one flat pass; if any record fails, the per-vertex pass above decides, so
// an unreferenced bad record changes nothing. Once every record is known to
// pass, a vertex can only fail its range, its position and normal, or its
// sum: the vertices of a block are tested at once, one per lane, the sums
// running in record order from +0 with the plain single-precision additions,
// whatever the weight counts.

// Whether all n words at p are below `limit`: W-lane vectors, then one word
// at a time. Reads only the n words.
template <int W> ZRV_ALWAYS_INLINE bool all_below_wide(const byte *p, u32 n, u32 limit) {
    typedef typename Lanes<W>::U U;
    const U lim = U{} + limit;
    U bad = U{};
    u32 i = 0;
    if constexpr (W == 4) {
        for (; i + 4 * W <= n; i += 4 * W)
            bad |= (U)(load_vec<U>(p + 4 * i) >= lim) | (U)(load_vec<U>(p + 4 * i + 4 * W) >= lim) |
                   (U)(load_vec<U>(p + 4 * i + 8 * W) >= lim) | (U)(load_vec<U>(p + 4 * i + 12 * W) >= lim);
    } else {
        // The largest word of each lane (an unsigned maximum, one instruction
        // with AVX2 and AVX-512), compared once.
        U top = U{};
        for (; i + 2 * W <= n; i += 2 * W) {
            const U a = load_vec<U>(p + 4 * i), c = load_vec<U>(p + 4 * i + 4 * W);
            top = top > a ? top : a;
            top = top > c ? top : c;
        }
        bad = (U)(top >= lim);
    }
    for (; i + W <= n; i += W) bad |= (U)(load_vec<U>(p + 4 * i) >= lim);
    bool all = !any_set(bad);
    for (; i < n; ++i) all &= load_u32(p + 4 * i) < limit;
    return all;
}

// Whether every one of the `total` weight records at w passes the weight
// rules (bone below `bones`, the weight rule on raw bits).
template <int W> ZRV_ALWAYS_INLINE bool weights_fine(const byte *w, u32 total, u32 bones, u32 max_bits) {
    typedef typename Lanes<W>::U U;
    U limit, negative_zero;
#pragma GCC unroll 16
    for (int l = 0; l < W; ++l) {
        limit[l] = l % 2 == 0 ? bones : max_bits + 1u;
        negative_zero[l] = l % 2 == 0 ? 0u : 0x80000000u;  // bone 0 passes anyway
    }
    const u32 words = 2 * total;
    U bad = U{};
    u32 i = 0;
    for (; i + 2 * W <= words; i += 2 * W) {
        const U a = load_vec<U>(w + 4 * i), c = load_vec<U>(w + 4 * i + 4 * W);
        bad |= ~((U)(a < limit) | (U)(a == negative_zero)) | ~((U)(c < limit) | (U)(c == negative_zero));
    }
    u32 fails = 0;
    for (; i < words; i += 2)
        fails |= (u32)(load_u32(w + 4 * i) >= bones) | weight_fails(load_u32(w + 4 * i + 4), max_bits);
    return fails == 0 && !any_set(bad);
}

// first_weight and weight_count of the W vertex records at rec, one vertex
// per lane: words 4 to 7 of four records at a time, transposed.
ZRV_ALWAYS_INLINE void first_and_count(const byte *rec, u4 &first, u4 &n) {
    u4 x[4];
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) x[i] = load_u4(rec + kVertexSize * i + 16);
    const u4 t0 = __builtin_shufflevector(x[0], x[1], 2, 6, 3, 7);
    const u4 t1 = __builtin_shufflevector(x[2], x[3], 2, 6, 3, 7);
    first = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
    n = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
}
ZRV_ALWAYS_INLINE void first_and_count(const byte *rec, Lanes<8>::U &first, Lanes<8>::U &n) {
    u4 f[2], c[2];
    first_and_count(rec, f[0], c[0]);
    first_and_count(rec + 4 * kVertexSize, f[1], c[1]);
    first = __builtin_shufflevector(f[0], f[1], 0, 1, 2, 3, 4, 5, 6, 7);
    n = __builtin_shufflevector(c[0], c[1], 0, 1, 2, 3, 4, 5, 6, 7);
}
ZRV_ALWAYS_INLINE void first_and_count(const byte *rec, Lanes<16>::U &first, Lanes<16>::U &n) {
    Lanes<8>::U f[2], c[2];
    first_and_count(rec, f[0], c[0]);
    first_and_count(rec + 8 * kVertexSize, f[1], c[1]);
    first = __builtin_shufflevector(f[0], f[1], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    n = __builtin_shufflevector(c[0], c[1], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

template <int W> ZRV_ALWAYS_INLINE i32 wide_vertices(const byte *b) {
    typedef typename Lanes<W>::U U;
    typedef typename Lanes<W>::F F;
    const byte *vertices = b + load_u32(b + hVerticesOffset);
    const byte *weights = b + load_u32(b + hWeightsOffset);
    const u32 count = load_u32(b + hVertexCount);
    const u32 total = load_u32(b + hWeightCount);
    u32 max_bits;
    __builtin_memcpy(&max_bits, &kMaxWeight, 4);
    const u32 bones = load_u32(b + hBoneCount);
    // Whether every weight record passed the flat pass (run once, at the
    // first block not laid out in runs of four vertex_block vouches for).
    bool weights_checked = false;
    // Lane l of the k-th vector of a block holds word (kW + l) mod 8 of a
    // record: words 0 to 5 are position and normal.
    U finite_words[8];
#pragma GCC unroll 16
    for (int k = 0; k < 8; ++k)
#pragma GCC unroll 16
        for (int l = 0; l < W; ++l) finite_words[k][l] = (k * W + l) % 8 < 6 ? ~0u : 0u;
    const U totals = U{} + total;
    const F min_sum = F{} + kMinWeightSum, max_sum = F{} + kMaxWeightSum;
    u32 j = 0;
    // Runs of four are tried until the first block that is not one: a rig is
    // mostly laid out one way, and a failed test costs a reading of the
    // vertex records.
    bool runs4 = true;
    for (; j + W <= count; j += W) {
        const byte *rec = vertices + kVertexSize * j;
        // The common layout first: runs of four vertices with four records
        // each, back to back, which vertex_block tests on its own.
        if (runs4) {
#pragma GCC unroll 4
            for (int g = 0; g < W / 4; ++g) {
                const BlockResult r = vertex_block(rec + 4 * kVertexSize * g, weights, total, bones, max_bits);
                if (r == kBlockDefect) return check_vertices(b, j);
                runs4 &= r == kBlockFine;
            }
            if (runs4) continue;
        }
        U first, n;
        first_and_count(rec, first, n);
        U bad = (U)(first > totals) | (U)(n == U{}) | (U)(n > totals - first);
#pragma GCC unroll 16
        for (int k = 0; k < 8; ++k) bad |= infinite_or_nan(load_vec<U>(rec + 4 * W * k)) & finite_words[k];
        if (any_set(bad)) return check_vertices(b, j);
        // Every range passed, so each lane's records lie in the section.
        if (!weights_checked) {
            if (!weights_fine<W>(weights, total, bones, max_bits)) return fast_vertices(b, j);
            weights_checked = true;
        }
        u32 min_n = n[0], max_n = n[0];
#pragma GCC unroll 16
        for (int i = 1; i < W; ++i) {
            min_n = n[i] < min_n ? n[i] : min_n;
            max_n = n[i] > max_n ? n[i] : max_n;
        }
        const byte *at[W];
#pragma GCC unroll 16
        for (int i = 0; i < W; ++i) at[i] = weights + kWeightSize * first[i] + 4;
        F sum = F{};
        u32 k = 0;
        for (; k < min_n; ++k) {
            F w;
#pragma GCC unroll 16
            for (int i = 0; i < W; ++i) w[i] = load_f32(at[i] + kWeightSize * k);
            sum = sum + w;
        }
        // Lanes with fewer records keep their sums (their last record is read again).
        for (; k < max_n; ++k) {
            F w;
#pragma GCC unroll 16
            for (int i = 0; i < W; ++i) w[i] = load_f32(at[i] + kWeightSize * (k < n[i] ? k : n[i] - 1));
            const U active = (U)(n > (U{} + k));
            sum = (F)((active & (U)(sum + w)) | (~active & (U)sum));
        }
        if (any_set(~((U)(sum >= min_sum) & (U)(sum <= max_sum)))) return check_vertices(b, j);
    }
    return j < count ? check_vertices(b, j) : ZRV_OK;
}

template <int W> ZRV_ALWAYS_INLINE i32 wide_parts(const byte *b, u32 length, u32 parts, bool v3) {
    const byte *rec = b + load_u32(b + hPartsOffset);
    u32 vertices = load_u32(b + hVertexCount);
    u32 zone_start = 0, zone_end = 0;
    if (v3) {
        zone_start = load_u32(b + hPartMapOffset) + 4 * load_u32(b + hPartCount);
        zone_end = load_u32(b + hTrianglesOffset);
    }
    for (u32 k = 0; k < parts; ++k, rec += kPartSize) {
        u32 n = load_u32(rec), at = load_u32(rec + 4);
        if (n > 256 || !fits(at, n, 4, length) ||
            (v3 && (at < zone_start || at > zone_end || n > (zone_end - at) / 4)) ||
            !all_below_wide<W>(b + at, n, vertices))
            return check_parts(b, length, parts, v3, k);
    }
    return ZRV_OK;
}

template <int W> ZRV_ALWAYS_INLINE i32 wide_triangles(const byte *b) {
    const byte *p = b + load_u32(b + hTrianglesOffset);
    u32 n = 3 * load_u32(b + hTriangleCount);
    u32 vertices = load_u32(b + hVertexCount);
    const u32 chunk = 1024;
    for (u32 i = 0; i < n; i += chunk) {
        u32 m = n - i < chunk ? n - i : chunk;
        if (!all_below_wide<W>(p + 4 * i, m, vertices)) return check_triangles(b, i);
    }
    return ZRV_OK;
}

// The record sections (bones, vertices, parts, triangles) of a blob whose
// header, counts and section bounds passed.
template <int W, int VW> ZRV_ALWAYS_INLINE i32 wide_records(const byte *b, u32 length, u32 parts, bool v3) {
    i32 status;
    if ((status = fast_bones(b)) != ZRV_OK) return status;
    if ((status = wide_vertices<VW>(b)) != ZRV_OK) return status;
    if ((status = wide_parts<W>(b, length, parts, v3)) != ZRV_OK) return status;
    return wide_triangles<W>(b);
}

__attribute__((noinline)) i32 records_sse2(const byte *b, u32 length, u32 parts, bool v3) {
    return wide_records<4, 4>(b, length, parts, v3);
}

__attribute__((target("avx2"), noinline)) i32 records_avx2(const byte *b, u32 length, u32 parts, bool v3) {
    return wide_records<8, 8>(b, length, parts, v3);
}

// ---------------------------------------------------------------------------
// AVX-512 vertices: sixteen per step, with mask compares, two-source permutes
// and gathers.

// Constant vectors, lane by lane.
ZRV_AVX512 __m512i lanes16(const u32 (&v)[16]) { return _mm512_loadu_si512(v); }

// Bits 6, 7, 14 and 15 (first_weight and weight_count of the two records of a
// 64-byte load) and the other twelve but 22 and 23: words 0 to 5 of each.
const __mmask16 kRangeWords = 0xc0c0, kValueWords = 0x3f3f;

// Whether some lane of `words` (masked by `lanes`) is infinity or NaN:
// shifted left by one the exponent field leads, all ones only for those.
ZRV_AVX512 __m512i exponent_key(__m512i v) { return _mm512_slli_epi32(v, 1); }
const u32 kExponentKey = 0xff000000u;

enum ChunkResult { kChunkDefect, kChunkFine, kChunkOtherLayout };

// `runs` runs of sixteen vertices of the common layout from rec (four weight
// records each, back to back from the first vertex's first_weight F):
// kChunkOtherLayout if they are not laid out so (then only the vertex
// records were read), kChunkFine if every vertex passes every test,
// kChunkDefect if one may not. The layout and the range of all 64 * runs
// records are settled before any weight record is read. The sums run in
// record order: weight k of sixteen vertices in lanes, added k = 0 to 3.
ZRV_AVX512 ChunkResult runs16_avx512(const byte *rec, const byte *weights, u32 total, u32 bones, u32 max_bits,
                                     u32 runs) {
    const u32 f0 = load_u32(rec + vFirstWeight);
    if (f0 > total || 64 * runs > total - f0) return kChunkOtherLayout;
    // Words 6, 7, 14, 15 of load m: F + 8m, 4, F + 8m + 4, 4.
    static_assert(kVertexSize == 32 && kWeightSize == 8, "two vertex records or eight weight records per load");
    const u32 pattern_lanes[16] = {0, 0, 0, 0, 0, 0, f0, 4, 0, 0, 0, 0, 0, 0, f0 + 4, 4};
    const u32 step_lanes[16] = {0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    __m512i expected = lanes16(pattern_lanes);
    const __m512i step = lanes16(step_lanes);
    __m512i differ = _mm512_setzero_si512(), key = _mm512_setzero_si512();
    for (u32 m = 0; m < 8 * runs; ++m) {
        const __m512i v = _mm512_loadu_si512(rec + 64 * m);
        differ = _mm512_or_si512(differ, _mm512_xor_si512(v, expected));
        key = _mm512_max_epu32(key, exponent_key(v));
        expected = _mm512_add_epi32(expected, step);
    }
    if (_mm512_mask_test_epi32_mask(kRangeWords, differ, differ)) return kChunkOtherLayout;
    __mmask16 bad = _mm512_mask_cmpge_epu32_mask(kValueWords, key, _mm512_set1_epi32((int)kExponentKey));
    // The weight records: bone below bone_count in even lanes, the weight
    // rule on raw bits in odd ones (at most bits(1.00001), or -0).
    const u32 limit_lanes[16] = {bones, max_bits + 1, bones, max_bits + 1, bones, max_bits + 1, bones,
                                 max_bits + 1, bones, max_bits + 1, bones, max_bits + 1, bones, max_bits + 1,
                                 bones, max_bits + 1};
    const __m512i limit = lanes16(limit_lanes);
    // Odd lanes; bone 0 passes anyway. A -0 weight is set aside, every other
    // word goes into each lane's unsigned maximum, compared with the limits
    // once at the end.
    const __m512i negative_zero = _mm512_set1_epi64(0x8000000000000000ll);
    __m512i top = _mm512_setzero_si512();
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const __m512 min_sum = _mm512_set1_ps(kMinWeightSum), max_sum = _mm512_set1_ps(kMaxWeightSum);
    const byte *w = weights + kWeightSize * f0;
    for (u32 r = 0; r < runs; ++r, w += 512) {
        Lanes<16>::F x[4];
#pragma GCC unroll 4
        for (int p = 0; p < 4; ++p) {
            const __m512i a = _mm512_loadu_si512(w + 128 * p), c = _mm512_loadu_si512(w + 128 * p + 64);
            top = _mm512_mask_max_epu32(top, _mm512_cmpneq_epu32_mask(a, negative_zero), top, a);
            top = _mm512_mask_max_epu32(top, _mm512_cmpneq_epu32_mask(c, negative_zero), top, c);
            // Block j: the four weights of vertex 4p + j, in record order.
            x[p] = (Lanes<16>::F)_mm512_permutex2var_epi32(a, odd, c);
        }
        // Now x[k] block r, lane j: weight k of vertex 4j + r.
        transpose_in_blocks(x);
        const __m512 sum = (__m512)(((((Lanes<16>::F{} + 0.0f) + x[0]) + x[1]) + x[2]) + x[3]);
        bad |= ~(_mm512_cmp_ps_mask(sum, min_sum, _CMP_GE_OQ) & _mm512_cmp_ps_mask(sum, max_sum, _CMP_LE_OQ));
    }
    bad |= _mm512_cmpge_epu32_mask(top, limit);
    return bad ? kChunkDefect : kChunkFine;
}

// first_weight and weight_count of the sixteen vertex records held two per
// load in v[0..7], vertex i in lane i.
ZRV_AVX512 void ranges16(const __m512i v[8], __m512i &first, __m512i &n) {
    // Per four records: lanes 0-3 first_weight, 4-7 weight_count.
    const __m512i pick = _mm512_setr_epi32(6, 14, 22, 30, 7, 15, 23, 31, 0, 0, 0, 0, 0, 0, 0, 0);
    __m512i q[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) q[i] = _mm512_permutex2var_epi32(v[2 * i], pick, v[2 * i + 1]);
    // Per eight records: lanes 0-7 first_weight, 8-15 weight_count.
    const __m512i join = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const __m512i lo = _mm512_permutex2var_epi32(q[0], join, q[1]), hi = _mm512_permutex2var_epi32(q[2], join, q[3]);
    first = _mm512_permutex2var_epi32(lo, _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23), hi);
    n = _mm512_permutex2var_epi32(lo, _mm512_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31), hi);
}

// The vertex section along the AVX-512 path: chunks of up to four runs of
// sixteen (runs16_avx512) while the rig is laid out so, then blocks of
// sixteen vertices of any layout: their ranges and values tested at once, and,
// once a flat pass has vouched for every weight record of the section, their
// sums formed with one gather per weight step (lane i reads record
// first_weight + k while k < weight_count, and keeps its sum after).
ZRV_AVX512 i32 vertices_avx512(const byte *b) {
    const byte *vertices = b + load_u32(b + hVerticesOffset);
    const byte *weights = b + load_u32(b + hWeightsOffset);
    const u32 count = load_u32(b + hVertexCount);
    const u32 total = load_u32(b + hWeightCount);
    const u32 bones = load_u32(b + hBoneCount);
    u32 max_bits;
    __builtin_memcpy(&max_bits, &kMaxWeight, 4);
    const __m512i totals = _mm512_set1_epi32((int)total), one = _mm512_set1_epi32(1);
    const __m512 min_sum = _mm512_set1_ps(kMinWeightSum), max_sum = _mm512_set1_ps(kMaxWeightSum);
    bool runs = true, weights_checked = false;
    u32 j = 0;
    while (j + 16 <= count) {
        const byte *rec = vertices + kVertexSize * j;
        if (runs) {
            const u32 chunk = (count - j) / 16 < 4 ? (count - j) / 16 : 4;
            const ChunkResult r = runs16_avx512(rec, weights, total, bones, max_bits, chunk);
            if (r == kChunkDefect) return check_vertices(b, j);
            if (r == kChunkFine) {
                j += 16 * chunk;
                continue;
            }
            runs = false;
        }
        __m512i v[8], key = _mm512_setzero_si512();
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) {
            v[m] = _mm512_loadu_si512(rec + 64 * m);
            key = _mm512_max_epu32(key, exponent_key(v[m]));
        }
        __m512i first, n;
        ranges16(v, first, n);
        // first > total, n == 0, n > total - first (unsigned).
        const __mmask16 range_bad = _mm512_cmpgt_epu32_mask(first, totals) | _mm512_cmpeq_epu32_mask(n, _mm512_setzero_si512()) |
                                    _mm512_cmpgt_epu32_mask(n, _mm512_sub_epi32(totals, first));
        if (range_bad || _mm512_mask_cmpge_epu32_mask(kValueWords, key, _mm512_set1_epi32((int)kExponentKey)))
            return check_vertices(b, j);
        // Every range passed, so each lane's records lie in the section.
        if (!weights_checked) {
            if (!weights_fine<16>(weights, total, bones, max_bits)) return fast_vertices(b, j);
            weights_checked = true;
        }
        const u32 max_n = _mm512_reduce_max_epu32(n);
        __m512 sum = _mm512_setzero_ps();
        // Each half of the block (vertices 0-7, 8-15) usually finds its
        // records among the 32 from its first vertex's: then two windows of
        // 32 records are loaded and each step's weights picked by permutes,
        // which costs less than a gather. A lane outside its window, or a
        // window reaching past the section, takes the gathers.
        const u32 f_lo = (u32)_mm_cvtsi128_si32(_mm512_castsi512_si128(first));
        const u32 f_hi = (u32)_mm_cvtsi128_si32(_mm512_extracti32x4_epi32(first, 2));
        const __m512i base = _mm512_mask_set1_epi32(_mm512_set1_epi32((int)f_lo), 0xff00, (int)f_hi);
        const __m512i rel = _mm512_sub_epi32(first, base), window = _mm512_set1_epi32(32);
        if (f_lo <= total && 32 <= total - f_lo && f_hi <= total && 32 <= total - f_hi &&
            !(_mm512_cmpgt_epu32_mask(rel, window) | _mm512_cmpgt_epu32_mask(n, _mm512_sub_epi32(window, rel)))) {
            const byte *lo = weights + kWeightSize * f_lo, *hi = weights + kWeightSize * f_hi;
            const __m512 a0 = _mm512_loadu_ps(lo), a1 = _mm512_loadu_ps(lo + 64), a2 = _mm512_loadu_ps(lo + 128),
                         a3 = _mm512_loadu_ps(lo + 192);
            const __m512 b0 = _mm512_loadu_ps(hi), b1 = _mm512_loadu_ps(hi + 64), b2 = _mm512_loadu_ps(hi + 128),
                         b3 = _mm512_loadu_ps(hi + 192);
            // The weight word of record first + k: word 2 (first - base + k) + 1 of the window.
            __m512i at = _mm512_add_epi32(_mm512_add_epi32(rel, rel), one);
            const __m512i second_half = _mm512_set1_epi32(32), two = _mm512_set1_epi32(2);
            for (u32 k = 0; k < max_n; ++k) {
                const __mmask16 active = _mm512_cmpgt_epu32_mask(n, _mm512_set1_epi32((int)k));
                const __mmask16 upper = _mm512_test_epi32_mask(at, second_half);
                const __m512 wa = _mm512_mask_blend_ps(upper, _mm512_permutex2var_ps(a0, at, a1),
                                                       _mm512_permutex2var_ps(a2, at, a3));
                const __m512 wb = _mm512_mask_blend_ps(upper, _mm512_permutex2var_ps(b0, at, b1),
                                                       _mm512_permutex2var_ps(b2, at, b3));
                sum = _mm512_mask_add_ps(sum, active, sum, _mm512_mask_blend_ps(0xff00, wa, wb));
                at = _mm512_add_epi32(at, two);
            }
        } else {
            __m512i at = first;
            for (u32 k = 0; k < max_n; ++k) {
                const __mmask16 active = _mm512_cmpgt_epu32_mask(n, _mm512_set1_epi32((int)k));
                const __m512 w = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), active, at, weights + 4, 8);
                sum = _mm512_mask_add_ps(sum, active, sum, w);
                at = _mm512_add_epi32(at, one);
            }
        }
        if ((__mmask16) ~(_mm512_cmp_ps_mask(sum, min_sum, _CMP_GE_OQ) & _mm512_cmp_ps_mask(sum, max_sum, _CMP_LE_OQ)))
            return check_vertices(b, j);
        j += 16;
    }
    return j < count ? check_vertices(b, j) : ZRV_OK;
}

__attribute__((target("avx512f,avx512vl"), noinline)) i32 records_avx512(const byte *b, u32 length, u32 parts,
                                                                         bool v3) {
    i32 status;
    if ((status = fast_bones(b)) != ZRV_OK) return status;
    if ((status = vertices_avx512(b)) != ZRV_OK) return status;
    if ((status = wide_parts<16>(b, length, parts, v3)) != ZRV_OK) return status;
    return wide_triangles<16>(b);
}

}  // namespace
