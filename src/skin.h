// Skinning: what every path computes, and the portable path (one vertex at a
// time), which targets without a vector path (WebAssembly) and the pinned
// portable builds run.
#pragma once

// ---------------------------------------------------------------------------
// Skinning.
//
// The portable path skins one vertex at a time (skin_vertex). On x86-64 and
// AArch64 the vertices are skinned several at a time instead, one vertex per
// vector lane (4 lanes with SSE2 and NEON, 8 with AVX2 and with AVX-512):
// every lane performs exactly the scalar sequence of its own vertex, so each
// value is rounded in the same order and every path returns the same bits. Weight records are
// taken in record order; a lane whose vertex has fewer records than the
// longest one in its block keeps its accumulators (the result of the extra
// step is discarded), so no lane ever sees an extra addition.
//
// The path is chosen per call on x86-64 (x86/dispatch.h); AArch64 always
// takes NEON.

#if !ZRV_X86_PATHS && !ZRV_ARM64_PATHS
namespace {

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

}  // namespace
#endif  // !ZRV_X86_PATHS && !ZRV_ARM64_PATHS
