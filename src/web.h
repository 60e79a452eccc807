// The web anchor (zrv_web_target) and the web's pieces (zrv_web_segment):
// the fixed-point side of the library, in doubles and 64-bit integers.
#pragma once

namespace {

// The anchor of a web for a blob that passed validation.
i32 web_target(const byte *b, const float *bone_matrices, u32 bones_capacity, i32 joint_selector,
               const FixedMatrix3 *fixed_matrix, const IntVec3 *origin, const IntVec3 *previous,
               u32 mirror, IntVec3 *anchor_out) {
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

// Nearest integer to n / count, exact halves away from zero, symmetric in n.
inline i64 rounded_quotient(i64 n, i64 count) {
    i64 half = count / 2;
    return n >= 0 ? (n + half) / count : -((half - n) / count);
}

i32 web_segment(const IntVec3 *start_base, const IntVec3 *end_base, const IntVec3 *line_from,
                const IntVec3 *line_to, u32 piece_index, u32 piece_count, i32 *points_out) {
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

}  // namespace
