// The bones' posed matrices: the affine arithmetic of Mat34s (also used by
// the portable skinning and by the part-local conversion) and the walk down
// the hierarchy.
#pragma once

namespace {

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

}  // namespace
