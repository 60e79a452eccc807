// Rig stage: the source skeleton, the unit scale, and the rig's bones as
// rigid frames in rig units with their source joints.
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "gltf_messages.h"
#include "stages.h"

namespace zimport {
namespace {

using nlohmann::json;

// --align-rest: for each driven bone whose source joint has a child joint
// that also drives a bone, the rotation that turns the character's limb
// (this bone to that one, at rest) onto the source's limb (joint to child
// joint, at rest); the identity elsewhere.
std::vector<std::array<double, 9>> alignments(const Skeleton &sk, const std::vector<Frame> &f, const Source &src,
                                              bool &aligned, Result &res) {
    static const int child[18] = {-1, 6, 3, 4, 5, -1, 11, 8, 9, 10, -1, -1, 13, 14, -1, 16, 17, -1};
    std::vector<std::array<double, 9>> A(sk.bone_node.size(), {1, 0, 0, 0, 1, 0, 0, 0, 1});
    std::vector<int> bone_of_joint(18, -1);
    for (size_t b = 0; b < sk.bone_node.size(); ++b)
        if (sk.joint_of_bone[b] >= 0) bone_of_joint[sk.joint_of_bone[b]] = (int)b;
    int turned = 0;
    for (size_t b = 0; b < sk.bone_node.size(); ++b) {
        const int j = sk.joint_of_bone[b];
        if (j < 0 || child[j] < 0 || bone_of_joint[child[j]] < 0) continue;
        const Frame &c = f[bone_of_joint[child[j]]];
        double u[3], v[3];
        for (int k = 0; k < 3; ++k) u[k] = c.t[k] - f[b].t[k], v[k] = src.pos[child[j]][k] - src.pos[j][k];
        const double lu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]), lv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        if (!(lu > 1e-9 && lv > 1e-9)) continue;
        for (int k = 0; k < 3; ++k) u[k] /= lu, v[k] /= lv;
        // Shortest-arc rotation from u to v (Rodrigues).
        const double x[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const double cs = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
        if (cs < -0.999999) {
            warn(res, "--align-rest: bone " + std::to_string(b) + " points opposite its source limb; left as it is");
            continue;
        }
        const double K[9] = {0, -x[2], x[1], x[2], 0, -x[0], -x[1], x[0], 0};
        std::array<double, 9> R;
        for (int r = 0; r < 3; ++r)
            for (int q = 0; q < 3; ++q) {
                double kk = 0;
                for (int m = 0; m < 3; ++m) kk += K[3 * r + m] * K[3 * m + q];
                R[3 * r + q] = (r == q) + K[3 * r + q] + kk / (1 + cs);
            }
        A[b] = R;
        const double deg = std::acos(std::max(-1.0, std::min(1.0, cs))) * 180 / 3.14159265358979;
        if (deg > 0.5) ++turned;
        note(res, "--align-rest: bone " + std::to_string(b) + " (joint " + std::to_string(j) + ") turned by " +
                      std::to_string(deg) + " degrees onto the source's limb");
    }
    aligned = turned > 0;
    return A;
}

}  // namespace

Source parse_source(const std::string &text) {
    Source s{};
    json j;
    try {
        j = json::parse(text);
    } catch (const std::exception &e) {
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
            if (!std::isfinite(s.pos[k][c]) || std::fabs(s.pos[k][c]) > 1e6)
                fail("source skeleton: joint " + std::to_string(k) + ": position out of range");
        }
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
        if (!(len > 0.5 && len < 2)) fail("source skeleton: joint " + std::to_string(k) + ": rotation is not a unit quaternion");
        const double t[3] = {0, 0, 0}, one[3] = {1, 1, 1};
        const M4 m = from_trs(t, q, one);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) s.rot[k][r][c] = m.m[r][c];
    }
    s.ground = s.pos[14][1];
    for (int k = 0; k < 18; ++k) s.ground = std::min(s.ground, s.pos[k][1]);
    if (j.contains("ground")) {
        if (!j["ground"].is_number()) fail("source skeleton: \"ground\" is a number");
        s.ground = j["ground"].get<double>();
    }
    if (!(s.pos[0][1] - s.ground > 1e-6)) fail("source skeleton: joint 0 must lie above the ground");
    return s;
}

double choose_scale(const RawMesh &raw, const Scene &sc, const Options &opt, bool humanoid, Result &res, double &bottom) {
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
    if (opt.unit_scale > 0) {
        scale = opt.unit_scale, how = "given";
    } else if (opt.height > 0) {
        scale = opt.height / model_height, how = "--height " + metres(opt.height);
    } else if (sc.unit_metres > 0 && model_height * sc.unit_metres >= 0.3 && model_height * sc.unit_metres <= 3.0) {
        scale = sc.unit_metres, how = "the file's unit: " + sc.unit_source;
    } else {
        for (int k = 0; k < 40 && model_height * scale > 3.0; ++k) scale /= 10;
        for (int k = 0; k < 40 && model_height * scale < 0.3; ++k) scale *= 10;
        how = "automatic, a power of ten for a 0.3-3 m character";
        if (sc.unit_metres > 0) how += "; the file's unit (" + sc.unit_source + ") would make it " + metres(model_height * sc.unit_metres);
    }
    note(res, "unit scale " + std::to_string(scale) + " (" + how + "): model height " + std::to_string(model_height) + " -> " +
                  std::to_string(model_height * scale));
    res.height = model_height * scale;
    if (humanoid && opt.height <= 0 && (res.height < 1.2 || res.height > 2.2))
        warn(res, "a humanoid " + metres(res.height) + " tall (unit scale " + std::to_string(scale) + ", " + how +
                      "), outside 1.2-2.2 m; --height METRES makes it as tall as you say");
    bottom = lo;
    return scale;
}

double stand_on_floor(double floor, double model_height, double &bottom, RawMesh &raw, Skeleton &sk, Result &res) {
    const double lift = floor - bottom;
    if (std::fabs(lift) <= 1e-6 * model_height) return 0;  // rounding, not a misplaced origin
    for (RawVertex &v : raw.vertices) v.p[1] += lift;
    for (Frame &f : sk.frame) f.t[1] += lift;
    bottom = floor;
    note(res, std::string("stood on the floor: ") + (lift >= 0 ? "raised" : "lowered") + " by " + std::to_string(std::fabs(lift)) +
                  " model units");
    return lift;
}

double source_scale(double rig_hips, double src_hips, Result &res) {
    double ss = rig_hips / src_hips;
    if (!(ss >= 0.05)) warn(res, "source scale " + std::to_string(ss) + " raised to 0.05"), ss = 0.05;
    if (ss > 8) warn(res, "source scale " + std::to_string(ss) + " lowered to 8"), ss = 8;
    return ss;
}

RigBones build_bones(const Skeleton &sk, const Source &src, double scale, double bottom, bool align_rest, Result &res) {
    RigBones out;
    std::vector<Frame> f(sk.frame);
    for (Frame &x : f)
        for (double &t : x.t) t *= scale;
    const std::vector<std::array<double, 9>> align =
        align_rest ? alignments(sk, f, src, out.aligned, res) : std::vector<std::array<double, 9>>();
    for (size_t b = 0; b < sk.bone_node.size(); ++b) {
        zkit::Bone bone;
        bone.parent = sk.bone_parent[b];
        bone.source_joint = sk.joint_of_bone[b];
        Frame w = f[b];
        if (bone.source_joint >= 0) {
            // The source joint's rest rotation is undone, so a source at
            // rest leaves the bone at its rest (or, aligned, turned by A
            // onto the source's limb direction).
            Frame rb = f[b];
            if (!align.empty()) {
                const std::array<double, 9> &A = align[b];
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c)
                        rb.r[r][c] = A[3 * r] * f[b].r[0][c] + A[3 * r + 1] * f[b].r[1][c] + A[3 * r + 2] * f[b].r[2][c];
            }
            const double(*q)[3] = src.rot[bone.source_joint];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) w.r[r][c] = q[0][r] * rb.r[0][c] + q[1][r] * rb.r[1][c] + q[2][r] * rb.r[2][c];
        }
        bone.rest_world = to_mat34(w);
        bone.rest_local = to_mat34(bone.parent >= 0 ? compose(inverse(f[bone.parent]), f[b]) : f[b]);
        bone.inverse_bind = to_mat34(inverse(f[b]));
        out.bones.push_back(bone);
    }
    const int root = sk.bone_of[sk.joint_node[0]];
    out.root = (uint32_t)root;
    const double rig_hips = f[root].t[1] - bottom * scale, src_hips = src.pos[0][1] - src.ground;
    const double ss = source_scale(rig_hips, src_hips, res);
    out.source_scale = (float)ss;
    note(res, "source scale " + std::to_string(ss) + " (hips " + std::to_string(rig_hips) + " above the floor, source " +
                  std::to_string(src_hips) + ")");
    return out;
}

}  // namespace zimport
