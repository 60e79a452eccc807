/*
 * Takes a welded mesh with a region per vertex, shrinks it through the simplifier when it holds
 * more vertices than the chosen limit, checks the weight record count, packs the vertices into
 * parts by region, and encodes the bone names and part regions as rig metadata into `extra`. Data
 * moves from the FitMesh into flat position and index arrays (positions_of), through the
 * simplifier, back into the FitMesh (keep_vertices), then is flattened again for pack_parts. Each
 * failure sets `error` and returns false, while notes and warnings accumulate along the way.
 */
#include "mesh_fit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "parts.h"
#include "rig_metadata.h"
#include "simplify.h"
#include "stages.h"
#include "zoravel.h"

namespace zimport {
namespace {

// Formats with exactly `digits` decimal places.
std::string fixed(double v, int digits) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The meshes of the vertices of one region (all when `only` is -1).
std::string meshes_in(const std::vector<std::string> &mesh, const std::vector<uint8_t> &region, int only) {
    std::vector<bool> in(mesh.size());
    for (size_t i = 0; i < mesh.size(); ++i) in[i] = only < 0 || region[i] == only;
    return meshes_of(mesh, &in);
}

// Flattens to interleaved xyz floats and three indices per triangle, the arrays the simplifier and
// packer read through pointers; cleared first, so those pointers are valid only until the next
// call.
void positions_of(const FitMesh &m, std::vector<float> &pos, std::vector<uint32_t> &tris) {
    pos.clear(), tris.clear();
    for (const zkit::Vertex &v : m.vertices) pos.insert(pos.end(), v.position, v.position + 3);
    for (const zkit::Triangle &t : m.triangles) tris.insert(tris.end(), t.v, t.v + 3);
}

// Keeps the vertices `kept` (ascending) with their own records and weight
// lists (records shared as before), and the triangles given in the new numbering.
void keep_vertices(FitMesh &m, const std::vector<uint32_t> &kept, const std::vector<uint32_t> &tris) {
    std::vector<zkit::Vertex> verts;
    std::vector<zkit::Weight> weights;
    std::map<uint32_t, uint32_t> moved;  // old first weight -> new
    std::vector<uint8_t> reg;
    std::vector<std::string> msh;
    // Vertices that shared a weight list still share one, because `moved` is keyed on the old
    // first_weight and copies each run only once.
    for (uint32_t v : kept) {
        zkit::Vertex x = m.vertices[v];
        auto it = moved.find(x.first_weight);
        if (it == moved.end()) {
            it = moved.emplace(x.first_weight, (uint32_t)weights.size()).first;
            weights.insert(weights.end(), m.weights.begin() + x.first_weight,
                           m.weights.begin() + x.first_weight + x.weight_count);
        }
        x.first_weight = it->second;
        verts.push_back(x);
        reg.push_back(m.region[v]);
        msh.push_back(m.vertex_mesh[v]);
    }
    m.vertices.swap(verts), m.weights.swap(weights), m.region.swap(reg), m.vertex_mesh.swap(msh);
    m.triangles.clear();
    // The triangles must already use the new numbering; a trailing incomplete triple is ignored.
    for (size_t t = 0; t + 2 < tris.size(); t += 3) m.triangles.push_back(zkit::Triangle{{tris[t], tris[t + 1], tris[t + 2]}});
}

}  // namespace

bool fit_mesh(FitMesh m, const std::vector<std::string> &bone_names, const FitOptions &opt,
              std::vector<std::vector<uint32_t>> &parts, std::vector<uint8_t> &extra, std::vector<std::string> &notes,
              std::vector<std::string> &warnings, std::string &error) {
    std::vector<uint8_t> &region = m.region;
    std::vector<std::string> &vertex_mesh = m.vertex_mesh;
    // Version 3 selects the V3 limit; any other version selects V2.
    const size_t version_max = opt.version == 3 ? ZRV_MAX_VERTICES_V3 : ZRV_MAX_VERTICES_V2;
    // A max_vertices of 0 means no user limit; a larger user value is capped, e.g. 20000 becomes
    // the version maximum.
    const size_t limit = opt.max_vertices ? std::min<size_t>(opt.max_vertices, version_max) : version_max;
    std::vector<float> pos;
    std::vector<uint32_t> tris;
    if (m.vertices.size() > limit) {
        const std::string over = std::to_string(m.vertices.size()) + " vertices after welding, more than the " +
                                 std::to_string(limit) +
                                 (limit < version_max ? " of --max-vertices" : " of a version-" + std::to_string(opt.version) + " rig");
        if (!opt.simplify) {
            error = over + " (meshes: " + meshes_in(vertex_mesh, region, -1) + "); --no-simplify was given";
            return false;
        }
        if (!simplifier_available()) {
            error = over + "; this build of zrv cannot simplify (no meshoptimizer): simplify the model first";
            return false;
        }
        const auto t0 = std::chrono::steady_clock::now();
        positions_of(m, pos, tris);
        MeshInput before;
        before.positions = pos.data(), before.vertex_count = m.vertices.size(), before.triangles = tris.data();
        before.triangle_count = m.triangles.size(), before.region = region.data();
        Simplified s;
        std::string why;
        if (!simplify_to_fit(before, limit, s, why)) {
            error = over + ": " + why;
            return false;
        }
        // Kept positions are gathered from `pos` before keep_vertices rewrites m; s.triangles
        // already index into the kept numbering.
        std::vector<float> kept_pos;
        for (uint32_t v : s.kept) kept_pos.insert(kept_pos.end(), &pos[3 * (size_t)v], &pos[3 * (size_t)v] + 3);
        MeshInput after;
        after.positions = kept_pos.data(), after.vertex_count = s.kept.size(), after.triangles = s.triangles.data();
        after.triangle_count = s.triangles.size() / 3;
        const double took = seconds_since(t0);
        // Distance is measured in both directions because either side alone can stay small while
        // surface is lost from the other.
        const double there = surface_distance(after, before), back = surface_distance(before, after);
        const size_t v0 = m.vertices.size(), t0n = m.triangles.size();
        keep_vertices(m, s.kept, s.triangles);
        notes.push_back("simplified to fit " + std::to_string(limit) + " vertices: " + std::to_string(v0) + " -> " +
                        std::to_string(m.vertices.size()) + " vertices, " + std::to_string(t0n) + " -> " +
                        std::to_string(m.triangles.size()) + " triangles; error bound " + fixed(s.error, 6) +
                        ", surface distance " + fixed(there, 6) + " (kept to original) and " + fixed(back, 6) +
                        " (original to kept), " + fixed(100 * std::max(there, back) / opt.height, 3) +
                        " % of the height; region and open borders kept; " + fixed(took, 3) + " s");
        // Warns above 1 % of opt.height, e.g. 0.018 for a height of 1.8.
        if (std::max(there, back) > 0.01 * opt.height)
            warnings.push_back("simplifying to " + std::to_string(limit) + " vertices moved the surface by " +
                               fixed(100 * std::max(there, back) / opt.height, 2) + " % of the height (more than 1 %)");
    }
    // Checked after simplifying, since keep_vertices drops the records of removed vertices.
    if (m.weights.size() > ZRV_MAX_WEIGHTS) {
        error = std::to_string(m.weights.size()) + " weight records, more than " + std::to_string(ZRV_MAX_WEIGHTS);
        return false;
    }

    // Rebuilt because simplification may have replaced the vertices and triangles.
    positions_of(m, pos, tris);
    PartsInput in;
    in.positions = pos.data(), in.vertex_count = m.vertices.size(), in.triangles = tris.data();
    in.triangle_count = m.triangles.size(), in.region = region.data(), in.version = opt.version;
    Packing p;
    std::string why;
    if (!pack_parts(in, p, why)) {
        // p.overfull names the region that did not fit; -1 lists every mesh.
        error = why + " (meshes: " + meshes_in(vertex_mesh, region, p.overfull) + ")";
        return false;
    }
    parts = p.parts;
    notes.push_back(std::string("parts (") + zkit::kPartListLegend + "): " +
                    zkit::part_list(parts, std::vector<uint32_t>(p.region.begin(), p.region.end())));
    notes.push_back(std::to_string(parts.size()) + " parts; per region (region:vertices/parts): " +
                    parts_per_region(p, region.data(), region.size()) + "; " + std::to_string(p.whole_triangles) + " of " +
                    std::to_string(m.triangles.size()) + " triangles have all corners in one part" +
                    (p.clusters ? "" : " (dense regions cut into boxes)"));

    zkit::RigMetadata meta;
    meta.tool = "zrv import";
    meta.bone_names = bone_names;
    meta.part_regions.assign(p.region.begin(), p.region.end());
    // The encoded metadata carries the tool name, bone names and the region of each part.
    extra = zkit::encode_metadata(meta);
    return true;
}

}  // namespace zimport
