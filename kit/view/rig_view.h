// What the host itself reads out of a rig blob: the library validates the
// blob and poses and skins it, but the grouping into parts, the part map and
// the triangles are there for the host to read (little-endian 32-bit fields,
// unaligned). Only ever read a blob that zrv_validate accepted.
#pragma once

#include <cstdint>
#include <vector>

namespace zview {

struct RigView {
    uint32_t version = 0;
    uint32_t bone_count = 0, vertex_count = 0, triangle_count = 0;
    uint32_t root_bone = 0;
    float source_scale = 1.0f;
    float source_rest[18][3] = {};
    std::vector<int32_t> source_joint;          // per bone, -1 for none
    std::vector<std::vector<uint32_t>> parts;   // vertex indices of each part
    std::vector<uint32_t> part_joint;           // source joint each part belongs to
    std::vector<uint32_t> triangles;            // three vertex indices per triangle
};

// Reads a blob that zrv_validate returned 0 for (no bounds tests of its own).
RigView read_rig(const uint8_t *blob);

// Index of the first bone driven by `joint`, or -1.
int bone_of_joint(const RigView &rig, int32_t joint);

}  // namespace zview
