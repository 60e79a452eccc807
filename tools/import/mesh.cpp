// Mesh stage: the scene's skinned and rigidly attached primitives in their
// rest pose with weights per bone, then welded in rig units, held against the
// vertex limit and split into parts.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "stages.h"

namespace zimport {
namespace {

// Weld key: the float bit patterns of the scaled position and unit normal, plus (bone, weight
// bits) pairs; compared lexicographically so std::map groups only vertices identical bit for bit
// (so +0 and -0 differ).
struct VertexKey {
    std::array<uint32_t, 6> pn;
    std::vector<std::pair<uint32_t, uint32_t>> w;  // bone, weight bits
    bool operator<(const VertexKey &o) const { return std::tie(pn, w) < std::tie(o.pn, o.w); }
};

// Reinterprets the float's four bytes, so keys compare exact bit patterns and weld can copy them
// back into floats unchanged.
uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Adjusts single-precision weights so that their sum, formed from +0 in
// record order as validation forms it, lies in [0.9999, 1.0001], and no
// weight exceeds 1.00001. Returns true when something changed.
bool fit_sum(std::vector<float> &w) {
    // Summed in float from 0 in record order, because float addition is not associative and
    // another order could land on the other side of the bounds.
    auto sum = [&] {
        float s = 0.0f;
        for (float x : w) s = s + x;
        return s;
    };
    bool changed = false;
    // Each round shifts the first weight (the largest, as weld sorts them descending) by the
    // shortfall, clamped to [0, 1]; e.g. 0.7, 0.2, 0.05 sum to 0.95, so w[0] becomes 0.75.
    // Clamping can leave the sum short, hence the repeated rounds and the fallback. `w` must hold
    // at least one weight.
    for (int round = 0; round < 8; ++round) {
        const float s = sum();
        if (s >= 0.9999f && s <= 1.0001f) return changed;
        w[0] = std::min(1.0f, std::max(0.0f, w[0] + (1.0f - s)));
        changed = true;
    }
    // Fall back to the dominant bone alone.
    std::fill(w.begin(), w.end(), 0.0f);
    // Sum is then exactly 1.
    w[0] = 1.0f;
    return true;
}

// How the vertices of one primitive instance reach the rest pose.
struct Placement {
    // Used only when rigid_bone >= 0, which selects the rigid path; otherwise the skin arrays
    // below apply.
    const M4 *node_world = nullptr;    // rigid: the node's world transform
    int rigid_bone = -1;               // rigid: the bone it hangs from
    // Both skin arrays are indexed by the joint numbers stored in the primitive's joint data.
    std::vector<M4> skin_matrix;       // skinned, per skin joint: rest pose world times inverse bind
    std::vector<int> skin_bone;        // skinned, per skin joint: its bone
    // Only appears in error messages.
    int skin = -1;
};

// Appends one primitive's vertices, moved into the rest pose with per-bone weights, and its
// triangles to `raw`; a primitive with `skip` set only warns and adds nothing.
void add_primitive(const Primitive &prim, const Placement &pl, RawMesh &raw, Result &res) {
    const std::string &name = prim.name;
    if (!prim.skip.empty()) {
        warn(res, prim.skip);
        return;
    }
    if (!prim.error.empty()) fail(prim.error);
    if (pl.rigid_bone < 0) {
        if (!prim.weights_error.empty()) fail(prim.weights_error);
        if (prim.influences == 0) fail(name + ": the mesh has a skin but no JOINTS_0/WEIGHTS_0");
    }
    // `first` is where this primitive's vertices begin, used to turn its local triangle indices
    // into indices into raw.vertices.
    const size_t count = prim.count, first = raw.vertices.size();
    // Written as a subtraction so the check cannot overflow while earlier calls keep the total
    // within the limit.
    if (count > kMaxRawVertices - raw.vertices.size())
        fail(name + ": more than " + std::to_string(kMaxRawVertices) + " vertices read in all (a rig holds 8192)");
    uint64_t zero_weight = 0;
    M4 inv_node;
    // A singular node transform is fatal only when there are vertices to place.
    if (pl.rigid_bone >= 0 && !inverse_affine(*pl.node_world, inv_node)) {
        if (count) fail(name + ": its node's transform is singular");
    }
    for (size_t i = 0; i < count; ++i) {
        RawVertex v;
        const double *p = &prim.position[3 * i];
        // Without normals, +Z just feeds the checks and blend; the face normals computed after the
        // loop overwrite it.
        double n[3] = {0, 0, 1};
        if (prim.has_normal) n[0] = prim.normal[3 * i], n[1] = prim.normal[3 * i + 1], n[2] = prim.normal[3 * i + 2];
        for (int c = 0; c < 3; ++c)
            if (!std::isfinite(p[c]) || !std::isfinite(n[c]) || std::fabs(p[c]) > 1e7)
                fail(name + ": vertex " + std::to_string(i) + " position or normal is not finite or too large");
        v.has_normal = prim.has_normal;
        v.mesh = name;
        std::array<double, 3> wp{}, wn{};
        // Rigid: one weight of 1.0. The normal uses the transpose of the inverse (note the swapped
        // indices), which keeps it perpendicular under non-uniform scale; weld normalizes it
        // later.
        if (pl.rigid_bone >= 0) {
            v.w.push_back({pl.rigid_bone, 1.0});
            wp = point(*pl.node_world, p);
            // Normals by the inverse transpose.
            for (int r = 0; r < 3; ++r) wn[r] = inv_node.m[0][r] * n[0] + inv_node.m[1][r] * n[1] + inv_node.m[2][r] * n[2];
        } else {
            // Merges repeated entries for the same joint and skips zero weights so they create no
            // entry.
            std::map<int, double> per_joint;
            for (size_t c = 0; c < prim.influences; ++c) {
                const double w = prim.weight[prim.influences * i + c];
                if (!std::isfinite(w) || w < 0) fail(name + ": vertex " + std::to_string(i) + " has a negative or non-finite weight");
                if (w == 0) continue;
                const uint32_t j = prim.joint[prim.influences * i + c];
                if (j >= pl.skin_bone.size())
                    fail(name + ": vertex " + std::to_string(i) + " names joint " + std::to_string(j) + " of skin " +
                         std::to_string(pl.skin) + ", which has " + std::to_string(pl.skin_bone.size()));
                per_joint[(int)j] += w;
            }
            double sum = 0;
            for (auto &pj : per_joint) sum += pj.second;
            // A vertex with no usable weight is bound wholly to joint 0 and counted for a single
            // warning.
            if (!(sum > 1e-9)) {
                ++zero_weight;
                per_joint.clear();
                per_joint[0] = 1;
                sum = 1;
            }
            // Linear blend: each joint's matrix is applied and weighted by its normalized weight.
            // Joints sharing a bone merge; e.g. joints 2 and 5 with 0.3 and 0.2 of a sum of 1 both
            // on bone 7 give bone 7 a weight of 0.5.
            std::map<int, double> per_bone;
            for (auto &pj : per_joint) {
                const double w = pj.second / sum;
                const std::array<double, 3> a = point(pl.skin_matrix[pj.first], p), d = direction(pl.skin_matrix[pj.first], n);
                for (int r = 0; r < 3; ++r) wp[r] += w * a[r], wn[r] += w * d[r];
                per_bone[pl.skin_bone[pj.first]] += w;
            }
            for (auto &pb : per_bone) v.w.push_back(pb);
        }
        for (int r = 0; r < 3; ++r) {
            if (!std::isfinite(wp[r]) || !std::isfinite(wn[r]) || std::fabs(wp[r]) > 1e12)
                fail(name + ": vertex " + std::to_string(i) + " lands at a non-finite or huge position in the rest pose");
            v.p[r] = wp[r], v.n[r] = wn[r];
        }
        raw.vertices.push_back(std::move(v));
    }
    if (zero_weight)
        warn(res, name + ": " + std::to_string(zero_weight) + " vertices with no weight bound to the skin's first joint");
    // Checked only after the vertices are appended.
    if (!prim.index_error.empty()) fail(prim.index_error);
    const auto &tris = prim.triangles;
    // Missing normals: area-weighted face normals of the rest mesh.
    if (!prim.has_normal) {
        for (size_t i = first; i < raw.vertices.size(); ++i) raw.vertices[i].n[0] = raw.vertices[i].n[1] = raw.vertices[i].n[2] = 0;
        for (const auto &t : tris) {
            const double *a = raw.vertices[first + t[0]].p, *b = raw.vertices[first + t[1]].p, *c = raw.vertices[first + t[2]].p;
            const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            const double f[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
            for (uint32_t k : t)
                for (int r = 0; r < 3; ++r) raw.vertices[first + k].n[r] += f[r];
        }
    }
    // Same overflow-safe form as the vertex check.
    if (tris.size() > kMaxRawTriangles - raw.triangles.size())
        fail(name + ": more than " + std::to_string(kMaxRawTriangles) + " triangles in all");
    for (const auto &t : tris)
        raw.triangles.push_back({(uint32_t)(first + t[0]), (uint32_t)(first + t[1]), (uint32_t)(first + t[2])});
}

}  // namespace

// Walks the nodes in sc.order. Nodes whose skin the skeleton does not use are counted and skipped,
// skinned nodes get a matrix per joint, and other nodes hang rigidly from their nearest ancestor
// that is a bone.
RawMesh gather_meshes(const Scene &sc, const Skeleton &sk, bool rest_bind, Result &res) {
    RawMesh raw;
    size_t others = 0;  // meshes of the characters left out
    for (int ni : sc.order) {
        const Node &node = sc.nodes[ni];
        if (node.mesh < 0) continue;
        if ((size_t)node.mesh >= sc.meshes.size()) fail(sc.node_name(ni) + ": mesh " + std::to_string(node.mesh) + " does not exist");
        // An out-of-range skin index passes this test and is reported below.
        if (node.skin >= 0 && (size_t)node.skin < sc.skins.size() && !sk.skin_used[node.skin]) {
            ++others;
            continue;
        }
        const Mesh &mesh = sc.meshes[node.mesh];
        Placement pl;
        pl.node_world = &sc.world[ni];
        pl.skin = node.skin;
        if (node.skin >= 0) {
            if ((size_t)node.skin >= sc.skins.size()) fail(sc.node_name(ni) + ": skin " + std::to_string(node.skin) + " does not exist");
            const Skin &skin = sc.skins[node.skin];
            if (skin.joints.empty()) fail("skin " + std::to_string(node.skin) + " has no joints");
            for (size_t k = 0; k < skin.joints.size(); ++k) {
                const int b = sk.bone_of[skin.joints[k]];
                pl.skin_bone.push_back(b);
                // Bind rest: the mesh as bound (joint world = inverse bind inverse).
                // (A joint the bone budget dropped carries no weight.)
                const M4 &jw = rest_bind && b >= 0 ? sk.bind_world[b] : sc.world[skin.joints[k]];
                pl.skin_matrix.push_back(mul(jw, skin.inverse_bind[k]));
            }
        } else {
            // Starts at the node itself when it is a bone, else its parent, and climbs past nodes
            // that are neither bones nor marked other_joint. Stopping at an other_joint that is
            // not a bone means the mesh belongs to a character left out.
            int p = node.parent;
            if (sk.bone_of[ni] >= 0) p = ni;
            while (p >= 0 && sk.bone_of[p] < 0 && !sk.other_joint[p]) p = sc.nodes[p].parent;
            if (p >= 0 && sk.bone_of[p] < 0) {
                ++others;  // a prop of a character left out
                continue;
            }
            if (p < 0) {
                warn(res, mesh.name + " on " + sc.node_name(ni) + " is neither skinned nor under a joint: left out");
                continue;
            }
            pl.rigid_bone = sk.bone_of[p];
            note(res, mesh.name + " hangs rigidly from bone " + std::to_string(pl.rigid_bone) + " (" + sc.node_name(p) + ")");
        }
        for (const Primitive &prim : mesh.primitives) add_primitive(prim, pl, raw, res);
    }
    if (others) note(res, std::to_string(others) + " meshes of the other characters left out");
    if (raw.vertices.empty()) fail("no skinned or rigidly attached mesh with triangles");
    return raw;
}

// Quantizes each raw vertex to floats in rig units (position times `scale`), normalizes its
// normal, orders and fits its weights, and merges vertices whose keys match exactly. Identical
// weight lists are stored once in out.weights and shared through first_weight.
WeldedMesh weld(const RawMesh &raw, double scale, Result &res) {
    WeldedMesh out;
    std::map<VertexKey, uint32_t> index_of;
    std::map<std::vector<std::pair<uint32_t, uint32_t>>, uint32_t> shared_weights;
    std::vector<uint32_t> remap(raw.vertices.size());
    uint64_t adjusted = 0;
    for (size_t i = 0; i < raw.vertices.size(); ++i) {
        const RawVertex &v = raw.vertices[i];
        double n[3] = {v.n[0], v.n[1], v.n[2]};
        double nl = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // A zero-length or NaN normal becomes +Y.
        if (!(nl > 1e-30)) n[0] = 0, n[1] = 1, n[2] = 0, nl = 1;
        VertexKey key;
        for (int c = 0; c < 3; ++c) {
            key.pn[c] = bits((float)(v.p[c] * scale));
            key.pn[3 + c] = bits((float)(n[c] / nl));
        }
        auto w = v.w;
        // Descending weight with ties broken by bone index: the dominant bone comes first for
        // fit_sum and body_regions, and equal lists always compare equal.
        std::sort(w.begin(), w.end(), [](auto &a, auto &b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
        double sum = 0;
        for (auto &x : w) sum += x.second;
        std::vector<float> fw;
        for (auto &x : w) fw.push_back((float)(x.second / sum));
        if (fit_sum(fw)) ++adjusted;
        for (size_t k = 0; k < w.size(); ++k)
            if (fw[k] != 0.0f) key.w.push_back({(uint32_t)w[k].first, bits(fw[k])});
        auto it = index_of.find(key);
        if (it != index_of.end()) {
            remap[i] = it->second;
            continue;
        }
        const uint32_t index = (uint32_t)out.vertices.size();
        index_of.emplace(key, index);
        remap[i] = index;
        zkit::Vertex vx;
        for (int c = 0; c < 3; ++c) {
            // Copies the key's bits back, so output positions equal exactly the floats that were
            // welded on.
            std::memcpy(&vx.position[c], &key.pn[c], 4);
            std::memcpy(&vx.normal[c], &key.pn[3 + c], 4);
        }
        // A vertex's weights are the run of weight_count records starting at first_weight.
        auto sw = shared_weights.find(key.w);
        if (sw == shared_weights.end()) {
            sw = shared_weights.emplace(key.w, (uint32_t)out.weights.size()).first;
            for (auto &x : key.w) {
                float wf;
                std::memcpy(&wf, &x.second, 4);
                out.weights.push_back(zkit::Weight{x.first, wf});
            }
        }
        vx.first_weight = sw->second;
        vx.weight_count = (uint32_t)key.w.size();
        out.vertices.push_back(vx);
        out.vertex_mesh.push_back(v.mesh);
    }
    note(res, std::to_string(raw.vertices.size()) + " vertices read, " + std::to_string(raw.vertices.size() - out.vertices.size()) +
                  " welded, " + std::to_string(out.vertices.size()) + " kept; " + std::to_string(adjusted) +
                  " weight lists adjusted to sum within [0.9999, 1.0001]; " + std::to_string(out.weights.size()) +
                  " weight records (identical lists shared)");
    // Triangles are remapped to welded indices; those that collapse through welding are kept.
    for (const auto &t : raw.triangles) out.triangles.push_back(zkit::Triangle{{remap[t[0]], remap[t[1]], remap[t[2]]}});
    return out;
}

// Region per vertex: starts from its first weight record (the dominant bone after weld's sort) and
// climbs bone_parent until a bone has a joint_of_bone entry; 0 when none does.
std::vector<uint8_t> body_regions(const WeldedMesh &mesh, const Skeleton &sk) {
    std::vector<uint8_t> region(mesh.vertices.size());
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        int b = (int)mesh.weights[mesh.vertices[i].first_weight].bone;
        while (b >= 0 && sk.joint_of_bone[b] < 0) b = sk.bone_parent[b];
        region[i] = (uint8_t)(b >= 0 ? sk.joint_of_bone[b] : 0);
    }
    return region;
}

// Counts vertices per mesh name, only those marked in `in` when it is given; the map orders names
// alphabetically, e.g. "Body 120, Hat 8".
std::string meshes_of(const std::vector<std::string> &mesh, const std::vector<bool> *in) {
    std::map<std::string, size_t> n;
    for (size_t i = 0; i < mesh.size(); ++i)
        if (!in || (*in)[i]) ++n[mesh[i]];
    std::string s;
    for (auto &x : n) s += (s.empty() ? "" : ", ") + x.first + " " + std::to_string(x.second);
    return s;
}

}  // namespace zimport
