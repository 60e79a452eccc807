#include "motion_import.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <array>
#include <cstdio>
#include <cmath>
#include <stdexcept>

#include "file_io.h"
#include "sample_character.h"
#include "stages.h"
#include "source_pose.h"

namespace zimport {
namespace {

struct MotionFail : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void motion_fail(const std::string &m) { throw MotionFail(m); }

// The source joint whose position ends each joint's segment (-1: none).
constexpr int kSegmentChild[18] = {-1, 6, 3, 4, 5, -1, 11, 8, 9, 10, -1, -1, 13, 14, -1, 16, 17, -1};

using M9 = std::array<double, 9>;

V3 cross(const V3 &a, const V3 &b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }
V3 scaled(const V3 &a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double norm(const V3 &a) { return std::sqrt(dot(a, a)); }
M9 mul(const M9 &a, const M9 &b) {
    M9 o;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) o[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
    return o;
}
M9 transpose(const M9 &a) { return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]}; }
V3 mat_vec(const M9 &m, const V3 &v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}
M9 from(const double *p) { return {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]}; }
constexpr M9 kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// The shortest turn taking unit u onto unit v (identity when they agree or
// are opposite: an opposite limb has no preferred axis).
M9 shortest_turn(const V3 &u, const V3 &v) {
    const V3 x = cross(u, v);
    const double c = dot(u, v);
    if (c < -0.999999) return kIdentity;
    const M9 K = {0, -x[2], x[1], x[2], 0, -x[0], -x[1], x[0], 0};
    const M9 KK = mul(K, K);
    M9 R;
    for (int k = 0; k < 9; ++k) R[k] = kIdentity[k] + K[k] + KK[k] / (1 + c);
    return R;
}
V3 unit(const V3 &v) {
    const double n = norm(v);
    return n > 1e-12 ? scaled(v, 1 / n) : V3{0, 0, 0};
}


// What the retargeting reads of an input, whatever its file: joint names,
// the rest pose, and per frame every joint's world rotation relative to its
// rest (row-major 3x3) and world position.
struct Track {
    std::vector<std::string> names;
    std::vector<int> map;               // source joint -> input joint, -1
    std::vector<std::string> how;       // per source joint: "name", "map file", ...
    std::vector<double> rest_pos;       // 3 per joint
    std::vector<double> floor_points;   // 3 per point: the lowest of them along up is the floor (BVH)
    double hips_height = 0;             // > 0: given (a model's hips above its rest mesh)
    bool root_from_rest = false;        // joint 0 = source rest + s C (p - p_rest); else s C p + floor
    bool keep_axes = false;             // C = identity: the input's axes are the source's (as the importer keeps them)
    // Each joint turns by its input joint's turn from rest, neither aligned
    // to the source's rest nor pointed at its child: what a model's imported
    // rig takes to play that model's own clip as the clip does.
    bool rest_relative = false;
    uint32_t frames = 0;
    double fps = 0;
    std::function<void(uint32_t, std::vector<double> &, std::vector<double> &)> pose;
};

// A clip by name, else by index.
int find_clip(const Scene &sc, const std::string &key) {
    if (key.empty()) return 0;
    for (size_t i = 0; i < sc.clips.size(); ++i)
        if (sc.clips[i].name == key) return (int)i;
    char *end = nullptr;
    const long i = std::strtol(key.c_str(), &end, 10);
    if (*end || i < 0 || (size_t)i >= sc.clips.size())
        motion_fail("no clip '" + excerpt(key, 60) + "'; the file has " + std::to_string(sc.clips.size()) + " (zrv motion --list names them)");
    return (int)i;
}

// The joint map by names, completed by the --map file.
void map_by_names(Track &tr, const std::string &map_json) {
    tr.map = match_joint_names(tr.names);
    tr.how.assign(18, "name");
    if (map_json.empty()) return;
    std::vector<JointMapEntry> entries;
    std::string error;
    if (!read_joint_map(map_json, tr.names, entries, error)) motion_fail(error);
    for (const JointMapEntry &e : entries) {
        for (int k = 0; k < 18; ++k)
            if (k != e.joint && tr.map[k] == e.index && e.index >= 0 && tr.how[k] != "map file") tr.map[k] = -1;
        tr.map[e.joint] = e.index, tr.how[e.joint] = "map file";
    }
}

// The input's body axes at rest: up is its coordinate axis nearest to its
// spine (a capture's spine leans a little at rest; its floor does not), left
// the thighs' (or upper arms') difference made square to it.
void body_axes(const Track &tr, V3 &left, V3 &up) {
    const std::vector<int> &map = tr.map;
    auto at = [&](int j) { return &tr.rest_pos[3 * (size_t)map[j]]; };
    left = up = V3{0, 0, 0};
    if (map[15] >= 0 && map[12] >= 0) left = sub(at(15), at(12));
    else if (map[8] >= 0 && map[3] >= 0) left = sub(at(8), at(3));
    for (int j : {6, 11, 1})
        if (map[j] >= 0 && norm(up) < 1e-9) up = sub(at(j), at(0));
    if (norm(left) < 1e-9 || norm(up) < 1e-9) {
        std::string mapped, all;
        for (int j = 0; j < 18; ++j)
            if (map[j] >= 0) mapped += (mapped.empty() ? "" : ", ") + std::to_string(j) + "=" + tr.names[map[j]];
        for (size_t i = 0; i < tr.names.size() && i < 300; ++i) all += (all.empty() ? "" : " ") + tr.names[i];
        motion_fail("cannot tell the input's left and up at rest: map both thighs (or both upper arms) and the neck, "
                    "head or chest with a --map file. Mapped: " + mapped + ". Joints: " + all);
    }
    int axis = 0;
    for (int k = 1; k < 3; ++k)
        if (std::fabs(up[k]) > std::fabs(up[axis])) axis = k;
    up = V3{0, 0, 0};
    up[axis] = std::copysign(1.0, at(map[6] >= 0 ? 6 : map[11] >= 0 ? 11 : 1)[axis] - at(0)[axis]);
    left = unit(sub(left, scaled(up, dot(left, up))));
    if (norm(left) < 0.5) motion_fail("the input's left-right axis at rest points along its up axis");
}

void retarget(const Track &tr, const MotionOptions &opt, MotionResult &res) {
        SourceSkeleton src;
        std::string error;
        if (!read_source_skeleton(opt.source_json, src, error)) motion_fail(error);
        const std::vector<int> &map = tr.map;
        const std::vector<std::string> &names = tr.names;
        for (int j = 0; j < 18; ++j) {
            res.joint_of_source[j] = map[j];
            res.report.push_back("joint " + std::to_string(j) + " " + zkit::kSourceJointNames[j] + " <- " +
                                 (map[j] >= 0 ? "'" + names[map[j]] + "' (by " + tr.how[j] + ")" : "nothing (turns with its parent)"));
        }
        if (map[0] < 0) {
            std::string all;
            for (size_t i = 0; i < names.size() && i < 300; ++i) all += (all.empty() ? "" : " ") + names[i];
            motion_fail("source joint 0 (pelvis) matched no joint; write a --map file. Joints: " + all);
        }

        // 2. Body axes at rest.
        std::vector<double> rot, pos = tr.rest_pos;
        auto at = [&](int j) { return &pos[3 * (size_t)map[j]]; };
        V3 left{1, 0, 0}, up{0, 1, 0};
        if (!tr.keep_axes) body_axes(tr, left, up);
        const V3 fwd = cross(left, up);
        const M9 C = {left[0], left[1], left[2], up[0], up[1], up[2], fwd[0], fwd[1], fwd[2]};
        std::copy(C.begin(), C.end(), res.basis);

        // Hip height: hips above the floor: given, or the lowest floor point.
        double lowest = dot(up, V3{at(0)[0], at(0)[1], at(0)[2]});
        for (size_t k = 0; k + 2 < tr.floor_points.size(); k += 3)
            lowest = std::min(lowest, dot(up, V3{tr.floor_points[k], tr.floor_points[k + 1], tr.floor_points[k + 2]}));
        const double hips_in = tr.hips_height > 0 ? tr.hips_height : dot(up, V3{at(0)[0], at(0)[1], at(0)[2]}) - lowest;
        const double hips_src = src.pos[0][1] - src.ground;
        if (!(hips_in > 1e-9)) motion_fail("the input's hips do not stand above its floor at rest");
        res.scale = hips_src / hips_in;
        // Joint 0 = s C p + offset: the capture's floor, the plane through its
        // origin, onto the source's; or the rest hips onto the source's.
        const V3 rest_hips = mat_vec(C, V3{at(0)[0], at(0)[1], at(0)[2]});
        for (int k = 0; k < 3; ++k)
            res.offset[k] = tr.root_from_rest ? src.pos[0][k] - res.scale * rest_hips[k] : (k == 1 ? src.ground : 0.0);

        // 3. Rest alignment per limb.
        std::vector<M9> align(18, kIdentity);
        V3 src_seg[18];
        for (int j = 0; j < 18; ++j) {
            const int c = kSegmentChild[j];
            src_seg[j] = {0, 0, 0};
            if (c < 0 || map[j] < 0 || map[c] < 0 || tr.rest_relative) continue;
            src_seg[j] = unit(V3{src.pos[c][0] - src.pos[j][0], src.pos[c][1] - src.pos[j][1], src.pos[c][2] - src.pos[j][2]});
            const V3 in_seg = unit(mat_vec(C, sub(at(c), at(j))));
            if (norm(src_seg[j]) < 0.5 || norm(in_seg) < 0.5) continue;
            align[j] = shortest_turn(src_seg[j], in_seg);
            const double deg = std::acos(std::clamp(dot(src_seg[j], in_seg), -1.0, 1.0)) * 180 / 3.14159265358979;
            if (deg > 1) res.report.push_back("rest alignment: joint " + std::to_string(j) + " " + zkit::kSourceJointNames[j] +
                                              " turned " + std::to_string((int)std::lround(deg)) + " degrees onto the input's rest");
        }

        // Hands, feet and the head end no segment: they take their parent's
        // alignment, so they keep the angle they had to it at rest.
        for (int j = 1; j < 18; ++j)
            if (kSegmentChild[j] < 0) align[j] = align[zkit::kSourceParent[j]];

        // Frames: the input's own rate, or resampled to the nearest input frame.
        const double in_fps = tr.fps;
        const double fps = opt.fps > 0 ? opt.fps : in_fps;
        if (!(fps > 0 && fps <= zkit::kMaxMotionFps)) motion_fail("frame rate " + std::to_string(fps) + " is not within (0, 1000]");
        const double seconds = (tr.frames - 1) / in_fps;
        const uint64_t out_frames = (uint64_t)std::floor(seconds * fps + 1e-9) + 1;
        if (out_frames > zkit::kMaxMotionFrames)
            motion_fail(std::to_string(out_frames) + " frames at " + std::to_string(fps) + " per second, more than the " +
                        std::to_string(zkit::kMaxMotionFrames) + " a motion file holds");
        res.motion.fps = (float)fps;
        res.motion.poses.resize((size_t)out_frames * 216);
        float rest_f[18][3];
        for (int j = 0; j < 18; ++j)
            for (int k = 0; k < 3; ++k) rest_f[j][k] = (float)src.pos[j][k];
        const M9 Ct = transpose(C);
        for (uint64_t f = 0; f < out_frames; ++f) {
            const uint32_t in = (uint32_t)std::min<uint64_t>(tr.frames - 1, (uint64_t)std::llround(f / fps * in_fps));
            res.input_frame.push_back(in);
            tr.pose(in, rot, pos);
            double world[18][9];
            for (int j = 0; j < 18; ++j) {
                M9 M;
                if (map[j] < 0) {
                    M = j == 0 ? kIdentity : from(world[zkit::kSourceParent[j]]);
                    // An unmapped joint turns with its parent: undo the parent's rest rotation.
                    if (j != 0) M = mul(M, transpose(from(src.rot[zkit::kSourceParent[j]])));
                } else {
                    M = mul(mul(mul(C, from(&rot[9 * (size_t)map[j]])), Ct), align[j]);
                    const int c = kSegmentChild[j];
                    if (c >= 0 && map[c] >= 0 && norm(src_seg[j]) > 0.5) {
                        const V3 now = unit(mat_vec(C, sub(&pos[3 * (size_t)map[c]], &pos[3 * (size_t)map[j]])));
                        if (norm(now) > 0.5) M = mul(shortest_turn(unit(mat_vec(M, src_seg[j])), now), M);
                    }
                }
                const M9 S = mul(M, from(src.rot[j]));
                std::copy(S.begin(), S.end(), world[j]);
            }
            const V3 p = mat_vec(C, V3{pos[3 * (size_t)map[0]], pos[3 * (size_t)map[0] + 1], pos[3 * (size_t)map[0] + 2]});
            const double root[3] = {res.scale * p[0] + res.offset[0], res.scale * p[1] + res.offset[1],
                                    res.scale * p[2] + res.offset[2]};
            zkit::pose_from_world_matrices(rest_f, world, root, &res.motion.poses[(size_t)f * 216]);
        }
        char line[200];
        std::snprintf(line, sizeof line, "axes: left (%.3f %.3f %.3f), up (%.3f %.3f %.3f); hips %.4g above the floor, source %.4g: scale %.6g",
                      left[0], left[1], left[2], up[0], up[1], up[2], hips_in, hips_src, res.scale);
        res.report.push_back(line);
        std::snprintf(line, sizeof line, "%u input frames at %.4g per second -> %llu frames at %.4g per second",
                      tr.frames, in_fps, (unsigned long long)out_frames, fps);
        res.report.push_back(line);
        const std::string fault = zkit::check_motion(res.motion);
        if (!fault.empty()) motion_fail(fault);
}

// Runs `f`, turning a failure into `error`.
bool guarded_motion(MotionResult &res, std::string &error, const std::function<void()> &f) {
    res = MotionResult();
    try {
        f();
    } catch (const MotionFail &e) {
        res = MotionResult();
        error = e.what();
        return false;
    } catch (const Fail &e) {
        res = MotionResult();
        error = e.what();
        return false;
    }
    return true;
}

}  // namespace

bool bvh_motion(const Bvh &bvh, const MotionOptions &opt, MotionResult &res, std::string &error) {
    return guarded_motion(res, error, [&] {
        Track tr;
        for (const BvhJoint &j : bvh.joints) tr.names.push_back(j.name);
        map_by_names(tr, opt.map_json);
        std::vector<double> rot;
        bvh.pose(-1, rot, tr.rest_pos);
        // The floor: the rest pose's lowest joint or end site (the rest
        // pose has no turns, so an end site is its offset away).
        tr.floor_points = tr.rest_pos;
        for (size_t j = 0; j < bvh.joints.size(); ++j)
            if (bvh.joints[j].has_end)
                for (int k = 0; k < 3; ++k) tr.floor_points.push_back(tr.rest_pos[3 * j + k] + bvh.joints[j].end[k]);
        tr.frames = bvh.frames;
        tr.fps = 1.0 / bvh.frame_time;
        tr.pose = [&bvh](uint32_t f, std::vector<double> &r, std::vector<double> &p) { bvh.pose(f, r, p); };
        retarget(tr, opt, res);
    });
}

bool model_motion(const Scene &scene, const std::string &clip_key, const MotionOptions &opt, MotionResult &res,
                  std::string &error) {
    return guarded_motion(res, error, [&] {
        if (!scene.clip_error.empty()) motion_fail(scene.clip_error);
        if (scene.clips.empty()) motion_fail("the file has no animation clip");
        const int clip = find_clip(scene, clip_key);
        const Clip &c = scene.clips[clip];
        // The importer's own joint map and floor, so that a motion made from
        // a model's clip drives that model's imported rig as the clip does.
        Options io;
        io.map_json = opt.map_json;
        io.facing = opt.facing, io.up = opt.up, io.skin = opt.skin;
        Result ir;
        Scene turned = scene;  // turned upright to face +z as the importer turns the model
        const Scene &sc = turned;
        const std::vector<MapEntry> map = parse_map(opt.map_json, sc);
        const RestSkeleton rest = rest_skeleton(turned, map, io, ir);
        const Skeleton &sk = rest.skeleton;
        res.report.push_back("orientation: " + axis_name(rest.orientation.front) + " of the file to +z (" + rest.orientation.front_how +
                             "), " + axis_name(rest.orientation.up) + " to +y (" + rest.orientation.up_how + "), as zrv import turns it");
        const RawMesh raw = gather_meshes(sc, sk, false, ir);
        double bottom = 0;
        const double unit = choose_scale(raw, sc, io, false, ir, bottom);
        SourceSkeleton src;
        std::string problem;
        if (!read_source_skeleton(opt.source_json, src, problem)) motion_fail(problem);
        const double src_hips = src.pos[0][1] - src.ground;
        Track tr;
        for (const Node &n : sc.nodes) tr.names.push_back(n.name);
        tr.map.assign(sk.joint_node, sk.joint_node + 18);
        tr.how.assign(18, "the importer's map");
        for (size_t i = 0; i < sc.nodes.size(); ++i)
            for (int k = 0; k < 3; ++k) tr.rest_pos.push_back(sc.world[i].m[k][3]);
        // The hips the rig's source scale stands for (it keeps that scale
        // within bounds, so hips at or below the floor still play).
        tr.hips_height = source_scale(unit * (sc.world[sk.joint_node[0]].m[1][3] - bottom), src_hips, ir) * src_hips / unit;
        tr.root_from_rest = true;
        tr.keep_axes = true;
        tr.rest_relative = true;
        const double fps = opt.fps > 0 ? opt.fps : 30.0;
        const double span = c.end - c.start;
        const uint64_t frames = (uint64_t)std::floor(span * fps + 1e-9) + 1;
        if (frames > zkit::kMaxMotionFrames) motion_fail("the clip is too long for a motion file at this frame rate");
        tr.frames = (uint32_t)frames;
        tr.fps = fps;
        std::vector<std::array<double, 9>> rest_rot(sc.nodes.size());
        for (size_t i = 0; i < sc.nodes.size(); ++i) {
            double r[3][3];
            nearest_rotation(sc.world[i], r);
            for (int a = 0; a < 9; ++a) rest_rot[i][a] = r[a / 3][a % 3];
        }
        tr.pose = [&sc, &c, &rest_rot, fps](uint32_t f, std::vector<double> &rot, std::vector<double> &pos) {
            std::vector<M4> local, world;
            clip_locals(sc, c, c.start + f / fps, local);
            world_from_locals(sc, local, world);
            rot.assign(9 * world.size(), 0);
            pos.assign(3 * world.size(), 0);
            for (size_t i = 0; i < world.size(); ++i) {
                double r[3][3];
                nearest_rotation(world[i], r);
                // Relative to rest: R R_rest^T.
                for (int a = 0; a < 3; ++a)
                    for (int b = 0; b < 3; ++b)
                        rot[9 * i + 3 * a + b] = r[a][0] * rest_rot[i][3 * b] + r[a][1] * rest_rot[i][3 * b + 1] + r[a][2] * rest_rot[i][3 * b + 2];
                for (int k = 0; k < 3; ++k) pos[3 * i + k] = world[i].m[k][3];
            }
        };
        res.report.push_back("clip " + std::to_string(clip) + " '" + excerpt(c.name, 60) + "': " +
                             std::to_string(c.end - c.start) + " s");
        retarget(tr, opt, res);
    });
}

bool read_model_scene(const std::string &path, Scene &scene, std::string &error) {
    std::vector<uint8_t> bytes;
    if (!zkit::read_file(path, kMaxModelBytes, bytes, error)) return false;
    const size_t slash = path.find_last_of("/\\");
    std::string base = slash == std::string::npos ? "." : path.substr(0, slash);
    if (base.empty()) base = "/";
    return read_scene(bytes, path, base, scene, error);
}

}  // namespace zimport
