// The ordered checks of a blob. The first failing test names the status, so
// their order is the interface; the vector passes in x86/validate_lanes.h hand
// over to these at the first record they cannot vouch for.
#pragma once

namespace {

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

}  // namespace
