// Host-side rig blob writer: builds version-2 and version-3 rig blobs from an
// in-memory description. Not part of the library and never linked into it;
// tests, tools, benchmarks and the demo use it instead of poking bytes by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zoravel.h"

namespace zkit {

// A Mat34 (12 floats, row-major 3x4) and a Mat33 (9 floats, row-major).
struct Mat34 {
    float m[12];
};
struct Mat33 {
    float m[9];
};

Mat34 identity34();
Mat33 identity33();
Mat34 translation34(float x, float y, float z);
Mat34 scale34(float s);                              // s * identity rotation, no translation
Mat34 rotation34(float ax, float ay, float az, float angle_radians, float tx = 0, float ty = 0,
                 float tz = 0);                      // axis-angle rotation plus translation
Mat33 rotation33(float ax, float ay, float az, float angle_radians);
Mat34 rigid_inverse(const Mat34 &m);                 // transposed rotation, -R^T t (host-side, any order)

struct Bone {
    int32_t parent = -1;
    int32_t source_joint = -1;
    uint32_t reserved[2] = {0, 0};
    Mat34 inverse_bind = identity34();
    Mat34 rest_world = identity34();
    Mat34 rest_local = identity34();
    Mat33 correction = identity33();
};

struct Vertex {
    float position[3] = {0, 0, 0};
    float normal[3] = {0, 0, 1};
    uint32_t first_weight = 0;
    uint32_t weight_count = 1;
};

struct Weight {
    uint32_t bone = 0;
    float weight = 1.0f;
};

struct Triangle {
    uint32_t v[3] = {0, 0, 0};
};

// The sections of a blob, in the order version 3 requires them.
enum class Section { Bones, Vertices, Weights, Parts, PartMap, PartLists, Triangles, Extra };

struct Rig {
    uint32_t version = 3;
    uint32_t root_bone = 0;
    float source_scale = 1.0f;
    float source_rest[18][3] = {};
    std::vector<Bone> bones;
    std::vector<Vertex> vertices;
    std::vector<Weight> weights;
    // One index list per part: version 2 writes exactly 18 (missing ones are
    // written empty, extra ones are dropped); version 3 writes all of them as
    // part_count (19..64 for a valid blob; the writer accepts any number).
    std::vector<std::vector<uint32_t>> parts;
    std::vector<Triangle> triangles;
    std::vector<uint8_t> extra;
};

struct Layout {
    // Section order; empty means the version-3 order. Version 2 may use any
    // permutation (the part map is never written in version 2).
    std::vector<Section> order;
    // Bytes of padding placed before every section and every part list; an
    // odd value gives unaligned offsets.
    uint32_t gap = 0;
    uint8_t gap_fill = 0;
    // Bytes appended after the last section.
    uint32_t tail = 0;
    // Per-section shift of the start, indexed by Section, added after `gap`:
    // a positive value widens the gap before that section (or before the first
    // part list, for PartLists), a negative one pulls the section back over
    // the end of whatever was placed before it. Overlapping bytes are written
    // in section order after the header, so the later bytes win.
    int32_t nudge[8] = {0, 0, 0, 0, 0, 0, 0, 0};

    Layout &shift(Section s, int32_t bytes) {
        nudge[(int)s] = bytes;
        return *this;
    }
};

// Byte offsets of everything the writer placed, as written into the header.
struct Placement {
    uint32_t bones = 0, vertices = 0, weights = 0, parts = 0, part_map = 0, triangles = 0,
             extra = 0;
    std::vector<uint32_t> part_lists;  // indices_offset of each written part
};

struct Blob {
    std::vector<uint8_t> bytes;
    Placement at;

    uint32_t size() const { return (uint32_t)bytes.size(); }
    const uint8_t *data() const { return bytes.data(); }

    // Overwrite one 32-bit field at a byte offset (to break one rule in a test).
    void put_u32(uint32_t offset, uint32_t v) { std::memcpy(&bytes[offset], &v, 4); }
    void put_i32(uint32_t offset, int32_t v) { std::memcpy(&bytes[offset], &v, 4); }
    void put_f32(uint32_t offset, float v) { std::memcpy(&bytes[offset], &v, 4); }
    uint32_t get_u32(uint32_t offset) const {
        uint32_t v;
        std::memcpy(&v, &bytes[offset], 4);
        return v;
    }
    float get_f32(uint32_t offset) const {
        float v;
        std::memcpy(&v, &bytes[offset], 4);
        return v;
    }

    // Offsets of records and their fields inside this blob.
    uint32_t bone(uint32_t i) const { return at.bones + ZRV_BONE_RECORD_SIZE * i; }
    uint32_t vertex(uint32_t i) const { return at.vertices + ZRV_VERTEX_RECORD_SIZE * i; }
    uint32_t weight(uint32_t i) const { return at.weights + ZRV_WEIGHT_RECORD_SIZE * i; }
    uint32_t part(uint32_t i) const { return at.parts + ZRV_PART_RECORD_SIZE * i; }
    uint32_t triangle(uint32_t i) const { return at.triangles + ZRV_TRIANGLE_RECORD_SIZE * i; }
};

// Field offsets, from the public header's structs (where the layout is
// written and checked once).
#define ZKIT_AT(type, field) static_cast<uint32_t>(offsetof(type, field))
namespace hdr {
constexpr uint32_t magic = ZKIT_AT(RigHeader, magic), version = ZKIT_AT(RigHeader, version),
                   total_size = ZKIT_AT(RigHeader, total_size), bone_count = ZKIT_AT(RigHeader, bone_count),
                   vertex_count = ZKIT_AT(RigHeader, vertex_count),
                   weight_count = ZKIT_AT(RigHeader, weight_count), root_bone = ZKIT_AT(RigHeader, root_bone),
                   bones_offset = ZKIT_AT(RigHeader, bones_offset),
                   vertices_offset = ZKIT_AT(RigHeader, vertices_offset),
                   weights_offset = ZKIT_AT(RigHeader, weights_offset),
                   parts_offset = ZKIT_AT(RigHeader, parts_offset),
                   extra_offset = ZKIT_AT(RigHeader, extra_offset), extra_size = ZKIT_AT(RigHeader, extra_size),
                   triangles_offset = ZKIT_AT(RigHeader, triangles_offset),
                   triangle_count = ZKIT_AT(RigHeader, triangle_count),
                   source_scale = ZKIT_AT(RigHeader, source_scale),
                   source_rest = ZKIT_AT(RigHeader, source_rest), part_count = ZKIT_AT(RigHeader, part_count),
                   part_map_offset = ZKIT_AT(RigHeader, part_map_offset),
                   reserved0 = ZKIT_AT(RigHeader, reserved), reserved1 = ZKIT_AT(RigHeader, reserved) + 4;
}
// BoneRecord field offsets.
namespace bone {
constexpr uint32_t parent = ZKIT_AT(BoneRecord, parent), source_joint = ZKIT_AT(BoneRecord, source_joint),
                   reserved = ZKIT_AT(BoneRecord, reserved), inverse_bind = ZKIT_AT(BoneRecord, inverse_bind),
                   rest_world = ZKIT_AT(BoneRecord, rest_world), rest_local = ZKIT_AT(BoneRecord, rest_local),
                   correction = ZKIT_AT(BoneRecord, correction);
}
// VertexRecord field offsets.
namespace vert {
constexpr uint32_t position = ZKIT_AT(VertexRecord, position), normal = ZKIT_AT(VertexRecord, normal),
                   first_weight = ZKIT_AT(VertexRecord, first_weight),
                   weight_count = ZKIT_AT(VertexRecord, weight_count);
}
#undef ZKIT_AT

// Lays the rig out and writes the blob; total_size is set to the final size.
Blob write(const Rig &rig, const Layout &layout = Layout());

// A small valid rig: `bones` bones in a chain (bone i's parent is i - 1,
// bone 0 driven by source joint 0, bone 1 by joint 5 and bone 2 by joint 10
// when present), `vertices` vertices with two weights each on neighbouring
// bones, one triangle per three vertices, and parts that list the vertices
// round-robin, at most 256 each (with more vertices than the parts can hold,
// the last ones belong to no part). Version 2 or 3 (19 parts).
Rig small_rig(uint32_t version, uint32_t bones = 4, uint32_t vertices = 12);

// An identity source pose: 18 joints with identity rotation, joint j at (0, j, 0).
std::vector<float> rest_source_pose();

}  // namespace zkit
