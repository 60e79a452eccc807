// Helpers shared by the programs that draw a skinned character (the demo and
// `zrv render`): the bounds of a skinned vertex array and a colour per part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rig_view.h"

namespace zview {

struct Box {
    float lo[3], hi[3];
    Box();
    void add(const float *p);
    float height() const { return hi[1] - lo[1]; }
};

// Bounds of the positions of `count` skinned vertices (six floats each).
Box bounds(const std::vector<float> &verts, uint32_t count);

// Colour of part `part`, r, g, b in 0..1; neighbours on the body differ clearly.
void part_colour(size_t part, float rgb[3]);

// Per-vertex colours (three floats each): the colour of the first part that
// lists the vertex, grey for a vertex in no part.
std::vector<float> part_vertex_colours(const RigView &rig);

}  // namespace zview
