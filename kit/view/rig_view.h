// What the host itself reads out of a rig blob: the library validates the
// blob and poses and skins it, but the grouping into parts, the part map, the
// triangles and the extra section are there for the host to read
// (little-endian 32-bit fields, unaligned; offsets from kit/rig_writer.h,
// which takes them from the public header). Only ever read a blob that
// zrv_validate accepted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zview {

struct RigView {
    uint32_t version = 0;
    uint32_t bone_count = 0, vertex_count = 0, weight_count = 0, triangle_count = 0;
    uint32_t root_bone = 0;
    float source_scale = 1.0f;
    float source_rest[18][3] = {};
    // Section offsets as the header gives them (part_map 0 in version 2).
    uint32_t bones_offset = 0, vertices_offset = 0, weights_offset = 0, parts_offset = 0, part_map_offset = 0,
             triangles_offset = 0, extra_offset = 0, extra_size = 0;
    std::vector<int32_t> parent;                // per bone, -1 for none
    std::vector<int32_t> source_joint;          // per bone, -1 for none
    std::vector<std::vector<uint32_t>> parts;   // vertex indices of each part
    std::vector<uint32_t> part_joint;           // each part's part map entry (version 2: its index)
    std::vector<uint32_t> triangles;            // three vertex indices per triangle
    // From the importer's metadata block in the extra section, when there is
    // one that fits this blob (kit/rig_metadata.h); otherwise empty names and
    // part_region equal to part_joint.
    bool has_metadata = false;
    bool regions_known = false;                 // part_region came from the metadata block
    std::vector<std::string> bone_names;        // per bone ("" unnamed), or empty
    std::vector<uint32_t> part_region;          // body region (source joint) of each part
};

// Reads a blob that zrv_validate returned 0 for (no bounds tests of its own,
// but the extra section's metadata block is read defensively).
RigView read_rig(const uint8_t *blob);

// Index of the first bone driven by `joint`, or -1.
int bone_of_joint(const RigView &rig, int32_t joint);

}  // namespace zview
