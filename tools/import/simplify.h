// Fitting the vertex limit: simplifies the welded rest mesh until it has at
// most a given number of vertices.
//
// The simplifier keeps a subset of the original vertices (it never moves or
// makes one), so every kept vertex keeps its exact position, normal and
// weights, and the character animates at the kept vertices exactly as an
// unsimplified import does. Each body region is simplified on its own with
// its open border locked: the borders between regions (triangles whose
// corners lie in two regions are kept as they are) and the mesh's own open
// borders do not move. One error bound for all regions is searched for, the
// smallest that brings the count under the limit.
//
// Plain data in and out, like the part packing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zimport {

struct MeshInput {
    const float *positions = nullptr;    // x, y, z per vertex
    size_t vertex_count = 0;
    const uint32_t *triangles = nullptr;  // three indices per triangle, each below vertex_count
    size_t triangle_count = 0;
    const uint8_t *region = nullptr;     // body region per vertex (any small numbers)
};

struct Simplified {
    std::vector<uint32_t> kept;       // original indices of the kept vertices, ascending
    std::vector<uint32_t> triangles;  // three per triangle, indices into `kept`
    double error = 0;                 // the simplifier's own error estimate, in model units
};

// Whether this build has a simplifier (the Windows build has none).
bool simplifier_available();

// Keeps at most max_vertices vertices: those of the simplified triangles
// (vertices in no triangle are dropped). False with a one-line reason when
// the locked borders alone hold more vertices than that, or when no triangle
// with an area is left.
bool simplify_to_fit(const MeshInput &in, size_t max_vertices, Simplified &out, std::string &error);

// How far one surface lies from another: the largest distance from a sample
// of `from` (its vertices and the centres of its triangles) to the nearest
// point of any triangle of `to`. A mesh without triangles gives infinity.
double surface_distance(const MeshInput &from, const MeshInput &to);

}  // namespace zimport
