/*
 * Helpers for framing and colouring a mesh. Box collects an axis-aligned bounding box, and bounds
 * runs it over the positions of a 6-float-per-vertex array. part_vertex_colours gives each vertex
 * the colour of the first part listing it, taking colours from part_colour. part_colour uses a
 * fixed table first, then generated hues.
 */
#include "shading.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zview {

// The box starts inverted, so the first add sets both corners. A box with no points keeps lo above
// hi.
Box::Box() : lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY} {}

void Box::add(const float *p) {
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
}

Box bounds(const std::vector<float> &verts, uint32_t count) {
    Box b;
    // Stride 6 skips the normals. count must not exceed verts.size() / 6.
    for (uint32_t i = 0; i < count; ++i) b.add(&verts[6 * (size_t)i]);
    return b;
}

void part_colour(size_t part, float rgb[3]) {
    static const uint8_t palette[][3] = {
        {52, 78, 150},   {205, 62, 58},   {235, 140, 60},  {232, 190, 70},  {150, 200, 80},  {245, 205, 160},
        {200, 150, 120}, {130, 95, 190},  {80, 155, 215},  {60, 185, 165},  {250, 220, 180}, {238, 196, 158},
        {70, 95, 190},   {105, 170, 230}, {60, 60, 70},    {150, 75, 155},  {205, 125, 195}, {85, 72, 62},
        {225, 110, 90},  {120, 82, 40},   {110, 66, 38},
    };
    const size_t n = sizeof palette / sizeof palette[0];
    if (part < n) {
        for (int k = 0; k < 3; ++k) rgb[k] = palette[part][k] / 255.0f;
        return;
    }
    // Further parts: hues spaced by the golden angle.
    float h = std::fmod(0.618034f * (float)part, 1.0f) * 6.0f;
    float x = 1.0f - std::fabs(std::fmod(h, 2.0f) - 1.0f);
    float r = 0, g = 0, b = 0;
    switch ((int)h) {
    case 0: r = 1, g = x; break;
    case 1: r = x, g = 1; break;
    case 2: g = 1, b = x; break;
    case 3: g = x, b = 1; break;
    case 4: r = x, b = 1; break;
    default: r = 1, b = x; break;
    }
    // Maps each channel into 0.25..0.85, so generated colours are never black or white.
    rgb[0] = 0.25f + 0.6f * r, rgb[1] = 0.25f + 0.6f * g, rgb[2] = 0.25f + 0.6f * b;
}

std::vector<float> part_vertex_colours(const RigView &rig) {
    // Vertices that no part lists keep the grey 0.6.
    std::vector<float> colour(3 * (size_t)rig.vertex_count, 0.6f);
    std::vector<uint8_t> coloured(rig.vertex_count, 0);
    for (size_t p = 0; p < rig.parts.size(); ++p) {
        float rgb[3];
        part_colour(p, rgb);
        for (uint32_t v : rig.parts[p])
            if (!coloured[v]) coloured[v] = 1, std::memcpy(&colour[3 * (size_t)v], rgb, sizeof rgb);
    }
    return colour;
}

}  // namespace zview
