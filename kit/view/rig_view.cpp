#include "rig_view.h"

#include <cstring>

namespace zview {

namespace {

uint32_t u32(const uint8_t *blob, uint32_t at) {
    return (uint32_t)blob[at] | (uint32_t)blob[at + 1] << 8 | (uint32_t)blob[at + 2] << 16 |
           (uint32_t)blob[at + 3] << 24;
}
float f32(const uint8_t *blob, uint32_t at) {
    uint32_t bits = u32(blob, at);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

}  // namespace

RigView read_rig(const uint8_t *blob) {
    RigView r;
    r.version = u32(blob, 4);
    r.bone_count = u32(blob, 12);
    r.vertex_count = u32(blob, 16);
    r.root_bone = u32(blob, 24);
    const uint32_t bones = u32(blob, 28), parts = u32(blob, 40);
    const uint32_t triangles = u32(blob, 52);
    r.triangle_count = u32(blob, 56);
    r.source_scale = f32(blob, 60);
    for (int j = 0; j < 18; ++j)
        for (int k = 0; k < 3; ++k) r.source_rest[j][k] = f32(blob, 64 + 12 * j + 4 * k);

    for (uint32_t b = 0; b < r.bone_count; ++b) r.source_joint.push_back((int32_t)u32(blob, bones + 196 * b + 4));

    // Version 2 has 18 parts, part k belonging to source joint k; version 3
    // says how many and maps each part to a joint in its part map.
    const uint32_t n = r.version == 3 ? u32(blob, 280) : 18;
    const uint32_t map = r.version == 3 ? u32(blob, 284) : 0;
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t count = u32(blob, parts + 8 * k), list = u32(blob, parts + 8 * k + 4);
        std::vector<uint32_t> idx(count);
        for (uint32_t i = 0; i < count; ++i) idx[i] = u32(blob, list + 4 * i);
        r.parts.push_back(std::move(idx));
        r.part_joint.push_back(r.version == 3 ? u32(blob, map + 4 * k) : k);
    }
    r.triangles.resize(3 * (size_t)r.triangle_count);
    for (uint32_t i = 0; i < 3 * r.triangle_count; ++i) r.triangles[i] = u32(blob, triangles + 4 * i);
    return r;
}

int bone_of_joint(const RigView &rig, int32_t joint) {
    for (uint32_t b = 0; b < rig.bone_count; ++b)
        if (rig.source_joint[b] == joint) return (int)b;
    return -1;
}

}  // namespace zview
