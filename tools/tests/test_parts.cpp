// The importer's mesh stages on meshes made here: part packing (every vertex
// of a region in a part of that region, no part over the limit, clusters that
// keep triangles whole) and simplification to a vertex limit (a subset of the
// vertices, borders kept, the surface within 1 % of the height both ways).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "parts.h"
#include "simplify.h"
#include "zoravel.h"

namespace {

// A closed, bumpy ellipsoid (1.8 tall) on a latitude-longitude grid, its
// region by height band; `open` leaves out the top rows (an open border).
struct Mesh {
    std::vector<float> pos;
    std::vector<uint32_t> tris;
    std::vector<uint8_t> region;
    size_t vertices() const { return pos.size() / 3; }
    zimport::MeshInput input() const {
        zimport::MeshInput m;
        m.positions = pos.data(), m.vertex_count = vertices(), m.triangles = tris.data(), m.triangle_count = tris.size() / 3;
        m.region = region.data();
        return m;
    }
};

Mesh ellipsoid(int rings, int segments, int bands, bool open = false) {
    Mesh m;
    const double pi = 3.14159265358979323846;
    for (int r = 0; r <= rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const double th = pi * r / rings, ph = 2 * pi * s / segments;
            const double bump = 1 + 0.08 * std::sin(5 * th) * std::cos(3 * ph);
            m.pos.insert(m.pos.end(), {(float)(0.35 * bump * std::sin(th) * std::cos(ph)), (float)(0.9 + 0.9 * bump * std::cos(th)),
                                       (float)(0.2 * bump * std::sin(th) * std::sin(ph))});
            m.region.push_back((uint8_t)std::min(bands - 1, r * bands / (rings + 1)));
        }
    const int first = open ? 3 : 0;
    for (int r = first; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const uint32_t a = (uint32_t)(r * segments + s), b = (uint32_t)(r * segments + (s + 1) % segments);
            const uint32_t c = a + (uint32_t)segments, d = b + (uint32_t)segments;
            m.tris.insert(m.tris.end(), {a, c, b, b, c, d});
        }
    return m;
}

// Brute force on a sample, written apart from the importer's grid: from
// about `probes` points of `a` (corners and centres of evenly spread
// triangles) to every triangle of `b`, each distance the smaller of the
// distance to the triangle's plane (when the foot falls inside) and the
// distances to its three edges.
using P3 = std::array<double, 3>;
P3 minus(const P3 &a, const P3 &b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dotp(const P3 &a, const P3 &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
P3 cross(const P3 &a, const P3 &b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }
double to_segment(const P3 &p, const P3 &a, const P3 &b) {
    const P3 ab = minus(b, a), ap = minus(p, a);
    const double len = dotp(ab, ab), t = len > 0 ? std::max(0.0, std::min(1.0, dotp(ap, ab) / len)) : 0;
    const P3 d = {ap[0] - t * ab[0], ap[1] - t * ab[1], ap[2] - t * ab[2]};
    return std::sqrt(dotp(d, d));
}
double to_triangle(const P3 &p, const P3 &a, const P3 &b, const P3 &c) {
    double best = std::min({to_segment(p, a, b), to_segment(p, b, c), to_segment(p, c, a)});
    const P3 n = cross(minus(b, a), minus(c, a));
    const double nn = dotp(n, n);
    if (nn > 0) {
        const double h = dotp(minus(p, a), n) / nn;
        const P3 f = {p[0] - h * n[0], p[1] - h * n[1], p[2] - h * n[2]};
        const bool inside = dotp(cross(minus(b, a), minus(f, a)), n) >= 0 && dotp(cross(minus(c, b), minus(f, b)), n) >= 0 &&
                            dotp(cross(minus(a, c), minus(f, c)), n) >= 0;
        if (inside) best = std::min(best, std::fabs(h) * std::sqrt(nn));
    }
    return best;
}
double sampled_distance(const Mesh &a, const Mesh &b, size_t probes) {
    auto at = [](const Mesh &m, uint32_t v) { return P3{m.pos[3 * v], m.pos[3 * v + 1], m.pos[3 * v + 2]}; };
    const size_t step = std::max<size_t>(1, a.tris.size() / 3 / probes);
    double worst = 0;
    for (size_t t = 0; t < a.tris.size() / 3; t += step) {
        const P3 x = at(a, a.tris[3 * t]), y = at(a, a.tris[3 * t + 1]), z = at(a, a.tris[3 * t + 2]);
        for (const P3 &p : {x, P3{(x[0] + y[0] + z[0]) / 3, (x[1] + y[1] + z[1]) / 3, (x[2] + y[2] + z[2]) / 3}}) {
            double best = INFINITY;
            for (size_t u = 0; u < b.tris.size() / 3; ++u)
                best = std::min(best, to_triangle(p, at(b, b.tris[3 * u]), at(b, b.tris[3 * u + 1]), at(b, b.tris[3 * u + 2])));
            worst = std::max(worst, best);
        }
    }
    return worst;
}

zimport::PartsInput parts_input(const Mesh &m, uint32_t version) {
    zimport::PartsInput in;
    in.positions = m.pos.data(), in.vertex_count = m.vertices(), in.triangles = m.tris.data();
    in.triangle_count = m.tris.size() / 3, in.region = m.region.data(), in.version = version;
    return in;
}

// Every vertex lies in a part of its own region, no part lists a vertex of
// another region or more than the limit, and the part list has a valid size.
void expect_sound_packing(const Mesh &m, const zimport::Packing &p, uint32_t version) {
    ASSERT_EQ(p.parts.size(), p.region.size());
    if (version == 2) EXPECT_EQ(p.parts.size(), ZRV_PARTS_V2);
    else EXPECT_TRUE(p.parts.size() >= ZRV_MIN_PARTS_V3 && p.parts.size() <= ZRV_MAX_PARTS_V3) << p.parts.size();
    std::vector<int> listed(m.vertices(), 0);
    for (size_t k = 0; k < p.parts.size(); ++k) {
        if (k < ZRV_PARTS_V2) EXPECT_EQ(p.region[k], k);
        EXPECT_LE(p.parts[k].size(), ZRV_MAX_PART_INDICES) << "part " << k;
        for (uint32_t v : p.parts[k]) {
            ASSERT_LT(v, m.vertices());
            EXPECT_EQ(m.region[v], p.region[k]) << "part " << k << " lists vertex " << v << " of another region";
            ++listed[v];
        }
    }
    for (size_t v = 0; v < m.vertices(); ++v) ASSERT_GE(listed[v], 1) << "vertex " << v << " is in no part";
}

TEST(PartPacking, DenseRegionsContinueInExtraPartsOfTheirRegion) {
    struct Case {
        const char *what;
        int rings, segments, bands;
        size_t min_whole_percent;  // of all triangles, whole in one part
    };
    // 64 x 60 = 3900 vertices in 3 regions (~1300 each); 10000 vertices in
    // one region; a region of 257 (one over).
    const Case cases[] = {{"three dense bands", 64, 60, 3, 85}, {"one region of 10000", 99, 100, 1, 85},
                          {"257 in one region", 256, 1, 1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Mesh m = ellipsoid(c.rings, c.segments, c.bands);
        zimport::Packing p;
        std::string error;
        ASSERT_TRUE(zimport::pack_parts(parts_input(m, 3), p, error)) << error;
        expect_sound_packing(m, p, 3);
        EXPECT_GT(p.parts.size(), ZRV_PARTS_V2);
        // With meshoptimizer (not in the Windows build, which cuts boxes) the
        // clusters keep most triangles whole.
        if (zimport::simplifier_available()) {
            EXPECT_TRUE(p.clusters);
            EXPECT_GE(p.whole_triangles * 100, c.min_whole_percent * m.tris.size() / 3);
        }
        // Clusters share their border vertices: a region takes at most a
        // quarter more parts than its count needs.
        std::vector<size_t> per(18, 0), verts(18, 0);
        for (size_t k = 0; k < p.parts.size(); ++k) per[p.region[k]] += !p.parts[k].empty();
        for (uint8_t r : m.region) ++verts[r];
        for (int r = 0; r < c.bands; ++r) EXPECT_LE(per[r], (verts[r] + 255) / 256 * 5 / 4 + 1) << "region " << r;
    }
}

TEST(PartPacking, VerticesWithoutTrianglesAreCutIntoFullBoxes) {
    // 8192 loose points of one region: the fewest parts, 32, every one full.
    Mesh m = ellipsoid(127, 64, 1);
    m.tris.clear();
    zimport::Packing p;
    std::string error;
    ASSERT_TRUE(zimport::pack_parts(parts_input(m, 3), p, error)) << error;
    expect_sound_packing(m, p, 3);
    EXPECT_EQ(p.parts.size(), 18u + 31u);
    for (size_t k = 18; k < p.parts.size(); ++k) EXPECT_EQ(p.parts[k].size(), 256u);
    EXPECT_EQ(zimport::parts_per_region(p, m.region.data(), m.vertices()), "0:8192/32");
}

TEST(PartPacking, LimitsNameTheRegionAndTheOptionThatWorks) {
    struct Case {
        const char *what;
        uint32_t version;
        int rings, segments;
        const char *text;
    };
    const Case cases[] = {
        {"version 2, a region over 256", 2, 300, 1, "part 0 (source joint 0) gets 301 vertices, more than the 256 a part holds; a version-3 rig (--rig-version 3)"},
        {"more than 64 full parts", 3, 16899, 1, "16900 vertices need 84 parts, more than the 64 of a rig; lower --max-vertices"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Mesh m = ellipsoid(c.rings, c.segments, 1);
        m.tris.clear();
        zimport::Packing p;
        std::string error;
        EXPECT_FALSE(zimport::pack_parts(parts_input(m, c.version), p, error));
        EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
    // Version 2 with every region within the limit packs into exactly 18.
    const Mesh m = ellipsoid(24, 40, 6);
    zimport::Packing p;
    std::string error;
    ASSERT_TRUE(zimport::pack_parts(parts_input(m, 2), p, error)) << error;
    expect_sound_packing(m, p, 2);
}

TEST(Simplify, DenseMeshFitsKeepsBordersAndStaysWithinOnePercent) {
    if (!zimport::simplifier_available()) GTEST_SKIP() << "no simplifier in this build";
    // 150 x 160 = 24,160 vertices, 4 regions, open at the top.
    const Mesh m = ellipsoid(150, 160, 4, true);
    zimport::Simplified s;
    std::string error;
    ASSERT_TRUE(zimport::simplify_to_fit(m.input(), 3000, s, error)) << error;
    ASSERT_LE(s.kept.size(), 3000u);
    EXPECT_GT(s.kept.size(), 2000u) << "the count should come close to the limit";
    EXPECT_TRUE(std::is_sorted(s.kept.begin(), s.kept.end()));
    EXPECT_EQ(std::set<uint32_t>(s.kept.begin(), s.kept.end()).size(), s.kept.size());
    ASSERT_EQ(s.triangles.size() % 3, 0u);
    for (uint32_t v : s.triangles) ASSERT_LT(v, s.kept.size());
    // Vertices of triangles across regions and of the open top row are kept.
    std::set<uint32_t> kept(s.kept.begin(), s.kept.end()), must;
    for (size_t t = 0; t < m.tris.size(); t += 3) {
        const uint32_t *c = &m.tris[t];
        if (m.region[c[0]] != m.region[c[1]] || m.region[c[1]] != m.region[c[2]]) must.insert(c, c + 3);
    }
    for (uint32_t v = 3 * 160; v < 4 * 160; ++v) must.insert(v);
    for (uint32_t v : must) EXPECT_TRUE(kept.count(v)) << "border vertex " << v << " was dropped";
    // The surfaces both ways, by brute force on samples, and by the grid the importer reports with.
    Mesh out;
    for (uint32_t v : s.kept) out.pos.insert(out.pos.end(), &m.pos[3 * v], &m.pos[3 * v] + 3);
    for (uint32_t v : s.kept) out.region.push_back(m.region[v]);
    out.tris = s.triangles;
    const double height = 1.8;
    const double there = sampled_distance(out, m, 150), back = sampled_distance(m, out, 150);
    EXPECT_LT(there, 0.01 * height);
    EXPECT_LT(back, 0.01 * height);
    EXPECT_GT(back, 0.0) << "3000 of 24,160 vertices cannot lie on the surface exactly";
    const double grid_back = zimport::surface_distance(m.input(), out.input());
    EXPECT_GE(grid_back, back - 1e-9) << "the grid looks at every vertex and centre, the sample at some";
    EXPECT_LT(grid_back, 0.01 * height);
    EXPECT_GE(zimport::surface_distance(out.input(), m.input()), there - 1e-9);
    EXPECT_LT(zimport::surface_distance(out.input(), m.input()), 0.01 * height);
    EXPECT_GT(s.error, 0.0);
}

TEST(Simplify, LimitsThatCannotBeMetAreErrors) {
    if (!zimport::simplifier_available()) GTEST_SKIP() << "no simplifier in this build";
    // Every row its own region: almost every vertex sits on a region border.
    Mesh m = ellipsoid(40, 40, 41);
    for (size_t v = 0; v < m.vertices(); ++v) m.region[v] = (uint8_t)(v / 40 % 18);
    zimport::Simplified s;
    std::string error;
    EXPECT_FALSE(zimport::simplify_to_fit(m.input(), 500, s, error));
    EXPECT_NE(error.find("more than the 500 asked for"), std::string::npos) << error;
    // Points without triangles: nothing would be left.
    m.tris.clear();
    error.clear();
    EXPECT_FALSE(zimport::simplify_to_fit(m.input(), 500, s, error));
    EXPECT_NE(error.find("leaves no vertex"), std::string::npos) << error;
}

TEST(SurfaceDistance, GridAgreesWithBruteForceOnAPointOffTheSurface) {
    // One triangle and points at known distances: above the face, beyond an
    // edge, beyond a corner.
    const float pos[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const uint32_t tri[] = {0, 1, 2};
    zimport::MeshInput to;
    to.positions = pos, to.vertex_count = 3, to.triangles = tri, to.triangle_count = 1;
    struct Probe {
        float p[3];
        double d;
    };
    const Probe probes[] = {{{0.2f, 0.2f, 0.5f}, 0.5}, {{0.5f, -0.3f, 0.0f}, 0.3}, {{-0.3f, -0.4f, 0.0f}, 0.5}, {{1, 1, 0}, std::sqrt(0.5)}};
    for (const Probe &q : probes) {
        zimport::MeshInput from;
        from.positions = q.p, from.vertex_count = 1;
        EXPECT_NEAR(zimport::surface_distance(from, to), q.d, 1e-6);
    }
    // Single points inside, on and around a bumpy mesh against brute force.
    const Mesh m = ellipsoid(30, 36, 1);
    const float points[][3] = {{0, 0.9f, 0}, {0.5f, 1.2f, 0.1f}, {-2, 3, 1}, {0.1f, 0.05f, -0.3f}, {0.3f, 0.9f, 0.0f}};
    for (const auto &q : points) {
        zimport::MeshInput from;
        from.positions = q, from.vertex_count = 1;
        double brute = INFINITY;
        const P3 p = {q[0], q[1], q[2]};
        auto at = [&](uint32_t v) { return P3{m.pos[3 * v], m.pos[3 * v + 1], m.pos[3 * v + 2]}; };
        for (size_t t = 0; t < m.tris.size(); t += 3) brute = std::min(brute, to_triangle(p, at(m.tris[t]), at(m.tris[t + 1]), at(m.tris[t + 2])));
        EXPECT_NEAR(zimport::surface_distance(from, m.input()), brute, 1e-6) << q[0] << " " << q[1] << " " << q[2];
    }
}

}  // namespace
