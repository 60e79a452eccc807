/*
 * Splits a mesh's vertices into rig parts. Vertices are grouped by body region, and a region
 * within kCap stays a single part. A denser region is cut into meshlet-based clusters when
 * meshoptimizer is built in, or into axis-aligned boxes otherwise. pack_parts tries clusters first
 * and falls back to boxes only when the clusters need more parts than the rig version allows; each
 * region's first piece keeps part number k and further pieces are appended after the per-region
 * parts. Clusters may share border vertices while boxes never do, and count_whole then measures
 * how many triangles still lie wholly inside one part.
 */
#include "parts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "zoravel.h"

#if ZRV_HAVE_MESHOPT
#include <meshoptimizer.h>
#endif

namespace zimport {
namespace {

// A part's vertex limit; every cluster and box built below holds at most this many.
constexpr size_t kCap = ZRV_MAX_PART_INDICES;
// One region per source joint; parts 0..kRegions-1 are these regions, in order.
constexpr size_t kRegions = ZRV_SOURCE_JOINTS;
using Cluster = std::vector<uint32_t>;  // vertex indices, ascending, no repeats

#if ZRV_HAVE_MESHOPT
// Mean position of a cluster; an empty cluster divides by one and yields the origin instead of
// NaN.
std::array<double, 3> centroid(const PartsInput &in, const Cluster &c) {
    std::array<double, 3> s = {0, 0, 0};
    for (uint32_t v : c)
        for (int k = 0; k < 3; ++k) s[k] += in.positions[3 * (size_t)v + k];
    for (double &x : s) x /= (double)std::max<size_t>(c.size(), 1);
    return s;
}
// Squared distance is enough here, since it is only compared.
double dist2(const std::array<double, 3> &a, const std::array<double, 3> &b) {
    return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
}
// Sorted union of two ascending clusters, so a vertex in both appears once and the result stays
// ascending.
Cluster merged(const Cluster &a, const Cluster &b) {
    Cluster u;
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(u));
    return u;
}
#endif

// Cuts a vertex set into ceil(n / kCap) boxes: split along the longest axis
// so that the lower side takes a whole number of full parts. Every vertex is
// listed once; the count of parts is the least possible.
void box_split(const PartsInput &in, std::vector<uint32_t> verts, std::vector<Cluster> &out) {
    // A set that fits is one part; sorting is needed because recursive calls receive vertices in
    // nth_element order, and parts must be ascending.
    if (verts.size() <= kCap) {
        std::sort(verts.begin(), verts.end());
        out.push_back(std::move(verts));
        return;
    }
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (uint32_t v : verts)
        for (int k = 0; k < 3; ++k) {
            const double x = in.positions[3 * (size_t)v + k];
            lo[k] = std::min(lo[k], x), hi[k] = std::max(hi[k], x);
        }
    int axis = 0;
    for (int k = 1; k < 3; ++k)
        if (hi[k] - lo[k] > hi[axis] - lo[axis]) axis = k;
    // Example: n = 2.5 kCap gives parts = 3 and left = 2 kCap, so the lower side splits into two
    // full parts and the rest becomes one part; n = 4 kCap + 1 gives parts = 5 and left = 3 kCap.
    // left is always below n, so both sides are non-empty and the recursion ends.
    const size_t parts = (verts.size() + kCap - 1) / kCap, left = kCap * ((parts + 1) / 2);
    // Equal positions are ordered by vertex index, so the cut is repeatable and each vertex falls
    // on exactly one side.
    auto key = [&](uint32_t v) { return std::make_pair(in.positions[3 * (size_t)v + axis], v); };
    std::nth_element(verts.begin(), verts.begin() + (ptrdiff_t)left, verts.end(),
                     [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
    box_split(in, std::vector<uint32_t>(verts.begin(), verts.begin() + (ptrdiff_t)left), out);
    box_split(in, std::vector<uint32_t>(verts.begin() + (ptrdiff_t)left, verts.end()), out);
}

#if ZRV_HAVE_MESHOPT
// Clusters of one region from its own triangles (all corners in the region)
// by the meshlet builder; vertices no such triangle reaches join the nearest
// cluster with room; small clusters then merge with their nearest neighbour
// while the union fits.
std::vector<Cluster> meshlet_clusters(const PartsInput &in, const std::vector<uint32_t> &verts, uint8_t region) {
    // local maps a mesh vertex to its index in this region's compact list (UINT32_MAX outside it);
    // pos holds the matching positions for the builder.
    std::vector<uint32_t> local(in.vertex_count, UINT32_MAX);
    std::vector<float> pos;
    for (size_t i = 0; i < verts.size(); ++i) {
        local[verts[i]] = (uint32_t)i;
        pos.insert(pos.end(), in.positions + 3 * (size_t)verts[i], in.positions + 3 * (size_t)verts[i] + 3);
    }
    std::vector<uint32_t> idx;
    for (size_t t = 0; t < in.triangle_count; ++t) {
        const uint32_t *c = in.triangles + 3 * t;
        // Only triangles wholly inside the region go to the builder, so every index it sees refers
        // to a region vertex.
        if (in.region[c[0]] != region || in.region[c[1]] != region || in.region[c[2]] != region) continue;
        if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
        idx.insert(idx.end(), {local[c[0]], local[c[1]], local[c[2]]});
    }
    std::vector<Cluster> out;
    if (!idx.empty()) {
        const size_t max_v = kCap - 1, max_t = 512;  // the builder's own limits: 255 vertices, 512 triangles
        const size_t bound = meshopt_buildMeshletsBound(idx.size(), max_v, max_t);
        std::vector<meshopt_Meshlet> ml(bound);
        std::vector<unsigned int> mv(bound * max_v);
        std::vector<unsigned char> mt(bound * max_t * 3);
        // pos holds three floats per vertex, hence the 12-byte stride.
        const size_t n = meshopt_buildMeshlets(ml.data(), mv.data(), mt.data(), idx.data(), idx.size(), pos.data(),
                                               verts.size(), 12, max_v, max_t, 0.0f);
        for (size_t m = 0; m < n; ++m) {
            Cluster c;
            // Meshlet vertices are region-local indices; verts maps them back to mesh indices,
            // then sort and unique keep the cluster ascending without repeats.
            for (size_t k = 0; k < ml[m].vertex_count; ++k) c.push_back(verts[mv[ml[m].vertex_offset + k]]);
            std::sort(c.begin(), c.end());
            c.erase(std::unique(c.begin(), c.end()), c.end());
            out.push_back(std::move(c));
        }
    }
    // A vertex is loose when no meshlet lists it, e.g. one used only by triangles that cross into
    // another region.
    std::vector<char> covered(verts.size(), 0);
    for (const Cluster &c : out)
        for (uint32_t v : c) covered[local[v]] = 1;
    std::vector<uint32_t> loose;
    for (size_t i = 0; i < verts.size(); ++i)
        if (!covered[i]) loose.push_back(verts[i]);
    if (!out.empty()) {
        std::vector<std::array<double, 3>> centre;
        // Centroids are taken once, before any loose vertex joins, so attaching does not move
        // them.
        for (const Cluster &c : out) centre.push_back(centroid(in, c));
        std::vector<uint32_t> left;
        for (uint32_t v : loose) {
            const std::array<double, 3> p = {in.positions[3 * (size_t)v], in.positions[3 * (size_t)v + 1],
                                             in.positions[3 * (size_t)v + 2]};
            size_t best = out.size();
            for (size_t c = 0; c < out.size(); ++c)
                if (out[c].size() < kCap && (best == out.size() || dist2(p, centre[c]) < dist2(p, centre[best]))) best = c;
            if (best == out.size()) left.push_back(v);
            else out[best].insert(std::upper_bound(out[best].begin(), out[best].end(), v), v);
        }
        loose.swap(left);
    }
    // Vertices that found no room, or the whole region when it has no triangles of its own, become
    // box clusters.
    if (!loose.empty()) box_split(in, loose, out);
    // Merge the smallest cluster into its nearest neighbour while one fits.
    for (bool again = true; again && out.size() > 1;) {
        again = false;
        std::vector<size_t> by_size(out.size());
        std::iota(by_size.begin(), by_size.end(), 0);
        // Smallest first; stable_sort keeps equal sizes in index order, so the choice is
        // repeatable.
        std::stable_sort(by_size.begin(), by_size.end(), [&](size_t a, size_t b) { return out[a].size() < out[b].size(); });
        for (size_t a : by_size) {
            const std::array<double, 3> ca = centroid(in, out[a]);
            size_t best = out.size();
            double best_d = INFINITY;
            for (size_t b = 0; b < out.size(); ++b) {
                // A union is at least half the summed sizes, so a sum above 2 kCap can never fit;
                // the exact union is checked below.
                if (b == a || out[a].size() + out[b].size() > 2 * kCap) continue;
                const double d = dist2(ca, centroid(in, out[b]));
                if (d < best_d && merged(out[a], out[b]).size() <= kCap) best = b, best_d = d;
            }
            if (best == out.size()) continue;
            // best is updated before a is erased; since erasing shifts indices, the search
            // restarts after every merge, and each merge removes one cluster, so the loop ends.
            out[best] = merged(out[a], out[best]);
            out.erase(out.begin() + (ptrdiff_t)a);
            again = true;
            break;
        }
    }
    // The largest cluster first: it keeps the region's own part number.
    std::stable_sort(out.begin(), out.end(), [](const Cluster &a, const Cluster &b) { return a.size() > b.size(); });
    return out;
}
#endif

size_t count_whole(const PartsInput &in, const std::vector<std::vector<uint32_t>> &parts) {
    // of[v] lists every part holding v; a border vertex shared by clusters has several entries.
    std::vector<std::vector<uint32_t>> of(in.vertex_count);
    for (size_t p = 0; p < parts.size(); ++p)
        for (uint32_t v : parts[p]) of[v].push_back((uint32_t)p);
    size_t whole = 0;
    for (size_t t = 0; t < in.triangle_count; ++t) {
        const uint32_t *c = in.triangles + 3 * t;
        // Whole when some part of the first corner also holds the other two; the break counts the
        // triangle once.
        for (uint32_t p : of[c[0]])
            if (std::find(of[c[1]].begin(), of[c[1]].end(), p) != of[c[1]].end() &&
                std::find(of[c[2]].begin(), of[c[2]].end(), p) != of[c[2]].end()) {
                ++whole;
                break;
            }
    }
    return whole;
}

}  // namespace

bool pack_parts(const PartsInput &in, Packing &out, std::string &error) {
    // Reset first, so a failure leaves no earlier packing behind.
    out = Packing();
    std::vector<std::vector<uint32_t>> by_region(kRegions);
    for (size_t v = 0; v < in.vertex_count; ++v) {
        // Region values index by_region and Packing::region, so values at or above kRegions are
        // rejected before use.
        if (in.region[v] >= kRegions) {
            error = "vertex " + std::to_string(v) + " has body region " + std::to_string(in.region[v]) + ", not a source joint";
            return false;
        }
        by_region[in.region[v]].push_back((uint32_t)v);
    }
    // Any version other than 2 gets the version-3 limits.
    const size_t max_parts = in.version == 2 ? ZRV_PARTS_V2 : ZRV_MAX_PARTS_V3;
    for (size_t k = 0; k < kRegions; ++k)
        if (in.version == 2 && by_region[k].size() > kCap) {
            error = "part " + std::to_string(k) + " (source joint " + std::to_string(k) + ") gets " +
                    std::to_string(by_region[k].size()) + " vertices, more than the " + std::to_string(kCap) +
                    " a part holds; a version-3 rig (--rig-version 3) continues a region in extra parts";
            out.overfull = (int)k;
            return false;
        }
    // Clusters first; when they take more parts than a rig has, boxes, which
    // take the fewest parts possible.
    for (int pass = 0; pass < 2; ++pass) {
        const bool clusters = pass == 0;
#if !ZRV_HAVE_MESHOPT
        if (clusters) continue;
#endif
        std::vector<std::vector<Cluster>> split(kRegions);
        // Each region owns one part even when empty; a region cut into m pieces adds m - 1.
        size_t total = kRegions;
        for (size_t k = 0; k < kRegions; ++k) {
            if (by_region[k].size() <= kCap) {
                split[k].push_back(by_region[k]);
                continue;
            }
#if ZRV_HAVE_MESHOPT
            if (clusters) split[k] = meshlet_clusters(in, by_region[k], (uint8_t)k);
            else
#endif
                box_split(in, by_region[k], split[k]);
            total += split[k].size() - 1;
        }
        // Too many parts: the cluster pass falls through to boxes, and after the box pass the
        // error below is reported.
        if (total > max_parts) continue;
        out.clusters = clusters;
        out.parts.assign(kRegions, {});
        out.region.resize(kRegions);
        std::iota(out.region.begin(), out.region.end(), 0);
        for (size_t k = 0; k < kRegions; ++k)
            for (size_t c = 0; c < split[k].size(); ++c) {
                // A region's first piece (the largest, for clusters) keeps part k; the others are
                // appended with region k.
                if (c == 0) out.parts[k] = split[k][0];
                else out.parts.push_back(split[k][c]), out.region.push_back((uint8_t)k);
            }
        // Version 3 has at least 19 parts; the spare ones stay empty.
        const size_t min_parts = in.version == 2 ? ZRV_PARTS_V2 : ZRV_MIN_PARTS_V3;
        while (out.parts.size() < min_parts) out.parts.emplace_back(), out.region.push_back(0);
        // Counted after padding; empty parts add nothing.
        out.whole_triangles = count_whole(in, out.parts);
        return true;
    }
    size_t need = kRegions;
    // The box count, the fewest possible: n > 0 vertices need ceil(n / kCap) parts, (n - 1) / kCap
    // beyond their own; e.g. 2 kCap + 1 vertices need 2 extra.
    for (size_t k = 0; k < kRegions; ++k) need += by_region[k].empty() ? 0 : (by_region[k].size() - 1) / kCap;
    error = std::to_string(in.vertex_count) + " vertices need " + std::to_string(need) + " parts, more than the " +
            std::to_string(max_parts) + " of a rig; lower --max-vertices";
    return false;
}

std::string parts_per_region(const Packing &p, const uint8_t *region, size_t vertex_count) {
    std::vector<size_t> verts(kRegions, 0), parts(kRegions, 0);
    // Expects every region value below kRegions, as pack_parts checks; padding parts are empty and
    // so add nothing to region 0.
    for (size_t v = 0; v < vertex_count; ++v) ++verts[region[v]];
    for (size_t k = 0; k < p.parts.size(); ++k)
        if (!p.parts[k].empty()) ++parts[p.region[k]];
    std::string s;
    for (size_t k = 0; k < kRegions; ++k)
        if (verts[k]) s += (s.empty() ? "" : " ") + std::to_string(k) + ":" + std::to_string(verts[k]) + "/" + std::to_string(parts[k]);
    return s;
}

}  // namespace zimport
