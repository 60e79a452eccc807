// Zoravel: the whole library in one freestanding translation unit.
//
// Build rules that this file relies on (see src/CMakeLists.txt and
// src/ZoravelFlags.cmake):
//   - no runtime: compiled -ffreestanding and linked -nostdlib, so nothing here
//     may call memcpy, sqrtf or any other library function; __builtin_memcpy
//     with a constant size and __builtin_sqrtf (with -fno-math-errno) become
//     single instructions;
//   - -ffp-contract=off and no fast-math: every product, sum, difference,
//     quotient and square root below is rounded on its own, in the order the
//     expression is written. That order is the interface: hosts on Linux and
//     Windows rely on getting the same bits, so do not "simplify" a sum, fold
//     a "+0" away or reuse a reciprocal.
//   - stack frames stay far below 4 KiB (Windows would need a probe routine).

// In-source guards, so that a build which would change bits fails instead:
// fast-math (reassociation, contraction, finite-only assumptions that would
// drop the NaN tests) does not compile, and contraction is switched off here
// as well as by -ffp-contract=off. ZORAVEL_ALLOW_CONTRACTION exists only for
// the determinism gate's negative control (CMake option
// ZORAVEL_CONTRACTION_CONTROL), which proves the gate notices a contracting
// build.
#if defined(__FAST_MATH__)
#error "Zoravel must not be compiled with -ffast-math or -Ofast: results would change"
#endif
#if defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "Zoravel must not be compiled with -ffinite-math-only: its NaN and infinity tests would vanish"
#endif
#if !defined(ZORAVEL_ALLOW_CONTRACTION)
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
#endif

#define ZORAVEL_BUILD
#include "zoravel.h"

namespace {

typedef unsigned char byte;
typedef uint32_t u32;
typedef int32_t i32;
typedef int64_t i64;

// ---------------------------------------------------------------------------
// Reading caller memory. Blob fields are unaligned little-endian words (the
// targets are little-endian); caller float and integer arrays are read the
// same way so that no aliasing assumption is made about them.

inline u32 load_u32(const byte *p) {
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

inline i32 load_i32(const byte *p) {
    i32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

inline float load_f32(const byte *p) {
    float v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

inline bool finite_bits(u32 bits) { return (bits & 0x7f800000u) != 0x7f800000u; }

inline bool finite_f32(float f) {
    u32 bits;
    __builtin_memcpy(&bits, &f, 4);
    return finite_bits(bits);
}

// Copies n floats from possibly unaligned blob bytes.
inline void load_floats(const byte *p, float *out, int n) {
    for (int i = 0; i < n; ++i) out[i] = load_f32(p + 4 * i);
}

// ---------------------------------------------------------------------------
// Rig blob layout.

// Offsets and sizes come from the header's structs and constants, where
// their layout is written and checked once.
const u32 kMagic = ZRV_MAGIC_WORD;
const u32 kHeaderV2 = ZRV_HEADER_SIZE_V2, kHeaderV3 = ZRV_HEADER_SIZE_V3;
const u32 kBoneSize = ZRV_BONE_RECORD_SIZE, kVertexSize = ZRV_VERTEX_RECORD_SIZE,
          kWeightSize = ZRV_WEIGHT_RECORD_SIZE, kPartSize = ZRV_PART_RECORD_SIZE,
          kTriangleSize = ZRV_TRIANGLE_RECORD_SIZE;

// Header byte offsets.
#define ZRV_AT(type, field) static_cast<u32>(offsetof(type, field))
const u32 hVersion = ZRV_AT(RigHeader, version), hTotalSize = ZRV_AT(RigHeader, total_size),
          hBoneCount = ZRV_AT(RigHeader, bone_count), hVertexCount = ZRV_AT(RigHeader, vertex_count),
          hWeightCount = ZRV_AT(RigHeader, weight_count), hRootBone = ZRV_AT(RigHeader, root_bone),
          hBonesOffset = ZRV_AT(RigHeader, bones_offset),
          hVerticesOffset = ZRV_AT(RigHeader, vertices_offset),
          hWeightsOffset = ZRV_AT(RigHeader, weights_offset),
          hPartsOffset = ZRV_AT(RigHeader, parts_offset), hExtraOffset = ZRV_AT(RigHeader, extra_offset),
          hExtraSize = ZRV_AT(RigHeader, extra_size),
          hTrianglesOffset = ZRV_AT(RigHeader, triangles_offset),
          hTriangleCount = ZRV_AT(RigHeader, triangle_count),
          hSourceScale = ZRV_AT(RigHeader, source_scale), hSourceRest = ZRV_AT(RigHeader, source_rest),
          hPartCount = ZRV_AT(RigHeader, part_count), hPartMapOffset = ZRV_AT(RigHeader, part_map_offset),
          hReserved0 = ZRV_AT(RigHeader, reserved), hReserved1 = ZRV_AT(RigHeader, reserved) + 4;

// BoneRecord byte offsets.
const u32 bParent = ZRV_AT(BoneRecord, parent), bSourceJoint = ZRV_AT(BoneRecord, source_joint),
          bInverseBind = ZRV_AT(BoneRecord, inverse_bind), bRestWorld = ZRV_AT(BoneRecord, rest_world),
          bRestLocal = ZRV_AT(BoneRecord, rest_local), bCorrection = ZRV_AT(BoneRecord, correction);

// VertexRecord byte offsets.
const u32 vPosition = ZRV_AT(VertexRecord, position), vFirstWeight = ZRV_AT(VertexRecord, first_weight),
          vWeightCount = ZRV_AT(VertexRecord, weight_count);
#undef ZRV_AT

// Single-precision limits, each the float nearest its decimal constant.
const float kMinScale = 0.05f, kMaxScale = 8.0f;
const float kMinBindDet = 0.9f, kMaxBindDet = 1.1f;
const float kMaxWeight = 1.00001f;
const float kMinWeightSum = 0.9999f, kMaxWeightSum = 1.0001f;
const float kMinNormalSq = 1e-12f;
const float kMinPartDet = 0.25f, kMaxPartDet = 4.0f;

// A range of `count` items of `size` bytes starting at `start` lies inside a
// blob of `length` bytes. Written as a division so that it never overflows.
inline bool fits(u32 start, u32 count, u32 size, u32 length) {
    return start <= length && count <= (length - start) / size;
}

// ---------------------------------------------------------------------------
// Validation. Every read below is preceded by the test that keeps it inside
// the first `length` bytes; the order of the tests is part of the interface
// (the first failed test names the status).

i32 check_header(const byte *b, u32 length) {
    if (b == nullptr || length < kHeaderV2) return ZRV_ERR_HEADER;
    if (load_u32(b) != kMagic) return ZRV_ERR_HEADER;
    u32 version = load_u32(b + hVersion);
    if (version != 2 && version != 3) return ZRV_ERR_HEADER;
    if (load_u32(b + hTotalSize) != length) return ZRV_ERR_HEADER;
    if (version == 3 && length < kHeaderV3) return ZRV_ERR_HEADER;
    return ZRV_OK;
}

i32 check_part_map(const byte *b, u32 length) {
    u32 part_count = load_u32(b + hPartCount);
    if (part_count < 19 || part_count > 64) return ZRV_ERR_V3_LAYOUT;
    if (load_u32(b + hReserved0) != 0) return ZRV_ERR_V3_LAYOUT;
    u32 map = load_u32(b + hPartMapOffset);
    if (load_u32(b + hReserved1) != 0 || map > length) return ZRV_ERR_V3_LAYOUT;
    if (part_count > (length - map) / 4) return ZRV_ERR_V3_LAYOUT;
    for (u32 i = 0; i < part_count; ++i) {
        u32 expected = i < 18 ? i : 0;
        if (load_u32(b + map + 4 * i) != expected) return ZRV_ERR_V3_LAYOUT;
    }
    return ZRV_OK;
}

i32 check_scale(const byte *b) {
    float scale = load_f32(b + hSourceScale);
    if (!finite_f32(scale) || scale < kMinScale || scale > kMaxScale) return ZRV_ERR_SOURCE_SCALE;
    return ZRV_OK;
}

i32 check_counts(const byte *b, bool v3) {
    u32 bones = load_u32(b + hBoneCount);
    u32 vertices = load_u32(b + hVertexCount);
    if (bones == 0 || bones > 256) return ZRV_ERR_COUNTS;
    if (vertices == 0) return ZRV_ERR_COUNTS;
    if (vertices > (v3 ? 8192u : 4096u)) return ZRV_ERR_COUNTS;
    if (load_u32(b + hWeightCount) > 65536) return ZRV_ERR_COUNTS;
    if (load_u32(b + hRootBone) >= bones) return ZRV_ERR_COUNTS;
    return ZRV_OK;
}

i32 check_sections(const byte *b, u32 length, u32 parts) {
    if (!fits(load_u32(b + hBonesOffset), load_u32(b + hBoneCount), kBoneSize, length) ||
        !fits(load_u32(b + hVerticesOffset), load_u32(b + hVertexCount), kVertexSize, length) ||
        !fits(load_u32(b + hWeightsOffset), load_u32(b + hWeightCount), kWeightSize, length) ||
        !fits(load_u32(b + hPartsOffset), parts, kPartSize, length) ||
        !fits(load_u32(b + hTrianglesOffset), load_u32(b + hTriangleCount), kTriangleSize, length))
        return ZRV_ERR_SECTION_BOUNDS;
    u32 extra = load_u32(b + hExtraOffset);
    if (extra > length || load_u32(b + hExtraSize) > length - extra) return ZRV_ERR_SECTION_BOUNDS;
    return ZRV_OK;
}

// Version 3 fixes the order of the sections. Every section end on the right
// was bounded by `length` above (sections, part map), so no sum can wrap.
i32 check_v3_order(const byte *b) {
    u32 bones = load_u32(b + hBonesOffset), vertices = load_u32(b + hVerticesOffset),
        weights = load_u32(b + hWeightsOffset), parts = load_u32(b + hPartsOffset),
        map = load_u32(b + hPartMapOffset), triangles = load_u32(b + hTrianglesOffset),
        extra = load_u32(b + hExtraOffset), part_count = load_u32(b + hPartCount);
    if (bones < kHeaderV3 ||
        vertices < bones + kBoneSize * load_u32(b + hBoneCount) ||
        weights < vertices + kVertexSize * load_u32(b + hVertexCount) ||
        parts < weights + kWeightSize * load_u32(b + hWeightCount) ||
        map < parts + kPartSize * part_count ||
        triangles < map + 4 * part_count ||
        extra < triangles + kTriangleSize * load_u32(b + hTriangleCount))
        return ZRV_ERR_V3_LAYOUT;
    return ZRV_OK;
}

i32 check_source_rest(const byte *b) {
    for (u32 k = 0; k < 54; ++k)
        if (!finite_bits(load_u32(b + hSourceRest + 4 * k))) return ZRV_ERR_SOURCE_REST;
    return ZRV_OK;
}

// Determinant of the rotation block of a Mat34 stored at p, expanded along
// the first row in the fixed order p, q, r, det.
float bind_determinant(const byte *m) {
    float a = load_f32(m + 0), b = load_f32(m + 4), c = load_f32(m + 8);
    float d = load_f32(m + 16), e = load_f32(m + 20), f = load_f32(m + 24);
    float g = load_f32(m + 32), h = load_f32(m + 36), i = load_f32(m + 40);
    float p = e * i - h * f;
    float q = d * i - g * f;
    float r = d * h - g * e;
    return (p * a - q * b) + r * c;
}

// The record checks below start at record `from`: the fast pass (further
// down) hands over at the first record it cannot vouch for, all records before
// it having passed every test.

i32 check_bones(const byte *b, u32 from) {
    const byte *rec = b + load_u32(b + hBonesOffset) + kBoneSize * from;
    i32 count = (i32)load_u32(b + hBoneCount);
    for (i32 i = (i32)from; i < count; ++i, rec += kBoneSize) {
        i32 parent = load_i32(rec + bParent);
        if (parent < -1 || parent >= i) return ZRV_ERR_BONE_LINK;
        i32 joint = load_i32(rec + bSourceJoint);
        if (joint < -1 || joint > 17) return ZRV_ERR_BONE_LINK;
        for (u32 k = 0; k < 45; ++k)
            if (!finite_bits(load_u32(rec + bInverseBind + 4 * k))) return ZRV_ERR_BONE_MATRIX;
        float det = bind_determinant(rec + bInverseBind);
        if (!(det >= kMinBindDet && det <= kMaxBindDet)) return ZRV_ERR_BIND_DETERMINANT;
    }
    return ZRV_OK;
}

i32 check_vertices(const byte *b, u32 from) {
    const byte *rec = b + load_u32(b + hVerticesOffset) + kVertexSize * from;
    const byte *weights = b + load_u32(b + hWeightsOffset);
    u32 count = load_u32(b + hVertexCount);
    u32 total = load_u32(b + hWeightCount);
    u32 bones = load_u32(b + hBoneCount);
    for (u32 j = from; j < count; ++j, rec += kVertexSize) {
        u32 first = load_u32(rec + vFirstWeight), n = load_u32(rec + vWeightCount);
        if (first > total || n == 0 || n > total - first) return ZRV_ERR_WEIGHT_RANGE;
        for (u32 k = 0; k < 6; ++k)
            if (!finite_bits(load_u32(rec + vPosition + 4 * k))) return ZRV_ERR_VERTEX_VALUE;
        float sum = 0.0f;
        const byte *w = weights + kWeightSize * first;
        for (u32 k = 0; k < n; ++k, w += kWeightSize) {
            if (load_u32(w) >= bones) return ZRV_ERR_WEIGHT_VALUE;
            u32 bits = load_u32(w + 4);
            if (!finite_bits(bits)) return ZRV_ERR_WEIGHT_VALUE;
            // Every negative value fails, negative subnormals included; -0 passes.
            if ((bits & 0x80000000u) != 0 && (bits & 0x7fffffffu) != 0) return ZRV_ERR_WEIGHT_VALUE;
            float weight = load_f32(w + 4);
            if (weight > kMaxWeight) return ZRV_ERR_WEIGHT_VALUE;
            sum = sum + weight;
        }
        if (sum < kMinWeightSum || sum > kMaxWeightSum) return ZRV_ERR_WEIGHT_SUM;
    }
    return ZRV_OK;
}

i32 check_parts(const byte *b, u32 length, u32 parts, bool v3, u32 from) {
    const byte *rec = b + load_u32(b + hPartsOffset) + kPartSize * from;
    u32 vertices = load_u32(b + hVertexCount);
    u32 zone_start = 0, zone_end = 0;
    if (v3) {
        zone_start = load_u32(b + hPartMapOffset) + 4 * load_u32(b + hPartCount);
        zone_end = load_u32(b + hTrianglesOffset);
    }
    for (u32 k = from; k < parts; ++k, rec += kPartSize) {
        u32 n = load_u32(rec), at = load_u32(rec + 4);
        if (n > 256) return ZRV_ERR_PART_LIST;
        if (!fits(at, n, 4, length)) return ZRV_ERR_PART_LIST;
        if (v3 && (at < zone_start || at > zone_end || n > (zone_end - at) / 4))
            return ZRV_ERR_V3_LAYOUT;
        for (u32 i = 0; i < n; ++i)
            if (load_u32(b + at + 4 * i) >= vertices) return ZRV_ERR_PART_INDEX;
    }
    return ZRV_OK;
}

i32 check_triangles(const byte *b, u32 from) {
    const byte *p = b + load_u32(b + hTrianglesOffset);
    u32 n = 3 * load_u32(b + hTriangleCount);
    u32 vertices = load_u32(b + hVertexCount);
    for (u32 i = from; i < n; ++i)
        if (load_u32(p + 4 * i) >= vertices) return ZRV_ERR_TRIANGLE_INDEX;
    return ZRV_OK;
}

// x86-64 builds vectorise validation and skinning (see "Fast validation" and
// "Skinning paths"); other targets, and builds that force the portable path,
// run the plain reading alone.
#if defined(__x86_64__) && !defined(ZORAVEL_FORCE_PATH_PORTABLE)
#define ZRV_X86_PATHS 1
#endif

// The vector path of a call (see "Skinning paths" for how it is chosen).
// Validation and skinning of one call take the same path.
enum SkinPath { kPathSse2, kPathAvx2, kPathAvx512 };

#if ZRV_X86_PATHS

// Below this many vertices the wider paths cannot win back what asking the
// CPU costs in a virtual machine, so such calls stay on SSE2.
const u32 kWideMinVertices = 512;

#if !defined(ZORAVEL_FORCE_PATH_SSE2) && !defined(ZORAVEL_FORCE_PATH_AVX2) && \
    !defined(ZORAVEL_FORCE_PATH_AVX512)
inline void cpuid(u32 leaf, u32 r[4]) {
    __asm__ volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(0u));
}

// The widest path this CPU and OS support. OSXSAVE implies XSAVE and thus
// cpuid leaf 0xD, so leaf 7 exists whenever it is asked.
SkinPath cpu_path() {
    u32 r[4];
    cpuid(1, r);
    const u32 osxsave_avx = (1u << 27) | (1u << 28);
    if ((r[2] & osxsave_avx) != osxsave_avx) return kPathSse2;
    u32 xcr0, xcr0_hi;
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0_hi) : "c"(0u));
    const u32 sse_avx = 0x6, opmask_zmm = 0xe0;
    if ((xcr0 & sse_avx) != sse_avx) return kPathSse2;
    cpuid(7, r);
    const u32 avx2 = 1u << 5, avx512f_vl = (1u << 16) | (1u << 31);
    if ((xcr0 & opmask_zmm) == opmask_zmm && (r[1] & avx512f_vl) == avx512f_vl && (r[1] & avx2))
        return kPathAvx512;
    if (r[1] & avx2) return kPathAvx2;
    return kPathSse2;
}
#endif

// The path of a call that may ask the CPU (zrv_evaluate): the pinned one, or
// the widest the CPU and OS support once the call is large enough.
SkinPath choose_path(u32 vertex_count) {
#if defined(ZORAVEL_FORCE_PATH_SSE2)
    (void)vertex_count;
    return kPathSse2;
#elif defined(ZORAVEL_FORCE_PATH_AVX2)
    (void)vertex_count;
    return kPathAvx2;
#elif defined(ZORAVEL_FORCE_PATH_AVX512)
    (void)vertex_count;
    return kPathAvx512;
#else
    return vertex_count < kWideMinVertices ? kPathSse2 : cpu_path();
#endif
}

// The path of a call that does not ask the CPU (zrv_validate, zrv_pose and
// the other blob-taking calls alone): the pinned one, or SSE2.
SkinPath fixed_path() {
#if defined(ZORAVEL_FORCE_PATH_AVX2)
    return kPathAvx2;
#elif defined(ZORAVEL_FORCE_PATH_AVX512)
    return kPathAvx512;
#else
    return kPathSse2;
#endif
}
#endif  // ZRV_X86_PATHS

#if ZRV_X86_PATHS
// ---------------------------------------------------------------------------
// Fast validation (SSE2, part of every x86-64 CPU, so no CPU check).
//
// Each record section is first run through a pass that only asks "does every
// record pass?", with vector tests and without early exits inside a record.
// At the first record it cannot vouch for, it hands over to the exact ordered
// checks above, starting at that record; every record before it passed all
// tests, so the status is the one the ordered checks alone would give. The
// fast pass reads only what the ordered checks would read at that point, plus
// words of the same record or list: never past a section that step 5 bounded.

typedef u32 u4 __attribute__((vector_size(16)));
typedef i32 s4 __attribute__((vector_size(16)));
typedef unsigned long long u2 __attribute__((vector_size(16)));

inline u4 load_u4(const byte *p) {
    u4 v;
    __builtin_memcpy(&v, p, 16);
    return v;
}

// All-ones lanes where the float bits are infinity or NaN.
inline u4 exponent_all_ones(u4 x) {
    const u4 e = u4{} + 0x7f800000u;
    return (u4)((x & e) == e);
}

inline bool any_lane(u4 m) {
    const u2 v = (u2)m;
    return (v[0] | v[1]) != 0;
}

// All-ones lanes where x < limit, unsigned (SSE2 compares signed: flip the
// sign bits of both sides first; `biased_limit` is limit ^ 0x80000000).
inline u4 below(u4 x, u4 biased_limit) {
    return (u4)((s4)biased_limit > (s4)(x ^ (u4{} + 0x80000000u)));
}

i32 fast_bones(const byte *b) {
    const byte *rec = b + load_u32(b + hBonesOffset);
    u32 count = load_u32(b + hBoneCount);
    for (u32 i = 0; i < count; ++i, rec += kBoneSize) {
        i32 parent = load_i32(rec + bParent), joint = load_i32(rec + bSourceJoint);
        // Words 4 to 48: eleven vectors from word 4, one more ending at word 48.
        u4 bad = exponent_all_ones(load_u4(rec + kBoneSize - 16));
#pragma GCC unroll 16
        for (u32 k = 0; k < 11; ++k) bad |= exponent_all_ones(load_u4(rec + bInverseBind + 16 * k));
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
    for (int i = 0; i < 4; ++i) bad |= exponent_all_ones(lo[i]) | (exponent_all_ones(hi[i]) & words45);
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
        const u4 bad = exponent_all_ones(load_u4(rec)) | exponent_all_ones(load_u4(rec + 8));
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

#define ZRV_ALWAYS_INLINE inline __attribute__((always_inline))

// The wide vector types below never cross a call boundary (every helper is
// always inlined), so the ABI notes about passing them do not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

template <int W> struct Words;
template <> struct Words<4> {
    typedef u32 U __attribute__((vector_size(16)));
    typedef float F __attribute__((vector_size(16)));
};
template <> struct Words<8> {
    typedef u32 U __attribute__((vector_size(32)));
    typedef float F __attribute__((vector_size(32)));
};
template <> struct Words<16> {
    typedef u32 U __attribute__((vector_size(64)));
    typedef float F __attribute__((vector_size(64)));
};

template <class V> ZRV_ALWAYS_INLINE V load_words(const byte *p) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// Whether any lane is non-zero, halving down to one SSE register.
ZRV_ALWAYS_INLINE bool any_set(Words<4>::U m) { return any_lane(m); }
ZRV_ALWAYS_INLINE bool any_set(Words<8>::U m) {
    return any_lane(__builtin_shufflevector(m, m, 0, 1, 2, 3) | __builtin_shufflevector(m, m, 4, 5, 6, 7));
}
ZRV_ALWAYS_INLINE bool any_set(Words<16>::U m) {
    return any_set(__builtin_shufflevector(m, m, 0, 1, 2, 3, 4, 5, 6, 7) |
                   __builtin_shufflevector(m, m, 8, 9, 10, 11, 12, 13, 14, 15));
}

template <class U> ZRV_ALWAYS_INLINE U infinite_or_nan(U x) {
    const U e = U{} + 0x7f800000u;
    return (U)((x & e) == e);
}

// Whether all n words at p are below `limit`: W-lane vectors, then one word
// at a time. Reads only the n words.
template <int W> ZRV_ALWAYS_INLINE bool all_below_wide(const byte *p, u32 n, u32 limit) {
    typedef typename Words<W>::U U;
    const U lim = U{} + limit;
    U bad = U{};
    u32 i = 0;
    for (; i + 4 * W <= n; i += 4 * W)
        bad |= (U)(load_words<U>(p + 4 * i) >= lim) | (U)(load_words<U>(p + 4 * i + 4 * W) >= lim) |
               (U)(load_words<U>(p + 4 * i + 8 * W) >= lim) | (U)(load_words<U>(p + 4 * i + 12 * W) >= lim);
    for (; i + W <= n; i += W) bad |= (U)(load_words<U>(p + 4 * i) >= lim);
    bool all = !any_set(bad);
    for (; i < n; ++i) all &= load_u32(p + 4 * i) < limit;
    return all;
}

// Whether every one of the `total` weight records at w passes the weight
// rules (bone below `bones`, the weight rule on raw bits).
template <int W> ZRV_ALWAYS_INLINE bool weights_fine(const byte *w, u32 total, u32 bones, u32 max_bits) {
    typedef typename Words<W>::U U;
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
        const U a = load_words<U>(w + 4 * i), c = load_words<U>(w + 4 * i + 4 * W);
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
ZRV_ALWAYS_INLINE void first_and_count(const byte *rec, Words<8>::U &first, Words<8>::U &n) {
    u4 f[2], c[2];
    first_and_count(rec, f[0], c[0]);
    first_and_count(rec + 4 * kVertexSize, f[1], c[1]);
    first = __builtin_shufflevector(f[0], f[1], 0, 1, 2, 3, 4, 5, 6, 7);
    n = __builtin_shufflevector(c[0], c[1], 0, 1, 2, 3, 4, 5, 6, 7);
}
ZRV_ALWAYS_INLINE void first_and_count(const byte *rec, Words<16>::U &first, Words<16>::U &n) {
    Words<8>::U f[2], c[2];
    first_and_count(rec, f[0], c[0]);
    first_and_count(rec + 8 * kVertexSize, f[1], c[1]);
    first = __builtin_shufflevector(f[0], f[1], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    n = __builtin_shufflevector(c[0], c[1], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

template <int W> ZRV_ALWAYS_INLINE i32 wide_vertices(const byte *b) {
    typedef typename Words<W>::U U;
    typedef typename Words<W>::F F;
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
    for (; j + W <= count; j += W) {
        const byte *rec = vertices + kVertexSize * j;
        // The common layout first: runs of four vertices with four records
        // each, back to back, which vertex_block tests on its own.
        bool runs = true;
#pragma GCC unroll 4
        for (int g = 0; g < W / 4; ++g) {
            const BlockResult r = vertex_block(rec + 4 * kVertexSize * g, weights, total, bones, max_bits);
            if (r == kBlockDefect) return check_vertices(b, j);
            runs &= r == kBlockFine;
        }
        if (runs) continue;
        U first, n;
        first_and_count(rec, first, n);
        U bad = (U)(first > totals) | (U)(n == U{}) | (U)(n > totals - first);
#pragma GCC unroll 16
        for (int k = 0; k < 8; ++k) bad |= infinite_or_nan(load_words<U>(rec + 4 * W * k)) & finite_words[k];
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
template <int W, int VW>
ZRV_ALWAYS_INLINE i32 wide_records(const byte *b, u32 length, u32 parts, bool v3) {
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

// Vertices 8 at a time here too: filling 16 lanes one value at a time costs
// more than the wider tests save (measured).
__attribute__((target("avx512f,avx512vl"), noinline)) i32 records_avx512(const byte *b, u32 length, u32 parts,
                                                                         bool v3) {
    return wide_records<16, 8>(b, length, parts, v3);
}

#else
SkinPath fixed_path() { return kPathSse2; }
SkinPath choose_path(u32) { return kPathSse2; }
i32 fast_bones(const byte *b) { return check_bones(b, 0); }
i32 fast_vertices(const byte *b, u32 from) { return check_vertices(b, from); }
i32 fast_parts(const byte *b, u32 length, u32 parts, bool v3) { return check_parts(b, length, parts, v3, 0); }
i32 fast_triangles(const byte *b) { return check_triangles(b, 0); }
#endif  // ZRV_X86_PATHS

i32 validate(const byte *b, u32 length, SkinPath path) {
    i32 status = check_header(b, length);
    if (status != ZRV_OK) return status;
    bool v3 = load_u32(b + hVersion) == 3;
    if (v3 && (status = check_part_map(b, length)) != ZRV_OK) return status;
    if ((status = check_scale(b)) != ZRV_OK) return status;
    if ((status = check_counts(b, v3)) != ZRV_OK) return status;
    u32 parts = v3 ? load_u32(b + hPartCount) : 18;
    if ((status = check_sections(b, length, parts)) != ZRV_OK) return status;
    if (v3 && (status = check_v3_order(b)) != ZRV_OK) return status;
    if ((status = check_source_rest(b)) != ZRV_OK) return status;
#if ZRV_X86_PATHS
    switch (path) {
    case kPathAvx512: return records_avx512(b, length, parts, v3);
    case kPathAvx2: return records_avx2(b, length, parts, v3);
    case kPathSse2: break;
    }
    return records_sse2(b, length, parts, v3);
#else
    (void)path;
    if ((status = fast_bones(b)) != ZRV_OK) return status;
    if ((status = fast_vertices(b, 0)) != ZRV_OK) return status;
    if ((status = fast_parts(b, length, parts, v3)) != ZRV_OK) return status;
    return fast_triangles(b);
#endif
}

// ---------------------------------------------------------------------------
// Matrix arithmetic. A Mat34 is 12 floats, row-major, element (r, c) at 4r + c.

// Four floats in one SSE register. Arithmetic on it is element-wise IEEE single
// precision, exactly as the scalar expression in each lane would be.
typedef float f4 __attribute__((vector_size(16)));

inline f4 splat(float x) { return f4{x, x, x, x}; }

inline f4 load_f4(const void *p) {
    f4 v;
    __builtin_memcpy(&v, p, 16);
    return v;
}

// Row r of the affine product a * b, all four columns at once, given a's row
// and b's three rows. Lane c is
//   ((init + a(r,0)*b(0,c)) + a(r,1)*b(1,c)) + a(r,2)*b(2,c)
// with init +0 for the rotation columns and a(r,3) for the translation: the
// rotation sums start from +0, the translation sum from a's translation, and
// the products are added in the order k = 0, 1, 2.
inline f4 mul_row(const float *ar, f4 b0, f4 b1, f4 b2) {
    return ((f4{0.0f, 0.0f, 0.0f, ar[3]} + splat(ar[0]) * b0) + splat(ar[1]) * b1) + splat(ar[2]) * b2;
}

// Affine product out = a * b (b applied first). `out` must not overlap a or b.
inline void mul(const float *a, const float *b, float *out) {
    const f4 b0 = load_f4(b), b1 = load_f4(b + 4), b2 = load_f4(b + 8);
    for (int r = 0; r < 3; ++r) {
        const f4 row = mul_row(a + 4 * r, b0, b1, b2);
        __builtin_memcpy(out + 4 * r, &row, 16);
    }
}

// Rotation block of m := (rotation block of a) * k, where element (i, c) of
// the right factor is k[i * kstride + c]. Sums start from +0.
inline void rotate_right(const float *a, const float *k, int kstride, float *m) {
    for (int r = 0; r < 3; ++r) {
        const float *ar = a + 4 * r;
        for (int c = 0; c < 3; ++c)
            m[4 * r + c] =
                ((0.0f + ar[0] * k[c]) + ar[1] * k[kstride + c]) + ar[2] * k[2 * kstride + c];
    }
}

// ---------------------------------------------------------------------------
// Posing.

// Bind pose of one bone: the rigid inverse of its inverse_bind B. The
// translation sum starts from its first product and is then negated, so a +0
// sum becomes -0.
void bind_pose(const byte *inverse_bind, float *m) {
    float bm[12];
    load_floats(inverse_bind, bm, 12);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m[4 * r + c] = bm[4 * c + r];
        m[4 * r + 3] = -((bm[r] * bm[3] + bm[4 + r] * bm[7]) + bm[8 + r] * bm[11]);
    }
}

void pose_bones(const byte *b, const float *source_pose, i32 flags, float *bones_out) {
    u32 count = load_u32(b + hBoneCount);
    u32 root = load_u32(b + hRootBone);
    const byte *records = b + load_u32(b + hBonesOffset);
    float scale = load_f32(b + hSourceScale);
    // Displacement of source joint 0 from its rest position, scaled.
    float d[3];
    for (int k = 0; k < 3; ++k)
        d[k] = (source_pose[4 * k + 3] - load_f32(b + hSourceRest + 4 * k)) * scale;

    for (u32 i = 0; i < count; ++i) {
        const byte *rec = records + kBoneSize * i;
        i32 parent = load_i32(rec + bParent);
        i32 joint = load_i32(rec + bSourceJoint);
        float w[12], m[12];
        load_floats(rec + bRestWorld, w, 12);
        if (parent < 0) {
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) m[4 * r + c] = w[4 * r + c];
                m[4 * r + 3] = w[4 * r + 3] + d[r];
            }
        } else {
            float local[12];
            load_floats(rec + bRestLocal, local, 12);
            mul(bones_out + 12 * parent, local, m);
        }
        if (i == root)
            for (int r = 0; r < 3; ++r) m[4 * r + 3] = w[4 * r + 3] + d[r];
        if (joint >= 0) rotate_right(source_pose + 12 * joint, w, 4, m);
        if ((flags & ZRV_FLAG_SKIP_CORRECTION) == 0) {
            float k[9], before[12];
            load_floats(rec + bCorrection, k, 9);
            for (int e = 0; e < 12; ++e) before[e] = m[e];
            rotate_right(before, k, 3, m);
        }
        for (int e = 0; e < 12; ++e) bones_out[12 * i + e] = m[e];
    }

    if (flags & ZRV_FLAG_BIND_POSE)
        for (u32 i = 0; i < count; ++i) bind_pose(records + kBoneSize * i + bInverseBind, bones_out + 12 * i);
}

// ---------------------------------------------------------------------------
// Skinning.
//
// The portable path skins one vertex at a time (skin_vertex). On x86-64 the
// vertices are skinned several at a time instead, one vertex per vector lane
// (4 lanes with SSE2, 8 with AVX2 and with AVX-512): every lane performs
// exactly the scalar sequence of its own vertex, so each value is rounded in
// the same order and every path returns the same bits. Weight records are
// taken in record order; a lane whose vertex has fewer records than the
// longest one in its block keeps its accumulators (the result of the extra
// step is discarded), so no lane ever sees an extra addition.
//
// The choice is made per call, since the library keeps no state: SSE2 is part
// of x86-64 and always available; the wider paths need the CPU feature
// (cpuid leaf 7) and the register state enabled by the OS (xgetbv), and
// xgetbv itself exists only when the OS set OSXSAVE (cpuid leaf 1). cpuid
// traps to the hypervisor in virtual machines (microseconds), so calls with
// fewer than kWideMinVertices vertices stay on SSE2 and never ask.
//
// ZORAVEL_FORCE_PATH_{PORTABLE,SSE2,AVX2,AVX512} (test and benchmark builds)
// pin one path without asking the CPU.

#if !ZRV_X86_PATHS

// Skins vertex rec into v[6]: position then renormalised normal.
//
// Per weight record the skinning matrix S = posed * inverse_bind is formed
// anew by the affine product, row by row (mul_row). S is then turned into
// columns so that the point and the direction come out for the three rows at
// once, each lane with its own operation order:
//   point(r) = ((s(r,0)*px + s(r,1)*py) + s(r,2)*pz) + s(r,3)
//   dir(r)   =  (s(r,0)*nx + s(r,1)*ny) + s(r,2)*nz
void skin_vertex(const byte *b, const byte *rec, const float *bones, float v[6]) {
    const byte *weights = b + load_u32(b + hWeightsOffset);
    const byte *records = b + load_u32(b + hBonesOffset);
    const f4 px = splat(load_f32(rec + 0)), py = splat(load_f32(rec + 4)), pz = splat(load_f32(rec + 8));
    const f4 nx = splat(load_f32(rec + 12)), ny = splat(load_f32(rec + 16)), nz = splat(load_f32(rec + 20));
    u32 first = load_u32(rec + vFirstWeight), n = load_u32(rec + vWeightCount);
    f4 P = {0.0f, 0.0f, 0.0f, 0.0f}, N = {0.0f, 0.0f, 0.0f, 0.0f};
    for (u32 j = first; j < first + n; ++j) {
        const byte *wr = weights + kWeightSize * j;
        u32 bone = load_u32(wr);
        const f4 w = splat(load_f32(wr + 4));
        const float *a = bones + 12 * bone;
        const byte *ib = records + kBoneSize * bone + bInverseBind;
        const f4 b0 = load_f4(ib), b1 = load_f4(ib + 16), b2 = load_f4(ib + 32);
        const f4 s0 = mul_row(a, b0, b1, b2), s1 = mul_row(a + 4, b0, b1, b2),
                 s2 = mul_row(a + 8, b0, b1, b2);
        // Rows to columns (lane 3 of each column is 0 and never used).
        const f4 z = {0.0f, 0.0f, 0.0f, 0.0f};
        const f4 t0 = __builtin_shufflevector(s0, s1, 0, 4, 1, 5);
        const f4 t1 = __builtin_shufflevector(s0, s1, 2, 6, 3, 7);
        const f4 t2 = __builtin_shufflevector(s2, z, 0, 4, 1, 5);
        const f4 t3 = __builtin_shufflevector(s2, z, 2, 6, 3, 7);
        const f4 c0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        const f4 c1 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        const f4 c2 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        const f4 c3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
        const f4 point = ((c0 * px + c1 * py) + c2 * pz) + c3;
        const f4 dir = (c0 * nx + c1 * ny) + c2 * nz;
        P = P + w * point;
        N = N + w * dir;
    }
    float Nx = N[0], Ny = N[1], Nz = N[2];
    float q = (Nx * Nx + Ny * Ny) + Nz * Nz;
    if (q > kMinNormalSq) {
        float k = 1.0f / __builtin_sqrtf(q);
        Nx = Nx * k;
        Ny = Ny * k;
        Nz = Nz * k;
    }
    v[0] = P[0], v[1] = P[1], v[2] = P[2], v[3] = Nx, v[4] = Ny, v[5] = Nz;
}

i32 skin_portable(const byte *b, const float *bones, float *verts_out) {
    const byte *rec = b + load_u32(b + hVerticesOffset);
    u32 count = load_u32(b + hVertexCount);
    for (u32 i = 0; i < count; ++i, rec += kVertexSize) {
        float v[6];
        skin_vertex(b, rec, bones, v);
        // Each value is tested just before it is stored, so a failure leaves
        // the values before it written and the rest untouched.
        for (int e = 0; e < 6; ++e) {
            if (!finite_f32(v[e])) return ZRV_ERR_OUTPUT_VALUE;
            verts_out[6 * i + e] = v[e];
        }
    }
    return ZRV_OK;
}

#endif  // !ZRV_X86_PATHS

#if ZRV_X86_PATHS

#if !defined(__clang__)
// GCC 12 reports vectors filled lane by lane (fully, before any use) as
// possibly uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Vector types of W lanes. Everything below is generic vector code, inlined
// into one function per path that carries that path's target attribute.
template <int W> struct Lanes;
template <> struct Lanes<4> {
    typedef float F __attribute__((vector_size(16)));
    typedef i32 I __attribute__((vector_size(16)));
};
template <> struct Lanes<8> {
    typedef float F __attribute__((vector_size(32)));
    typedef i32 I __attribute__((vector_size(32)));
};

// Correctly rounded square root of every lane (the IEEE instruction, never an
// approximation), in inline assembly so that no intrinsic ties the generic
// code to a target. The wide forms go through memory: clang checks register
// operand sizes against the features of the function the asm is written in.
ZRV_ALWAYS_INLINE Lanes<4>::F sqrt_lanes(Lanes<4>::F q) {
#if defined(__AVX__)
    __asm__("vsqrtps %1, %0" : "=x"(q) : "x"(q));
#else
    __asm__("sqrtps %1, %0" : "=x"(q) : "x"(q));
#endif
    return q;
}
ZRV_ALWAYS_INLINE Lanes<8>::F sqrt_lanes(const Lanes<8>::F &q) {
    Lanes<8>::F r;
    __asm__("vsqrtps %1, %%ymm0\n\tvmovups %%ymm0, %0" : "=m"(r) : "m"(q) : "xmm0");
    return r;
}

template <class V> ZRV_ALWAYS_INLINE V load_vec(const void *p) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// Bitwise choice: lanes of `mask` all ones take a, all zeros take b.
template <class F, class I> ZRV_ALWAYS_INLINE F select(const I &mask, const F &a, const F &b) {
    return (F)((mask & (I)a) | (~mask & (I)b));
}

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


#endif  // ZRV_X86_PATHS

// Skins every vertex into verts_out along `path`; 17 at the first non-finite
// value.
i32 skin_all(const byte *b, const float *bones, float *verts_out, SkinPath path) {
#if ZRV_X86_PATHS
    switch (path) {
    case kPathAvx512: return skin_avx512(b, bones, verts_out);
    case kPathAvx2: return skin_avx2(b, bones, verts_out);
    case kPathSse2: break;
    }
    return skin_sse2(b, bones, verts_out);
#else
    (void)path;
    return skin_portable(b, bones, verts_out);
#endif
}

// zrv_pose with the validation along `path`.
i32 pose_call(const byte *b, u32 length, const float *source_pose, i32 flags, float *bones_out,
              u32 bones_capacity, SkinPath path) {
    i32 status = validate(b, length, path);
    if (status != ZRV_OK) return status;
    if (source_pose == nullptr || bones_out == nullptr) return ZRV_ERR_POSE_ARGS;
    if (bones_capacity < 12 * load_u32(b + hBoneCount)) return ZRV_ERR_POSE_ARGS;
    for (int k = 0; k < ZRV_SOURCE_POSE_FLOATS; ++k)
        if (!finite_f32(source_pose[k])) return ZRV_ERR_POSE_VALUE;
    pose_bones(b, source_pose, flags, bones_out);
    return ZRV_OK;
}

// ---------------------------------------------------------------------------
// Part-local conversion.

inline float part_determinant(const float *m) {
    return (m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8])) +
           m[2] * (m[4] * m[9] - m[5] * m[8]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Exports.

extern "C" {

ZRV_API uint32_t zrv_abi(void) { return ZRV_ABI_REVISION; }

ZRV_API int32_t zrv_validate(const void *blob, uint32_t length) {
    return validate(static_cast<const byte *>(blob), length, fixed_path());
}

ZRV_API int32_t zrv_pose(const void *blob, uint32_t length, const float *source_pose, int32_t flags,
                         float *bones_out, uint32_t bones_capacity) {
    return pose_call(static_cast<const byte *>(blob), length, source_pose, flags, bones_out, bones_capacity,
                     fixed_path());
}

ZRV_API int32_t zrv_evaluate(const void *blob, uint32_t length, const float *source_pose,
                             int32_t flags, float *bones_out, uint32_t bones_capacity,
                             float *verts_out, uint32_t verts_capacity) {
    const byte *b = static_cast<const byte *>(blob);
    // One path for the whole call, so the CPU is asked at most once. The
    // vertex count is read before validation only to choose it (every path
    // gives the same statuses and bits); a blob too short to hold it takes
    // SSE2 and is refused by the header test.
    const SkinPath path = b != nullptr && length >= kHeaderV2 ? choose_path(load_u32(b + hVertexCount))
                                                               : fixed_path();
    i32 status = validate(b, length, path);
    if (status != ZRV_OK) return status;
    if (verts_out == nullptr) return ZRV_ERR_POSE_ARGS;
    u32 count = load_u32(b + hVertexCount);
    if (verts_capacity < 6 * count) return ZRV_ERR_POSE_ARGS;
    status = pose_call(b, length, source_pose, flags, bones_out, bones_capacity, path);
    if (status != ZRV_OK) return status;

    return skin_all(b, bones_out, verts_out, path);
}

ZRV_API int32_t zrv_to_part(const float *matrix, const float *input, uint32_t count, float *output) {
    if (count > ZRV_MAX_TO_PART_COUNT || matrix == nullptr || input == nullptr || output == nullptr)
        return ZRV_ERR_ARGS;
    float m[12];
    for (int e = 0; e < 12; ++e) m[e] = matrix[e];
    float det = part_determinant(m);
    if (!(det >= kMinPartDet && det <= kMaxPartDet)) return ZRV_ERR_DETERMINANT;
    // Adjugate: R^-1 = A / det. Each value is one difference of two products.
    const float A[9] = {
        m[5] * m[10] - m[6] * m[9], m[2] * m[9] - m[1] * m[10], m[1] * m[6] - m[2] * m[5],
        m[6] * m[8] - m[4] * m[10], m[0] * m[10] - m[2] * m[8], m[2] * m[4] - m[0] * m[6],
        m[4] * m[9] - m[5] * m[8],  m[1] * m[8] - m[0] * m[9],  m[0] * m[5] - m[1] * m[4],
    };
    // Lane k of each vector computes output component k, in the same order as
    //   position(k) = (((+0 + A(k,0)*dx) + A(k,1)*dy) + A(k,2)*dz) / det
    //   normal(k)   =  ((+0 + R(0,k)*nx) + R(1,k)*ny) + R(2,k)*nz
    // so the three components come out of one vector expression each.
    const f4 adj0 = {A[0], A[3], A[6], 0.0f}, adj1 = {A[1], A[4], A[7], 0.0f},
             adj2 = {A[2], A[5], A[8], 0.0f};
    const f4 row0 = {m[0], m[1], m[2], 0.0f}, row1 = {m[4], m[5], m[6], 0.0f},
             row2 = {m[8], m[9], m[10], 0.0f};
    const f4 zero = {0.0f, 0.0f, 0.0f, 0.0f}, d = splat(det);
    for (u32 i = 0; i < count; ++i) {
        const float *in = input + 6 * i;
        float *out = output + 6 * i;
        const f4 dx = splat(in[0] - m[3]), dy = splat(in[1] - m[7]), dz = splat(in[2] - m[11]);
        const f4 position = (((zero + adj0 * dx) + adj1 * dy) + adj2 * dz) / d;
        const f4 normal = ((zero + row0 * splat(in[3])) + row1 * splat(in[4])) + row2 * splat(in[5]);
        out[0] = position[0], out[1] = position[1], out[2] = position[2];
        out[3] = normal[0], out[4] = normal[1], out[5] = normal[2];
    }
    return ZRV_OK;
}

ZRV_API int32_t zrv_web_target(const void *blob, uint32_t length, const float *bone_matrices,
                               uint32_t bones_capacity, int32_t joint_selector,
                               const FixedMatrix3 *fixed_matrix, const IntVec3 *origin,
                               const IntVec3 *previous, uint32_t mirror, IntVec3 *anchor_out) {
    const byte *b = static_cast<const byte *>(blob);
    i32 status = validate(b, length, fixed_path());
    if (status != ZRV_OK) return status;
    if (bone_matrices == nullptr) return ZRV_ERR_WEB_ARGS;
    if (fixed_matrix == nullptr || origin == nullptr || previous == nullptr || anchor_out == nullptr)
        return ZRV_ERR_WEB_ARGS;
    if (mirror > 1) return ZRV_ERR_WEB_ARGS;
    u32 count = load_u32(b + hBoneCount);
    if (bones_capacity < 12 * count) return ZRV_ERR_WEB_ARGS;

    i32 joint;
    if (joint_selector == 5 || joint_selector == 6) joint = 5;
    else if (joint_selector == 10 || joint_selector == 11) joint = 10;
    else return ZRV_ERR_WEB_SELECTOR;

    const byte *records = b + load_u32(b + hBonesOffset);
    u32 anchor = count;
    for (u32 i = 0; i < count; ++i) {
        if (load_i32(records + kBoneSize * i + bSourceJoint) != joint) continue;
        if (anchor != count) return ZRV_ERR_WEB_ANCHOR_BONE;  // a second match
        anchor = i;
    }
    if (anchor == count) return ZRV_ERR_WEB_ANCHOR_BONE;
    const float *m = bone_matrices + 12 * anchor;
    for (int e = 0; e < 12; ++e)
        if (!finite_f32(m[e])) return ZRV_ERR_WEB_ANCHOR_MATRIX;

    // Read every input before anchor_out is written: it may alias previous or origin.
    int16_t fm[9];
    i32 o[3], q[3];
    __builtin_memcpy(fm, fixed_matrix, sizeof fm);
    __builtin_memcpy(o, origin, sizeof o);
    __builtin_memcpy(q, previous, sizeof q);
    double t[3] = {(double)m[3], (double)m[7], (double)m[11]};
    double value[3];
    for (int r = 0; r < 3; ++r) {
        double c0 = (double)fm[3 * r], c1 = (double)fm[3 * r + 1], c2 = (double)fm[3 * r + 2];
        if (mirror == 1) c0 = -c0;
        double s = (c0 * t[0] + c1 * t[1]) + c2 * t[2];
        double target = (double)o[r] * 4096.0 + s;
        double prev = (double)q[r];
        double v = (target - prev) * 0.0625 + prev;
        if (!(v > -2147483647.0 && v < 2147483646.0)) return ZRV_ERR_WEB_RANGE;
        value[r] = v;
    }
    i32 out[3];
    for (int r = 0; r < 3; ++r) {
        // -0.0 counts as non-negative; the bounds above keep the truncation in range.
        double rounded = value[r] >= 0.0 ? value[r] + 0.5 : value[r] + -0.5;
        out[r] = (i32)rounded;
    }
    __builtin_memcpy(anchor_out, out, sizeof out);
    return ZRV_OK;
}

}  // extern "C"

namespace {

// Nearest integer to n / count, exact halves away from zero, symmetric in n.
inline i64 rounded_quotient(i64 n, i64 count) {
    i64 half = count / 2;
    return n >= 0 ? (n + half) / count : -((half - n) / count);
}

}  // namespace

extern "C" ZRV_API int32_t zrv_web_segment(const IntVec3 *start_base, const IntVec3 *end_base,
                                           const IntVec3 *line_from, const IntVec3 *line_to,
                                           uint32_t piece_index, uint32_t piece_count,
                                           int32_t *points_out) {
    if (start_base == nullptr || end_base == nullptr || line_from == nullptr || line_to == nullptr)
        return ZRV_ERR_ARGS;
    if (points_out == nullptr) return ZRV_ERR_ARGS;
    if (piece_count == 0 || piece_count > ZRV_MAX_WEB_PIECES) return ZRV_ERR_ARGS;
    if (piece_index >= piece_count) return ZRV_ERR_ARGS;

    // Read every input before points_out is written: it may overlap any of them.
    i32 sb[3], eb[3], from[3], to[3];
    __builtin_memcpy(sb, start_base, sizeof sb);
    __builtin_memcpy(eb, end_base, sizeof eb);
    __builtin_memcpy(from, line_from, sizeof from);
    __builtin_memcpy(to, line_to, sizeof to);
    i64 count = piece_count;
    i64 index[2] = {(i64)piece_index, (i64)piece_index + 1};
    const i32 *base[2] = {sb, eb};
    i32 out[6];
    for (int e = 0; e < 6; ++e) {
        int end = e / 3, k = e % 3;
        i64 d = (i64)to[k] - (i64)from[k];
        i64 p = (i64)base[end][k] + rounded_quotient(d * index[end], count);
        if (p < -2147483647LL - 1 || p > 2147483647LL) return ZRV_ERR_RANGE;
        out[e] = (i32)p;
    }
    __builtin_memcpy(points_out, out, sizeof out);
    return ZRV_OK;
}
