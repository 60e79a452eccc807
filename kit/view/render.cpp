/*
 * Rasterises one tile of the contact sheet in software, in a fixed order of passes over a
 * supersampled Target. First the sky and checker ground are drawn; they fill colour, depth and the
 * ground mask. Next the mesh is flattened along the light onto y = 0, darkening ground pixels.
 * Then the z-buffered, Lambert-lit mesh is drawn, and finally the web line is stamped over
 * everything with no depth test. render_tile box-filters the Target down into the sheet, paints
 * the tile's last row and column white, and draws the label in a small bitmap font. Depth is kept
 * as 1 / view distance, so a larger value is nearer and 0 means nothing was drawn.
 */
#include "render.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace zview {

namespace {

// Each sheet pixel averages kSuper × kSuper = 4 samples. The web's stamp radius is scaled by the
// same factor.
constexpr int kSuper = 2;  // rendered at twice the tile size, then averaged

struct Vec {
    float x, y, z;
};
// Reads three consecutive floats. It is used for positions, normals (offset 3 in a vertex) and
// per-vertex colours alike.
Vec vec(const float *p) { return {p[0], p[1], p[2]}; }
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator*(Vec a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec cross(Vec a, Vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Vec normalize(Vec a) {
    float l = std::sqrt(dot(a, a));
    // A zero-length vector comes back unchanged rather than being divided by zero.
    return l > 0 ? a * (1.0f / l) : a;
}
Vec mix(Vec a, Vec b, float t) { return a + (b - a) * t; }

// Light from the upper left behind the camera; the shadow falls the other way.
const Vec kToLight = normalize({0.55f, 1.0f, 0.55f});
const Vec kSkyTop{0.62f, 0.74f, 0.88f}, kHorizon{0.93f, 0.94f, 0.95f};
const Vec kGroundA{0.84f, 0.84f, 0.81f}, kGroundB{0.74f, 0.75f, 0.73f};
const Vec kWebA{0.10f, 0.10f, 0.16f}, kWebB{0.85f, 0.35f, 0.10f};

struct Target {
    int w, h;
    // Chosen so that a point whose vertical slope equals tan_half lands exactly on the top edge;
    // for example, h = 400 and tan_half = 0.5 give focal = 400.
    float focal;  // pixels per unit of view-space slope
    std::vector<Vec> colour;
    std::vector<float> depth;    // 1 / view distance; 0 = empty
    std::vector<uint8_t> ground; // pixel shows the ground
    std::vector<uint8_t> shadow;
    Target(int w_, int h_, float tan_half)
        : w(w_), h(h_), focal(0.5f * (float)h_ / tan_half), colour((size_t)w_ * h_), depth((size_t)w_ * h_, 0.0f),
          ground((size_t)w_ * h_, 0), shadow((size_t)w_ * h_, 0) {}
    // Row-major index shared by colour, depth, ground and shadow.
    size_t at(int x, int y) const { return (size_t)y * w + x; }
};

struct Projected {
    float x, y, inv_z;
    bool ok;
};

Projected project(const Camera &c, const Target &t, Vec p) {
    Vec d = p - vec(c.eye);
    float z = dot(d, vec(c.forward));
    // Points nearer than 0.05 along forward, or behind the eye, are rejected. Callers then skip
    // the whole triangle or line piece.
    if (z < 0.05f) return {0, 0, 0, false};
    // Screen y grows downward, so the up component is subtracted. A point straight ahead lands at
    // the centre (w / 2, h / 2).
    return {0.5f * t.w + t.focal * dot(d, vec(c.right)) / z, 0.5f * t.h - t.focal * dot(d, vec(c.up)) / z, 1.0f / z,
            true};
}

// Twice the signed area of triangle a, b, (x, y); its sign tells which side of line ab the point
// lies on.
float edge(const Projected &a, const Projected &b, float x, float y) {
    return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
}

// Calls pixel(x, y, b0, b1, b2) for every pixel centre inside the triangle,
// with its screen-space barycentric coordinates; either winding is drawn.
template <typename F>
void raster(const Projected p[3], const Target &t, F &&pixel) {
    // Degenerate or edge-on triangles have near-zero area and are skipped. Dividing by the signed
    // area makes all three weights non-negative inside the triangle for either winding.
    float area = edge(p[0], p[1], p[2].x, p[2].y);
    if (std::fabs(area) < 1e-9f) return;
    // The triangle's bounding box, clamped to the target, limits the pixels tested.
    int x0 = std::max(0, (int)std::floor(std::min({p[0].x, p[1].x, p[2].x})));
    int x1 = std::min(t.w - 1, (int)std::ceil(std::max({p[0].x, p[1].x, p[2].x})));
    int y0 = std::max(0, (int)std::floor(std::min({p[0].y, p[1].y, p[2].y})));
    int y1 = std::min(t.h - 1, (int)std::ceil(std::max({p[0].y, p[1].y, p[2].y})));
    float inv = 1.0f / area;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            float px = x + 0.5f, py = y + 0.5f;
            // Each weight uses the edge opposite its vertex: b0 belongs to p[0], and the three sum
            // to 1.
            float b0 = edge(p[1], p[2], px, py) * inv, b1 = edge(p[2], p[0], px, py) * inv;
            float b2 = edge(p[0], p[1], px, py) * inv;
            if (b0 < 0 || b1 < 0 || b2 < 0) continue;
            pixel(x, y, b0, b1, b2);
        }
}

void draw_background(const Camera &c, Target &t) {
    for (int y = 0; y < t.h; ++y)
        for (int x = 0; x < t.w; ++x) {
            // The pixel ray's slopes in view space; sy is negated because screen y grows downward.
            float sx = (x + 0.5f - 0.5f * t.w) / t.focal, sy = -(y + 0.5f - 0.5f * t.h) / t.focal;
            Vec dir = vec(c.forward) + vec(c.right) * sx + vec(c.up) * sy;
            size_t i = t.at(x, y);
            float elevation = dir.y / std::sqrt(dot(dir, dir));
            // Only rays pointing down hit the ground plane y = 0. The small threshold keeps rays
            // near the horizon from reaching huge distances.
            if (dir.y < -1e-4f) {
                float dist = -c.eye[1] / dir.y;  // along forward, so it is the view depth
                Vec hit = vec(c.eye) + dir * dist;
                // Checker of half-unit squares chosen by parity; for example, hit (0.3, 0.6) gives
                // 0 + 1, which is odd, so kGroundA.
                bool odd = ((int)std::floor(hit.x * 2.0f) + (int)std::floor(hit.z * 2.0f)) & 1;
                // Fog rises with distance: at 30 units it is 1 − e⁻¹ ≈ 0.63 of the way to the
                // horizon colour.
                float fog = 1.0f - std::exp(-dist / 30.0f);
                t.colour[i] = mix(odd ? kGroundA : kGroundB, kHorizon, fog);
                // Ground depth goes into the z-buffer, so mesh pixels farther than the ground
                // behind them are not drawn.
                t.depth[i] = 1.0f / dist;
                t.ground[i] = 1;
            } else {
                // Sky blends from the horizon colour to kSkyTop and reaches it fully at elevation
                // 0.4.
                t.colour[i] = mix(kHorizon, kSkyTop, std::min(1.0f, elevation * 2.5f));
            }
        }
}

void draw_shadow(const Scene &s, const Camera &c, Target &t) {
    const std::vector<uint32_t> &tri = *s.triangles;
    for (size_t k = 0; k + 2 < tri.size(); k += 3) {
        Projected p[3];
        bool ok = true;
        for (int v = 0; v < 3; ++v) {
            Vec q = vec(s.verts + 6 * (size_t)tri[k + v]);
            // Slides the vertex along the light direction until y = 0. The normalisation cancels
            // in the ratio, so (0, 1, 0) moves to (−0.55, 0, −0.55).
            Vec g = q - kToLight * (q.y / kToLight.y);  // along the light onto y = 0
            p[v] = project(c, t, g);
            ok = ok && p[v].ok;
        }
        if (!ok) continue;
        // Only the mask is set here, so pixels covered by several shadow triangles are still
        // darkened once.
        raster(p, t, [&](int x, int y, float, float, float) {
            size_t i = t.at(x, y);
            if (t.ground[i]) t.shadow[i] = 1;
        });
    }
    // Runs after every shadow triangle, multiplying each marked ground pixel by 0.62 exactly once.
    for (size_t i = 0; i < t.shadow.size(); ++i)
        if (t.shadow[i]) t.colour[i] = t.colour[i] * 0.62f;
}

void draw_mesh(const Scene &s, const Camera &c, Target &t) {
    const std::vector<uint32_t> &tri = *s.triangles;
    // Three floats per vertex, indexed by the same triangle indices as verts.
    const std::vector<float> &rgb = *s.vertex_colour;
    for (size_t k = 0; k + 2 < tri.size(); k += 3) {
        Projected p[3];
        Vec n[3], col[3];
        bool ok = true;
        for (int v = 0; v < 3; ++v) {
            const float *vert = s.verts + 6 * (size_t)tri[k + v];
            p[v] = project(c, t, vec(vert));
            n[v] = vec(vert + 3);
            col[v] = vec(&rgb[3 * (size_t)tri[k + v]]);
            ok = ok && p[v].ok;
        }
        if (!ok) continue;
        raster(p, t, [&](int x, int y, float b0, float b1, float b2) {
            size_t i = t.at(x, y);
            // 1/z is linear in screen space; attributes are interpolated
            // perspective-correct through it.
            float w0 = b0 * p[0].inv_z, w1 = b1 * p[1].inv_z, w2 = b2 * p[2].inv_z;
            float inv_z = w0 + w1 + w2;
            // A fragment is kept only if it is strictly nearer (larger 1/z) than whatever is
            // stored, ground included.
            if (inv_z <= t.depth[i]) return;
            t.depth[i] = inv_z;
            // Multiplying by r = 1 / inv_z normalises the perspective weights so they sum to 1.
            float r = 1.0f / inv_z;
            Vec normal = normalize((n[0] * w0 + n[1] * w1 + n[2] * w2) * r);
            Vec base = (col[0] * w0 + col[1] * w1 + col[2] * w2) * r;
            float lambert = std::max(0.0f, dot(normal, kToLight));
            // Ambient light ranges from 0.18 for normals facing down to 0.42 for normals facing
            // up. The total is capped at 1.15, so lit faces can exceed their base colour slightly.
            float ambient = 0.30f + 0.12f * normal.y;
            t.colour[i] = base * std::min(1.15f, ambient + 0.78f * lambert);
            t.ground[i] = 0;
        });
    }
}

// Fills every pixel whose centre lies within radius of (cx, cy), clipped to the target. It
// overwrites colour and ignores depth.
void stamp(Target &t, float cx, float cy, float radius, Vec colour) {
    int x0 = std::max(0, (int)std::floor(cx - radius)), x1 = std::min(t.w - 1, (int)std::ceil(cx + radius));
    int y0 = std::max(0, (int)std::floor(cy - radius)), y1 = std::min(t.h - 1, (int)std::ceil(cy + radius));
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            float dx = x + 0.5f - cx, dy = y + 0.5f - cy;
            if (dx * dx + dy * dy <= radius * radius) t.colour[t.at(x, y)] = colour;
        }
}

// The web line over everything: its pieces in alternating colours, a dot
// where two pieces meet, a ring at the anchor and a disc at the far end.
void draw_web(const Scene &s, const Camera &c, Target &t) {
    // Three floats per point; with fewer than two points there is no piece to draw.
    const size_t points = s.web.size() / 3;
    if (points < 2) return;
    std::vector<Projected> p(points);
    for (size_t i = 0; i < points; ++i) p[i] = project(c, t, vec(&s.web[3 * i]));
    // The radius is in target pixels, so it is about 1.1 pixels after the downscale.
    const float r = 1.1f * kSuper;
    for (size_t i = 0; i + 1 < points; ++i) {
        if (!p[i].ok || !p[i + 1].ok) continue;
        float dx = p[i + 1].x - p[i].x, dy = p[i + 1].y - p[i].y;
        // About two stamps per pixel of piece length, so neighbouring discs overlap. A 10-pixel
        // piece gives steps = 21, which means 22 stamps.
        int steps = 1 + (int)(std::sqrt(dx * dx + dy * dy) * 2);
        for (int k = 0; k <= steps; ++k) {
            float f = (float)k / steps;
            // Pieces alternate colour by index: even pieces use kWebA, odd pieces kWebB.
            stamp(t, p[i].x + dx * f, p[i].y + dy * f, r, i % 2 ? kWebB : kWebA);
        }
    }
    // Joints between pieces only; the two end points are drawn below.
    for (size_t i = 1; i + 1 < points; ++i)
        if (p[i].ok) stamp(t, p[i].x, p[i].y, 1.8f * r, kWebA);
    if (p[0].ok) {
        // The ring is a wide kWebB disc with a smaller kWebA disc stamped over its centre.
        stamp(t, p[0].x, p[0].y, 3.2f * r, kWebB);
        stamp(t, p[0].x, p[0].y, 1.8f * r, kWebA);
    }
    if (p[points - 1].ok) stamp(t, p[points - 1].x, p[points - 1].y, 3.0f * r, kWebA);
}

// 5x7 glyphs for the labels, one byte per row, bit 4 is the left column.
struct Glyph {
    char c;
    uint8_t rows[7];
};
// Only the characters listed here are drawn. Any other character, including a space, draws nothing
// but still advances x.
const Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'=', {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00}},
};

// Draws `text` from (x, y), cut at column x_end (the tile's right edge).
void draw_text(Image &img, int x, int y, const std::string &text, int scale, int x_end) {
    for (char ch : text) {
        char c = (char)std::toupper((unsigned char)ch);
        for (const Glyph &g : kFont) {
            if (g.c != c) continue;
            for (int row = 0; row < 7; ++row)
                for (int col = 0; col < 5; ++col) {
                    // 0x10 >> col selects column col counting from the left.
                    if (!(g.rows[row] & (0x10 >> col))) continue;
                    for (int dy = 0; dy < scale; ++dy)
                        for (int dx = 0; dx < scale; ++dx) {
                            int px = x + col * scale + dx, py = y + row * scale + dy;
                            // Clips against the image and against x_end, whichever is smaller.
                            if (px < 0 || py < 0 || px >= std::min(img.width, x_end) || py >= img.height) continue;
                            uint8_t *o = &img.rgb[3 * ((size_t)py * img.width + px)];
                            o[0] = 30, o[1] = 32, o[2] = 40;
                        }
                }
        }
        // Advances 6 columns per character (5 glyph columns and a 1-column gap), times scale.
        x += 6 * scale;
    }
}

// Clamps to 0..1 and rounds; for example, 0.5 → 127.5 → 128.
uint8_t to_byte(float v) { return (uint8_t)std::lround(std::min(1.0f, std::max(0.0f, v)) * 255.0f); }

}  // namespace

Camera look_at(const float eye[3], const float target[3], float fov_y_degrees) {
    Camera c;
    Vec e = vec(eye), f = normalize(vec(target) - e);
    // Right is forward × world up. Up is then rebuilt as right × forward, so the three axes are
    // mutually perpendicular.
    Vec r = normalize(cross(f, Vec{0, 1, 0}));
    Vec u = cross(r, f);
    for (int k = 0; k < 3; ++k) c.eye[k] = eye[k];
    c.forward[0] = f.x, c.forward[1] = f.y, c.forward[2] = f.z;
    c.right[0] = r.x, c.right[1] = r.y, c.right[2] = r.z;
    c.up[0] = u.x, c.up[1] = u.y, c.up[2] = u.z;
    // Converts the vertical field of view to radians and keeps the tangent of half of it.
    c.tan_half_fov = std::tan(0.5f * fov_y_degrees * 3.14159265f / 180.0f);
    return c;
}

void render_tile(const Scene &scene, const Camera &camera, Image &sheet, int x0, int y0, int w, int h,
                 const std::string &label) {
    // The Target is kSuper times larger with the same tan_half, so its focal length scales by
    // kSuper too.
    Target t(w * kSuper, h * kSuper, camera.tan_half_fov);
    draw_background(camera, t);
    // Shadow and mesh need all three mesh pointers; the background and web are drawn even without
    // them.
    if (scene.verts && scene.triangles && scene.vertex_colour) {
        draw_shadow(scene, camera, t);
        draw_mesh(scene, camera, t);
    }
    draw_web(scene, camera, t);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            Vec sum{0, 0, 0};
            for (int dy = 0; dy < kSuper; ++dy)
                for (int dx = 0; dx < kSuper; ++dx) sum = sum + t.colour[t.at(x * kSuper + dx, y * kSuper + dy)];
            sum = sum * (1.0f / (kSuper * kSuper));
            // The last column and row of each tile are painted white to separate neighbouring
            // tiles.
            bool border = x == w - 1 || y == h - 1;
            // Writes without bounds checks, so the tile must lie inside the sheet.
            uint8_t *o = &sheet.rgb[3 * ((size_t)(y0 + y) * sheet.width + (x0 + x))];
            o[0] = border ? 255 : to_byte(sum.x);
            o[1] = border ? 255 : to_byte(sum.y);
            o[2] = border ? 255 : to_byte(sum.z);
        }
    // Label inset 8 pixels, scale 2 (10 × 14 pixel glyphs), cut before the white border column.
    draw_text(sheet, x0 + 8, y0 + 8, label, 2, x0 + w - 1);
}

}  // namespace zview
