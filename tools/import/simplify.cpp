/*
 * Reduces a triangle mesh to a vertex budget with meshoptimizer when the build has it, and
 * measures how far one surface strays from another. simplify_to_fit sorts triangles by the body
 * region of their corners and simplifies each region with its border locked. It searches for one
 * absolute error bound shared by all regions, counting the distinct vertices each trial keeps.
 * surface_distance samples the first mesh and asks a TriangleGrid built over the second for the
 * nearest triangle, whose exact distance comes from point_triangle2.
 */
#include "simplify.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "affine.h"

#if ZRV_HAVE_MESHOPT
#include <meshoptimizer.h>
#endif

namespace zimport {
namespace {

V3 at(const MeshInput &m, uint32_t v) {
    return {m.positions[3 * (size_t)v], m.positions[3 * (size_t)v + 1], m.positions[3 * (size_t)v + 2]};
}

// Squared distance from p to the triangle abc (closest point by the regions
// of the triangle's plane: vertices, edges, face).
double point_triangle2(const V3 &p, const V3 &a, const V3 &b, const V3 &c) {
    const V3 ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
    auto d2 = [&](const V3 &q) { const V3 e = sub(p, q); return dot(e, e); };
    auto lerp = [](const V3 &x, const V3 &y, double t) { return V3{x[0] + t * (y[0] - x[0]), x[1] + t * (y[1] - x[1]), x[2] + t * (y[2] - x[2])}; };
    // d1 and d2v project ap on the two edges; if both are non-positive, p lies behind a along both
    // edges, so a is the nearest point.
    const double d1 = dot(ab, ap), d2v = dot(ac, ap);
    if (d1 <= 0 && d2v <= 0) return d2(a);
    const V3 bp = sub(p, b);
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return d2(b);
    // vc, vb and va are scaled barycentric weights. When one is non-positive and p projects
    // between that edge's ends, the nearest point is on the edge, at parameter d1 / (d1 - d3)
    // along ab for this one.
    const double vc = d1 * d4 - d3 * d2v;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return d2(lerp(a, b, d1 / (d1 - d3)));
    const V3 cp = sub(p, c);
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return d2(c);
    const double vb = d5 * d2v - d1 * d6;
    if (vb <= 0 && d2v >= 0 && d6 <= 0) return d2(lerp(a, c, d2v / (d2v - d6)));
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) return d2(lerp(b, c, (d4 - d3) / ((d4 - d3) + (d5 - d6))));
    // Once every vertex and edge test has failed, p projects inside the face, and v and w are its
    // weights along ab and ac.
    const double den = va + vb + vc;
    if (!(std::fabs(den) > 0)) return std::min({d2(a), d2(b), d2(c)});  // degenerate: its corners
    const double v = vb / den, w = vc / den;
    return d2(V3{a[0] + ab[0] * v + ac[0] * w, a[1] + ab[1] * v + ac[1] * w, a[2] + ab[2] * v + ac[2] * w});
}

// A uniform grid of a mesh's triangles for nearest-surface queries.
struct TriangleGrid {
    // Held by reference, so the mesh must outlive the grid.
    const MeshInput &m;
    V3 lo{}, hi{};
    double h = 1;
    int n[3] = {1, 1, 1};
    // Per cell, x-major then y then z; a triangle is listed in every cell its bounding box
    // touches.
    std::vector<std::vector<uint32_t>> cell;
    // stamp[t] == round marks a triangle already measured in the current query, so a triangle
    // spanning many cells is measured once.
    std::vector<uint32_t> stamp;
    uint32_t round = 0;

    explicit TriangleGrid(const MeshInput &mesh) : m(mesh), stamp(mesh.triangle_count, 0) {
        // The bounds cover only corners used by triangles.
        lo = {INFINITY, INFINITY, INFINITY}, hi = {-INFINITY, -INFINITY, -INFINITY};
        for (size_t t = 0; t < 3 * m.triangle_count; ++t) {
            const V3 p = at(m, m.triangles[t]);
            for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
        }
        // The 1e-30 floor keeps h positive for a mesh collapsed to a point.
        const double ext = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2], 1e-30});
        // Targets four cells per cube root of the triangle count along the longest axis, clamped
        // to 1..160. Example: 1000 triangles give 40 cells, so an extent of 2 gives h = 0.05.
        h = ext / std::max(1.0, std::min(160.0, std::cbrt((double)m.triangle_count) * 4));
        for (int k = 0; k < 3; ++k) n[k] = std::max(1, std::min(256, (int)std::ceil((hi[k] - lo[k]) / h)));
        cell.resize((size_t)n[0] * n[1] * n[2]);
        for (size_t t = 0; t < m.triangle_count; ++t) {
            int a[3], b[3];
            // Each box starts inverted so that the first corner sets both of its ends.
            for (int k = 0; k < 3; ++k) a[k] = n[k], b[k] = -1;
            for (int c = 0; c < 3; ++c) {
                const V3 p = at(m, m.triangles[3 * t + c]);
                for (int k = 0; k < 3; ++k) a[k] = std::min(a[k], index(p[k], k)), b[k] = std::max(b[k], index(p[k], k));
            }
            for (int x = a[0]; x <= b[0]; ++x)
                for (int y = a[1]; y <= b[1]; ++y)
                    for (int z = a[2]; z <= b[2]; ++z) cell[((size_t)x * n[1] + y) * n[2] + z].push_back((uint32_t)t);
        }
    }
    int index(double x, int k) const {
        const double c = std::floor((x - lo[k]) / h);  // clamped before the conversion: far points stay defined
        return c <= 0 ? 0 : c >= n[k] - 1 ? n[k] - 1 : (int)c;
    }

    double nearest(const V3 &p) {
        ++round;
        int c[3];
        for (int k = 0; k < 3; ++k) c[k] = index(p[k], k);
        double best = INFINITY;
        // Rings up to the largest axis count reach every cell from any start cell.
        const int rings = std::max({n[0], n[1], n[2]});
        size_t visited = 0;  // cells looked at: past the triangle count, looking at every triangle is cheaper
        for (int r = 0; r <= rings; ++r) {
            if (visited > m.triangle_count) {
                for (size_t t = 0; t < m.triangle_count; ++t) {
                    const uint32_t *i = m.triangles + 3 * t;
                    best = std::min(best, point_triangle2(p, at(m, i[0]), at(m, i[1]), at(m, i[2])));
                }
                break;
            }
            // The shell of cells at Chebyshev distance r, clipped to the grid.
            const int x0 = std::max(0, c[0] - r), x1 = std::min(n[0] - 1, c[0] + r);
            const int y0 = std::max(0, c[1] - r), y1 = std::min(n[1] - 1, c[1] + r);
            const int z0 = std::max(0, c[2] - r), z1 = std::min(n[2] - 1, c[2] + r);
            for (int x = x0; x <= x1; ++x)
                for (int y = y0; y <= y1; ++y) {
                    const bool side = std::abs(x - c[0]) == r || std::abs(y - c[1]) == r;
                    // Where neither x nor y is on the shell, only the two z faces belong to it, so
                    // z jumps from z0 straight to z1; on a side row every z is visited.
                    for (int z = z0; z <= z1; z += side || z1 - z0 < 1 ? 1 : std::max(1, z1 - z0)) {
                        ++visited;
                        // When clipping to the grid moved z0 or z1 off the shell, the cell reached
                        // may lie inside ring r, which an earlier ring has already searched.
                        if (!side && std::abs(z - c[2]) != r) continue;
                        for (uint32_t t : cell[((size_t)x * n[1] + y) * n[2] + z]) {
                            if (stamp[t] == round) continue;
                            stamp[t] = round;
                            const uint32_t *i = m.triangles + 3 * (size_t)t;
                            best = std::min(best, point_triangle2(p, at(m, i[0]), at(m, i[1]), at(m, i[2])));
                        }
                    }
                }
            // Cells of the next ring lie at least r cell sizes away.
            if (best <= (r * h) * (r * h)) break;
        }
        // Squared distances are compared throughout, and the root is taken once.
        return std::sqrt(best);
    }
};

#if ZRV_HAVE_MESHOPT
// One region's own triangles, in the region's local vertex numbering.
struct Region {
    std::vector<uint32_t> verts;  // original indices
    std::vector<float> pos;
    std::vector<uint32_t> idx;    // local
    float scale = 1;              // the simplifier's unit of error for this region
};
#endif

}  // namespace

// The same macro chooses which body simplify_to_fit is compiled with.
bool simplifier_available() { return ZRV_HAVE_MESHOPT != 0; }

bool simplify_to_fit(const MeshInput &in, size_t max_vertices, Simplified &out, std::string &error) {
    // out is reset first, so it is empty on a false return.
    out = Simplified();
#if !ZRV_HAVE_MESHOPT
    (void)in, (void)max_vertices;
    error = "this build of zrv has no mesh simplifier (meshoptimizer); simplify the model before importing";
    return false;
#else
    // Triangles across regions stay as they are; the rest go to their region.
    std::vector<uint32_t> fixed;
    std::map<uint8_t, Region> regions;
    // Maps an original vertex to its index within the one region that owns it; UINT32_MAX means it
    // has not been seen yet.
    std::vector<uint32_t> local(in.vertex_count, UINT32_MAX);
    for (size_t t = 0; t < in.triangle_count; ++t) {
        const uint32_t *c = in.triangles + 3 * t;
        if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;  // no area: dropped
        const uint8_t r = in.region[c[0]];
        // A triangle whose corners lie in different regions keeps its original numbering and is
        // added unchanged to every trial's result.
        if (in.region[c[1]] != r || in.region[c[2]] != r) {
            fixed.insert(fixed.end(), c, c + 3);
            continue;
        }
        Region &g = regions[r];
        for (int k = 0; k < 3; ++k) {
            if (local[c[k]] == UINT32_MAX) {  // a vertex lies in one region only
                local[c[k]] = (uint32_t)g.verts.size();
                g.verts.push_back(c[k]);
                g.pos.insert(g.pos.end(), in.positions + 3 * (size_t)c[k], in.positions + 3 * (size_t)c[k] + 3);
            }
            g.idx.push_back(local[c[k]]);
        }
    }
    // The largest region scale serves as the loosest bound of the search.
    double extent = 0;
    for (auto &e : regions) {
        // 12 is the byte stride of one float xyz triple; the scale turns meshoptimizer's relative
        // error into model units.
        e.second.scale = meshopt_simplifyScale(e.second.pos.data(), e.second.verts.size(), 12);
        extent = std::max(extent, (double)e.second.scale);
    }
    // The mesh at one error bound: kept vertices counted, triangles in
    // original numbering.
    std::vector<uint32_t> tris;
    std::vector<uint32_t> dst;
    double worst = 0;
    auto run = [&](double bound) {
        tris = fixed;
        worst = 0;
        for (auto &e : regions) {
            Region &g = e.second;
            dst.resize(g.idx.size());
            float err = 0;
            // A target index count of 0 lets the error bound alone decide how far a region goes.
            // The bound in model units is divided by the region's scale because the simplifier
            // works in relative error, and a region of zero scale gets a bound of 0.
            const size_t n = meshopt_simplify(dst.data(), g.idx.data(), g.idx.size(), g.pos.data(), g.verts.size(), 12, 0,
                                              g.scale > 0 ? (float)(bound / g.scale) : 0.0f, meshopt_SimplifyLockBorder, &err);
            // err comes back relative, so it is multiplied by the scale; worst keeps the largest
            // error over all regions.
            worst = std::max(worst, (double)err * g.scale);
            for (size_t i = 0; i < n; ++i) tris.push_back(g.verts[dst[i]]);
        }
        std::vector<char> used(in.vertex_count, 0);
        size_t count = 0;
        // Counts distinct original vertices among the fixed and simplified triangles; a vertex in
        // no triangle is never counted.
        for (uint32_t v : tris) count += used[v] ? 0 : (used[v] = 1);
        return count;
    };
    // Bisection on the error bound (in log scale) for the smallest bound that fits.
    double lo = extent * 1e-7, hi = extent;
    size_t at_hi = run(hi);
    // The loosest bound is the only feasibility test; when it keeps too many vertices, its count
    // goes into the error message.
    if (at_hi > max_vertices) {
        error = "simplification keeps at least " + std::to_string(at_hi) + " vertices, more than the " +
                std::to_string(max_vertices) + " asked for (open borders and borders between body regions do not move)";
        return false;
    }
    std::vector<uint32_t> best = tris;
    double best_error = worst;
    // If even the near-lossless bound fits, it is taken and no search runs.
    if (run(lo) <= max_vertices) best = tris, best_error = worst;
    else
        for (int it = 0; it < 40; ++it) {
            // Uses the geometric midpoint: with lo = 1e-7 and hi = 1, the first trial is about
            // 3.2e-4.
            const double mid = std::sqrt(lo * hi);
            const size_t count = run(mid);
            if (count <= max_vertices) {
                // hi always holds a bound known to fit, and best and best_error are its result.
                hi = mid, best = tris, best_error = worst;
                // Example: with a limit of 1000, a fit of 985 gives 98500 >= 98000 and stops the
                // search.
                if (count * 100 >= max_vertices * 98) break;  // close enough to the limit
            } else {
                lo = mid;
            }
            // Stops once the bracket is within 0.1%, or after 40 trials.
            if (hi / lo < 1.001) break;
        }
    if (best.empty()) {
        error = "simplification leaves no vertex (the mesh has no triangles with an area)";
        return false;
    }
    std::vector<uint32_t> renumber(in.vertex_count, UINT32_MAX);
    // Marks the used vertices, then numbers them in ascending original order, so kept comes out
    // sorted.
    for (uint32_t v : best) renumber[v] = 0;
    for (size_t v = 0; v < in.vertex_count; ++v)
        if (renumber[v] == 0) renumber[v] = (uint32_t)out.kept.size(), out.kept.push_back((uint32_t)v);
    for (uint32_t v : best) out.triangles.push_back(renumber[v]);
    out.error = best_error;
    return true;
#endif
}

double surface_distance(const MeshInput &from, const MeshInput &to) {
    if (to.triangle_count == 0) return INFINITY;
    TriangleGrid grid(to);
    double worst = 0;
    // Ensures a vertex shared by several triangles is measured once.
    std::vector<char> done(from.vertex_count, 0);
    for (size_t t = 0; t < from.triangle_count; ++t) {
        const uint32_t *c = from.triangles + 3 * t;
        V3 centre = {0, 0, 0};
        for (int k = 0; k < 3; ++k) {
            const V3 p = at(from, c[k]);
            for (int j = 0; j < 3; ++j) centre[j] += p[j] / 3;
            if (!done[c[k]]) done[c[k]] = 1, worst = std::max(worst, grid.nearest(p));
        }
        // The centroid is also sampled, to catch surface that strays between vertices.
        worst = std::max(worst, grid.nearest(centre));
    }
    // Vertices in no triangle are measured too.
    for (size_t v = 0; v < from.vertex_count; ++v)
        if (!done[v]) worst = std::max(worst, grid.nearest(at(from, (uint32_t)v)));
    return worst;
}

}  // namespace zimport
