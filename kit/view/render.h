// A small software rasteriser for the contact sheet: perspective camera,
// z-buffer, per-pixel Lambert shading from the skinned normals, a checker
// ground with the character's shadow, the web line, and a text label.
// Rendered at twice the tile size and filtered down.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zview {

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // row-major, top row first, 3 bytes per pixel
    Image(int w, int h) : width(w), height(h), rgb((size_t)w * h * 3, 255) {}
};

struct Camera {
    float eye[3];
    float right[3], up[3], forward[3];
    float tan_half_fov;  // of the vertical field of view
};

// A camera at `eye` looking at `target`, y up.
Camera look_at(const float eye[3], const float target[3], float fov_y_degrees);

struct Scene {
    const float *verts = nullptr;  // skinned vertices: position x, y, z, normal x, y, z
    uint32_t vertex_count = 0;
    const std::vector<uint32_t> *triangles = nullptr;    // three indices each
    const std::vector<float> *vertex_colour = nullptr;   // r, g, b in 0..1 per vertex
    std::vector<float> web;  // the web line's piece end points in order, x, y, z each
};

// Draws `scene` seen by `camera` into the w x h tile at (x0, y0) of `sheet`.
void render_tile(const Scene &scene, const Camera &camera, Image &sheet, int x0, int y0, int w, int h,
                 const std::string &label);

}  // namespace zview
