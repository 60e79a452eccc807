// The part-local conversion (zrv_to_part): points and normals into the frame
// of one rigid part, given that part's matrix.
#pragma once

namespace {

inline float part_determinant(const float *m) {
    return (m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8])) +
           m[2] * (m[4] * m[9] - m[5] * m[8]);
}

i32 to_part(const float *matrix, const float *input, u32 count, float *output) {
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

}  // namespace
