// Rig stage: the source skeleton, the unit scale, and the rig's bones as
// rigid frames in rig units with their source joints.
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "gltf_messages.h"
#include "retarget.h"
#include "stages.h"

namespace zimport {
namespace {

using nlohmann::json;

// Where a node stands when its nearest bone ancestor (or itself) stands at
// its rig frame: nodes that are not bones (a head top, finger tips) ride
// along with their bone.
V3 carried(const Scene &sc, const Skeleton &sk, int node) {
    // Walk up to the nearest node that is a bone; a < 0 means no bone above, and the node keeps
    // its world position.
    int a = node;
    while (a >= 0 && sk.bone_of[a] < 0) a = sc.nodes[a].parent;
    const double o[3] = {0, 0, 0};
    if (a < 0) return point(sc.world[node], o);
    const Frame &f = sk.frame[sk.bone_of[a]];
    // A bone itself stands at its frame's origin.
    if (a == node) return {f.t[0], f.t[1], f.t[2]};
    M4 inv;
    // With a singular bone transform the offset is unknown, so the node is placed at the bone's
    // origin.
    if (!inverse_affine(sc.world[a], inv)) return {f.t[0], f.t[1], f.t[2]};
    // The node's position in the bone's own space, then carried by the bone's frame: p = R local +
    // t.
    const V3 local = point(mul(inv, sc.world[node]), o);
    V3 p;
    for (int i = 0; i < 3; ++i) p[i] = f.r[i][0] * local[0] + f.r[i][1] * local[1] + f.r[i][2] * local[2] + f.t[i];
    return p;
}

}  // namespace

Source parse_source(const std::string &text) {
    Source s{};
    json j;
    try {
        j = json::parse(text);
    } catch (const std::exception &e) {
        // fail throws, so parsing stops at the first problem with a one-line message.
        fail("source skeleton: not JSON: " + json_message(e.what()));
    }
    if (!j.is_object() || !j.contains("joints") || !j["joints"].is_array() || j["joints"].size() != 18)
        fail("source skeleton: needs \"joints\", an array of 18 objects");
    for (int k = 0; k < 18; ++k) {
        const json &e = j["joints"][k];
        if (!e.is_object() || !e.contains("position") || !e["position"].is_array() || e["position"].size() != 3)
            fail("source skeleton: joint " + std::to_string(k) + " needs \"position\": [x, y, z]");
        for (int c = 0; c < 3; ++c) {
            if (!e["position"][c].is_number()) fail("source skeleton: joint " + std::to_string(k) + ": position is not numbers");
            s.pos[k][c] = e["position"][c].get<double>();
            // Each coordinate must be finite and at most 1e6 in magnitude.
            if (!std::isfinite(s.pos[k][c]) || std::fabs(s.pos[k][c]) > 1e6)
                fail("source skeleton: joint " + std::to_string(k) + ": position out of range");
        }
        // Without "rotation" the joint's rest rotation is the identity.
        double q[4] = {0, 0, 0, 1};
        if (e.contains("rotation")) {
            if (!e["rotation"].is_array() || e["rotation"].size() != 4)
                fail("source skeleton: joint " + std::to_string(k) + ": \"rotation\" is a quaternion [x, y, z, w]");
            for (int c = 0; c < 4; ++c) {
                if (!e["rotation"][c].is_number()) fail("source skeleton: joint " + std::to_string(k) + ": rotation is not numbers");
                q[c] = e["rotation"][c].get<double>();
            }
        }
        const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        // Lengths outside (0.5, 2) are rejected; the negated test also rejects NaN.
        if (!(len > 0.5 && len < 2)) fail("source skeleton: joint " + std::to_string(k) + ": rotation is not a unit quaternion");
        const double t[3] = {0, 0, 0}, one[3] = {1, 1, 1};
        // Only the 3x3 rotation of this matrix is kept, built with zero translation and unit
        // scale.
        const M4 m = from_trs(t, q, one);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) s.rot[k][r][c] = m.m[r][c];
    }
    // Default ground: the lowest joint height. Starting from joint 14 changes nothing, since the
    // minimum runs over all 18.
    s.ground = s.pos[14][1];
    for (int k = 0; k < 18; ++k) s.ground = std::min(s.ground, s.pos[k][1]);
    if (j.contains("ground")) {
        if (!j["ground"].is_number()) fail("source skeleton: \"ground\" is a number");
        s.ground = j["ground"].get<double>();
    }
    // The hip height above ground later divides in source_scale, so it must be positive; the
    // negated form also rejects NaN.
    if (!(s.pos[0][1] - s.ground > 1e-6)) fail("source skeleton: joint 0 must lie above the ground");
    return s;
}

double choose_scale(const RawMesh &raw, const Scene &sc, const Options &opt, bool humanoid, Result &res, double &bottom) {
    // Height is the y extent of the rest mesh; with no vertices, lo > hi and the first check
    // fails.
    double lo = INFINITY, hi = -INFINITY;
    for (const RawVertex &v : raw.vertices) lo = std::min(lo, v.p[1]), hi = std::max(hi, v.p[1]);
    const double model_height = hi - lo;
    if (!(model_height > 0)) fail("the rest mesh has no height");
    if (!(model_height < 1e12) || model_height < 1e-9)
        fail("the rest mesh is " + std::to_string(model_height) + " units tall, out of any usable range");
    auto metres = [](double m) {
        char b[40];
        std::snprintf(b, sizeof b, "%.4g m", m);
        return std::string(b);
    };
    double scale = 1;
    std::string how;
    // Precedence: a given unit scale, then --height, then the file's declared unit when it yields
    // 0.3-3 m, else a power of ten.
    if (opt.unit_scale > 0) {
        scale = opt.unit_scale, how = "given";
    } else if (opt.height > 0) {
        scale = opt.height / model_height, how = "--height " + metres(opt.height);
    } else if (sc.unit_metres > 0 && model_height * sc.unit_metres >= 0.3 && model_height * sc.unit_metres <= 3.0) {
        scale = sc.unit_metres, how = "the file's unit: " + sc.unit_source;
    } else {
        // E.g. 175 units: divided by 10 twice gives 1.75; 0.017 units: multiplied by 10 twice
        // gives 1.7.
        for (int k = 0; k < 40 && model_height * scale > 3.0; ++k) scale /= 10;
        for (int k = 0; k < 40 && model_height * scale < 0.3; ++k) scale *= 10;
        how = "automatic, a power of ten for a 0.3-3 m character";
        if (sc.unit_metres > 0) how += "; the file's unit (" + sc.unit_source + ") would make it " + metres(model_height * sc.unit_metres);
    }
    note(res, "unit scale " + std::to_string(scale) + " (" + how + "): model height " + std::to_string(model_height) + " -> " +
                  std::to_string(model_height * scale));
    res.height = model_height * scale;
    // No warning when --height set the size.
    if (humanoid && opt.height <= 0 && (res.height < 1.2 || res.height > 2.2))
        warn(res, "a humanoid " + metres(res.height) + " tall (unit scale " + std::to_string(scale) + ", " + how +
                      "), outside 1.2-2.2 m; --height METRES makes it as tall as you say");
    // bottom stays in model units; build_bones multiplies it by scale.
    bottom = lo;
    return scale;
}

double stand_on_floor(double floor, double model_height, double &bottom, RawMesh &raw, Skeleton &sk, Result &res) {
    // lift moves the mesh bottom onto floor; e.g. bottom -0.9 and floor 0 give lift 0.9.
    const double lift = floor - bottom;
    if (std::fabs(lift) <= 1e-6 * model_height) return 0;  // rounding, not a misplaced origin
    for (RawVertex &v : raw.vertices) v.p[1] += lift;
    // Skeleton frames move with the vertices, so the bones stay inside the mesh.
    for (Frame &f : sk.frame) f.t[1] += lift;
    bottom = floor;
    note(res, std::string("stood on the floor: ") + (lift >= 0 ? "raised" : "lowered") + " by " + std::to_string(std::fabs(lift)) +
                  " model units");
    return lift;
}

double source_scale(double rig_hips, double src_hips, Result &res) {
    // Rig hip height over source hip height; the negated test turns NaN and negative ratios into
    // 0.05.
    double ss = rig_hips / src_hips;
    if (!(ss >= 0.05)) warn(res, "source scale " + std::to_string(ss) + " raised to 0.05"), ss = 0.05;
    if (ss > 8) warn(res, "source scale " + std::to_string(ss) + " lowered to 8"), ss = 8;
    return ss;
}

zkit::HostRest rig_host_rest(const Scene &sc, const Skeleton &sk) {
    zkit::HostRest h;
    for (size_t b = 0; b < sk.bone_node.size(); ++b) {
        // Bones without a source joint add nothing; a joint with no bone keeps has false.
        const int j = sk.joint_of_bone[b];
        if (j < 0) continue;
        h.has[j] = true;
        for (int k = 0; k < 3; ++k) h.pos[j][k] = sk.frame[b].t[k];
    }
    for (int j = 0; j < 18; ++j) {
        // An end is set only for a joint with a bone and end nodes; each end node adds its carried
        // position divided by the count, giving their mean.
        if (!h.has[j] || sk.end_nodes[j].empty()) continue;
        for (int node : sk.end_nodes[j]) {
            const V3 p = carried(sc, sk, node);
            for (int k = 0; k < 3; ++k) h.end[j][k] += p[k] / (double)sk.end_nodes[j].size();
        }
        h.has_end[j] = true;
    }
    return h;
}

void source_rest_floats(const Source &src, float rest[18][3]) {
    for (int j = 0; j < 18; ++j)
        for (int k = 0; k < 3; ++k) rest[j][k] = (float)src.pos[j][k];
}

RigBones build_bones(const Scene &sc, const Skeleton &sk, const Source &src, double scale, double bottom, Result &res) {
    RigBones out;
    // Rig-unit frames: translations scaled, rotations unchanged.
    std::vector<Frame> f(sk.frame);
    for (Frame &x : f)
        for (double &t : x.t) t *= scale;
    // Each driven limb's rest turned onto the source's rest direction (the
    // transpose of the motion side's turn, from the same directions).
    float rest[18][3];
    source_rest_floats(src, rest);
    double align[18][9];
    // align holds a row-major 3x3 A per source joint, from the unscaled frames.
    zkit::rest_alignment(rest, rig_host_rest(sc, sk), align);
    for (size_t b = 0; b < sk.bone_node.size(); ++b) {
        zkit::Bone bone;
        bone.parent = sk.bone_parent[b];
        bone.source_joint = sk.joint_of_bone[b];
        Frame w = f[b];
        if (bone.source_joint >= 0) {
            // rest_world = Q^T A^T R: the source at rest (rotations Q) leaves
            // the bone turned by A^T, its limb along the source's limb.
            const double *A = align[bone.source_joint];
            Frame rb = f[b];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    rb.r[r][c] = A[r] * f[b].r[0][c] + A[3 + r] * f[b].r[1][c] + A[6 + r] * f[b].r[2][c];
            double turned = 0;
            // The trace of a rotation is 3 only for the identity, so anything less marks that some
            // limb was turned.
            for (int r = 0; r < 3; ++r) turned += A[4 * r];
            if (turned < 3 - 1e-9) out.aligned = true;
            const double(*q)[3] = src.rot[bone.source_joint];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) w.r[r][c] = q[0][r] * rb.r[0][c] + q[1][r] * rb.r[1][c] + q[2][r] * rb.r[2][c];
        }
        bone.rest_world = to_mat34(w);
        // rest_local and inverse_bind use the unturned frames, so only rest_world carries the
        // alignment.
        bone.rest_local = to_mat34(bone.parent >= 0 ? compose(inverse(f[bone.parent]), f[b]) : f[b]);
        bone.inverse_bind = to_mat34(inverse(f[b]));
        out.bones.push_back(bone);
    }
    // The rig root is the bone at source joint 0's node.
    const int root = sk.bone_of[sk.joint_node[0]];
    out.root = (uint32_t)root;
    // bottom is in model units, so it is scaled like the frames; src_hips is positive by
    // parse_source.
    const double rig_hips = f[root].t[1] - bottom * scale, src_hips = src.pos[0][1] - src.ground;
    const double ss = source_scale(rig_hips, src_hips, res);
    out.source_scale = (float)ss;
    note(res, "source scale " + std::to_string(ss) + " (hips " + std::to_string(rig_hips) + " above the floor, source " +
                  std::to_string(src_hips) + ")");
    return out;
}

}  // namespace zimport
