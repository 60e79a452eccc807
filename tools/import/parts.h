// Part packing: which vertices each part of the rig lists.
//
// Part k (0..17) is body region k: the vertices whose dominant bone is driven
// by source joint k. A part holds at most ZRV_MAX_PART_INDICES vertices, so in
// a version-3 rig a denser region goes on in extra parts (18..63, whose part
// map entry is 0): spatially coherent clusters of the region, built from its
// triangles so that as many triangles as possible have all three corners in
// one part (a vertex on the border between two clusters is listed in both).
// The packing fails only when the parts cannot hold the mesh at all; a
// version-2 rig (18 parts, no extra ones) fails when a region is too dense.
//
// Plain data in and out, no rig types: the importer calls it after the mesh
// is final, the tests and the fuzz target call it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zimport {

struct PartsInput {
    const float *positions = nullptr;   // x, y, z per vertex
    size_t vertex_count = 0;
    const uint32_t *triangles = nullptr;  // three vertex indices per triangle, each below vertex_count
    size_t triangle_count = 0;
    const uint8_t *region = nullptr;    // body region (source joint 0..17) per vertex
    uint32_t version = 3;               // 2: 18 parts; 3: 19..64 parts
};

struct Packing {
    std::vector<std::vector<uint32_t>> parts;  // vertex indices of each part, ascending
    std::vector<uint8_t> region;               // body region of each part (part k < 18: k)
    size_t whole_triangles = 0;   // triangles with all three corners in one part
    bool clusters = true;         // false: regions were cut into boxes (meshlets did not fit, or none available)
    int overfull = -1;            // on failure in version 2: the region that does not fit its part
};

// True and `out` filled, or false with a one-line reason in `error` that names
// the region, its count, the limit and the option that would work.
bool pack_parts(const PartsInput &in, Packing &out, std::string &error);

// "region:vertices/parts" for every region that has vertices, for reports.
std::string parts_per_region(const Packing &p, const uint8_t *region, size_t vertex_count);

}  // namespace zimport
