/*
 * Decodes a rig blob into a RigView. It reads little-endian fields at offsets named by the zkit
 * header and record namespaces: the header, then the bone records, then the parts with their part
 * map, then the triangle list. Part names and regions come next, from the metadata block in the
 * extra section, and each is adopted only if it matches the blob's counts. bone_of_joint searches
 * the decoded source_joint list in bone order. Apart from the metadata decode, no offset or count
 * is checked here.
 */
#include "rig_view.h"

#include <cstring>

#include "rig_metadata.h"
#include "rig_writer.h"

namespace zview {

namespace {

// Assembles the value one byte at a time, so it works at any alignment and on any host byte order;
// for example, bytes 01 02 00 00 give 513.
uint32_t u32(const uint8_t *blob, uint32_t at) {
    return (uint32_t)blob[at] | (uint32_t)blob[at + 1] << 8 | (uint32_t)blob[at + 2] << 16 |
           (uint32_t)blob[at + 3] << 24;
}
float f32(const uint8_t *blob, uint32_t at) {
    // memcpy reinterprets the 32 bits as a float without breaking aliasing rules.
    uint32_t bits = u32(blob, at);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

}  // namespace

RigView read_rig(const uint8_t *blob) {
    namespace hdr = zkit::hdr;
    RigView r;
    r.version = u32(blob, hdr::version);
    r.bone_count = u32(blob, hdr::bone_count);
    r.vertex_count = u32(blob, hdr::vertex_count);
    r.weight_count = u32(blob, hdr::weight_count);
    r.root_bone = u32(blob, hdr::root_bone);
    r.bones_offset = u32(blob, hdr::bones_offset);
    r.vertices_offset = u32(blob, hdr::vertices_offset);
    r.weights_offset = u32(blob, hdr::weights_offset);
    r.parts_offset = u32(blob, hdr::parts_offset);
    r.triangles_offset = u32(blob, hdr::triangles_offset);
    r.extra_offset = u32(blob, hdr::extra_offset);
    r.extra_size = u32(blob, hdr::extra_size);
    r.triangle_count = u32(blob, hdr::triangle_count);
    r.source_scale = f32(blob, hdr::source_scale);
    // 18 rest positions, 12 bytes (three floats) each, read at source_rest + 12 * j + 4 * k.
    for (int j = 0; j < 18; ++j)
        for (int k = 0; k < 3; ++k) r.source_rest[j][k] = f32(blob, hdr::source_rest + 12 * j + 4 * k);

    for (uint32_t b = 0; b < r.bone_count; ++b) {
        const uint32_t at = r.bones_offset + ZRV_BONE_RECORD_SIZE * b;
        // The cast turns a stored 0xFFFFFFFF into −1, the "none" value.
        r.parent.push_back((int32_t)u32(blob, at + zkit::bone::parent));
        r.source_joint.push_back((int32_t)u32(blob, at + zkit::bone::source_joint));
    }

    // Version 2 has 18 parts, part k belonging to source joint k; version 3
    // says how many and maps each part to a joint in its part map.
    const uint32_t n = r.version == 3 ? u32(blob, hdr::part_count) : ZRV_PARTS_V2;
    r.part_map_offset = r.version == 3 ? u32(blob, hdr::part_map_offset) : 0;
    for (uint32_t k = 0; k < n; ++k) {
        // Each part record holds its vertex count, followed 4 bytes later by the blob offset of
        // its index list.
        const uint32_t rec = r.parts_offset + ZRV_PART_RECORD_SIZE * k;
        const uint32_t count = u32(blob, rec), list = u32(blob, rec + 4);
        std::vector<uint32_t> idx(count);
        for (uint32_t i = 0; i < count; ++i) idx[i] = u32(blob, list + 4 * i);
        r.parts.push_back(std::move(idx));
        // In version 2, part k maps to joint k by position.
        r.part_joint.push_back(r.version == 3 ? u32(blob, r.part_map_offset + 4 * k) : k);
    }
    r.triangles.resize(3 * (size_t)r.triangle_count);
    // Three indices per triangle, read consecutively from triangles_offset.
    for (uint32_t i = 0; i < 3 * r.triangle_count; ++i) r.triangles[i] = u32(blob, r.triangles_offset + 4 * i);

    // The metadata block is used only when it describes this blob: one name
    // per bone, one region (a source joint) per part.
    r.part_region = r.part_joint;
    // part_region was already set to part_joint, so it keeps that value when there is no block or
    // the block does not fit.
    zkit::RigMetadata m;
    if (zkit::decode_metadata(blob + r.extra_offset, r.extra_size, m)) {
        // Regions are accepted only if there is exactly one per part and each is below
        // ZRV_SOURCE_JOINTS.
        bool regions_fit = m.part_regions.size() == n;
        for (uint32_t v : m.part_regions) regions_fit = regions_fit && v < ZRV_SOURCE_JOINTS;
        // Names and regions are checked independently, and either alone sets has_metadata. Only
        // regions set regions_known.
        if (m.bone_names.size() == r.bone_count) r.bone_names = m.bone_names, r.has_metadata = true;
        if (regions_fit) r.part_region = m.part_regions, r.has_metadata = r.regions_known = true;
    }
    return r;
}

// Returns the lowest-index matching bone. Searching for −1 finds the first bone with no source
// joint.
int bone_of_joint(const RigView &rig, int32_t joint) {
    for (uint32_t b = 0; b < rig.bone_count; ++b)
        if (rig.source_joint[b] == joint) return (int)b;
    return -1;
}

}  // namespace zview
