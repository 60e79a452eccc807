#include "motion_import.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <array>
#include <cctype>
#include <set>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "body_map.h"
#include "file_io.h"
#include "iqm_read.h"
#include "retarget.h"
#include "sample_character.h"
#include "stages.h"
#include "source_pose.h"

namespace zimport {
namespace {

struct MotionFail : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void motion_fail(const std::string &m) { throw MotionFail(m); }

using M9 = std::array<double, 9>;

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
V3 unit(const V3 &v) {
    const double n = norm(v);
    return n > 1e-12 ? scaled(v, 1 / n) : V3{0, 0, 0};
}


// What the retargeting reads of an input, whatever its file: the joint tree
// at rest, the map onto the source joints, and per frame every tree joint's
// world rotation relative to its rest (row-major 3x3) and world position.
struct Track {
    std::vector<TreeJoint> tree;
    BodyMap map;
    // Per source joint, the point that stands for it at rest (a joint's own
    // origin, or an importer's anchor at the tip of a limb); it rides along
    // with its mapped joint.
    double point[18][3] = {};
    std::vector<double> floor_points;   // 3 per point: the lowest of them along up is the floor (BVH)
    double hips_height = 0;             // > 0: given (a model's hips above its rest mesh)
    bool root_from_rest = false;        // joint 0 = source rest + s C (p - p_rest); else s C p + floor
    bool keep_axes = false;             // C = identity: the input's axes are the source's (as the importer keeps them)
    bool host_given = false;            // the rest as the recipe sees it, in source axes (a model: its rig's)
    zkit::HostRest host;
    uint32_t frames = 0;
    double fps = 0;
    std::function<void(uint32_t, std::vector<double> &, std::vector<double> &)> pose;
};

// A clip by name (exactly, else ignoring case), else by index; "all" plays
// every clip at once.
int find_clip(const Scene &sc, const std::string &key) {
    if (key.empty()) return 0;
    for (size_t i = 0; i < sc.clips.size(); ++i)
        if (sc.clips[i].name == key) return (int)i;
    auto lower = [](std::string t) {
        for (char &c : t) c = (char)std::tolower((unsigned char)c);
        return t;
    };
    for (size_t i = 0; i < sc.clips.size(); ++i)
        if (lower(sc.clips[i].name) == lower(key)) return (int)i;
    char *end = nullptr;
    const long i = std::strtol(key.c_str(), &end, 10);
    if (key.empty() || *end || i < 0 || (size_t)i >= sc.clips.size()) {
        std::string names;
        for (size_t c = 0; c < sc.clips.size() && c < 20; ++c) names += (c ? ", " : "") + std::to_string(c) + " '" + excerpt(sc.clips[c].name, 40) + "'";
        motion_fail("no clip '" + excerpt(key, 60) + "'; the file has " + std::to_string(sc.clips.size()) + ": " + names +
                    (sc.clips.size() > 20 ? ", ..." : "") + " (or all)");
    }
    return (int)i;
}

// The nodes a clip moves.
std::set<int> moved_nodes(const Clip &c) {
    std::set<int> n;
    for (const ClipChannel &ch : c.channels) n.insert(ch.node);
    return n;
}

// Every clip of the file played at once (files that keep each node's track
// as an animation of its own).
Clip all_clips(const Scene &sc) {
    Clip all;
    all.name = "all";
    all.start = sc.clips[0].start, all.end = sc.clips[0].end;
    for (const Clip &c : sc.clips) {
        all.channels.insert(all.channels.end(), c.channels.begin(), c.channels.end());
        all.start = std::min(all.start, c.start), all.end = std::max(all.end, c.end);
    }
    if (all.channels.size() > kMaxClipChannels) motion_fail("the clips together have more channels than a clip may hold");
    return all;
}

// Frames at `fps` from 0 to `seconds`, both ends included. Key times kept
// as single floats (glTF, IQM) put the last key up to a few millionths of a
// frame short of a whole frame count (0.7 s as a float is 20.9999994 frames
// at 30 per second): within a thousandth of a frame, the last key is a frame.
uint64_t frames_spanning(double seconds, double fps) {
    return (uint64_t)std::floor(seconds * fps + 1e-3) + 1;
}

// The joint map by names and structure, completed by the --map file.
void map_track(Track &tr, const std::string &map_json) {
    tr.map = map_by_structure(tr.tree);
    if (map_json.empty()) return;
    std::vector<std::string> names;
    for (const TreeJoint &t : tr.tree) names.push_back(t.end_site ? std::string() : t.name);
    std::vector<JointMapEntry> entries;
    std::string error;
    if (!read_joint_map(map_json, names, entries, error)) motion_fail(error);
    std::vector<int> given;
    for (const JointMapEntry &e : entries) {
        for (int k = 0; k < 18; ++k)
            if (k != e.joint && tr.map.joint[k] == e.index && e.index >= 0 && tr.map.how[k] != "map file") tr.map.joint[k] = -1;
        tr.map.joint[e.joint] = e.index, tr.map.how[e.joint] = "map file";
        given.push_back(e.joint);
    }
    finish_map(tr.tree, tr.map, false);
    std::string swapped;
    for (const std::string &s : swapped_sides(tr.tree, tr.map, given)) swapped += (swapped.empty() ? "" : "; ") + s;
    if (!swapped.empty()) motion_fail("map file: " + swapped + "; swap the left and right entries");
}

std::string joint_list(const Track &tr) {
    std::string all;
    size_t shown = 0;
    for (const TreeJoint &t : tr.tree)
        if (!t.end_site && shown++ < 300) all += (all.empty() ? "" : " ") + t.name;
    return all;
}

// The input's body axes at rest: up is its coordinate axis nearest to its
// spine (a capture's spine leans a little at rest; its floor does not), left
// the thighs' (or upper arms') difference made square to it.
void body_axes(const Track &tr, V3 &left, V3 &up) {
    const int *map = tr.map.joint;
    auto at = [&](int j) { return tr.point[j]; };
    left = up = V3{0, 0, 0};
    if (map[15] >= 0 && map[12] >= 0) left = sub(at(15), at(12));
    else if (map[8] >= 0 && map[3] >= 0) left = sub(at(8), at(3));
    for (int j : {6, 11, 1})
        if (map[j] >= 0 && norm(up) < 1e-9) up = sub(at(j), at(0));
    if (norm(left) < 1e-9 || norm(up) < 1e-9) {
        std::string mapped;
        for (int j = 0; j < 18; ++j)
            if (map[j] >= 0) mapped += (mapped.empty() ? "" : ", ") + std::to_string(j) + "=" + tr.tree[(size_t)map[j]].name;
        motion_fail("cannot tell the input's left and up at rest: map both thighs (or both upper arms) and the neck, "
                    "head or chest with a --map file. Mapped: " + mapped + ". Joints: " + joint_list(tr));
    }
    int axis = 0;
    for (int k = 1; k < 3; ++k)
        if (std::fabs(up[k]) > std::fabs(up[axis])) axis = k;
    up = V3{0, 0, 0};
    up[axis] = std::copysign(1.0, at(map[6] >= 0 ? 6 : map[11] >= 0 ? 11 : 1)[axis] - at(0)[axis]);
    left = unit(sub(left, scaled(up, dot(left, up))));
    if (norm(left) < 0.5) motion_fail("the input's left-right axis at rest points along its up axis");
}

// The shortest turn taking unit `a` onto unit `b`; a half turn about `half`
// (a unit axis square to `a`) when they are opposite.
M9 turn_between(const V3 &a, const V3 &b, const V3 &half) {
    const double c = dot(a, b);
    if (c < -1 + 1e-12)
        return {2 * half[0] * half[0] - 1, 2 * half[0] * half[1],     2 * half[0] * half[2],
                2 * half[1] * half[0],     2 * half[1] * half[1] - 1, 2 * half[1] * half[2],
                2 * half[2] * half[0],     2 * half[2] * half[1],     2 * half[2] * half[2] - 1};
    const V3 v = cross(a, b);
    const M9 K = {0, -v[2], v[1], v[2], 0, -v[0], -v[1], v[0], 0};
    const M9 K2 = mul(K, K);
    M9 r;
    for (int k = 0; k < 9; ++k) r[k] = (k % 4 == 0 ? 1.0 : 0.0) + K[k] + K2[k] / (1 + c);
    return r;
}

int degrees_between(const V3 &a, const V3 &b) {
    return (int)std::lround(std::acos(std::clamp(dot(unit(a), unit(b)), -1.0, 1.0)) * 180 / 3.14159265358979);
}

std::string vector_text(const V3 &v) {
    char t[64];
    std::snprintf(t, sizeof t, "(%.2f %.2f %.2f)", v[0], v[1], v[2]);
    return t;
}

// "+x" .. "-z" as a unit vector; "auto" (or anything else) as zero.
V3 axis_vector(const std::string &name) {
    V3 v{0, 0, 0};
    if (name.size() == 2 && (name[0] == '+' || name[0] == '-') && name[1] >= 'x' && name[1] <= 'z')
        v[(size_t)(name[1] - 'x')] = name[0] == '+' ? 1 : -1;
    return v;
}

// A capture's attitude: the turn T of every frame that stands its actor
// along the hierarchy's up and faces it along the hierarchy's forward.
// --up names the file axis the actor stands along, else an actor whose
// median pelvis -> head direction over the first second lies more than 45
// degrees from the hierarchy's up (a root that lays the whole take on its
// side) is turned the shortest way onto the rest's pelvis -> head; --facing
// names the file axis the actor faces, turned about up onto the forward.
// False (no turn) when the actor stands as its hierarchy does and no option
// asks for one, so such captures play exactly as they are.
bool capture_attitude(const Bvh &bvh, const Track &tr, const MotionOptions &opt, M9 &T, std::vector<std::string> &report) {
    const int *map = tr.map.joint;
    int top = -1;
    for (int j : {11, 6, 1})
        if (top < 0 && map[j] >= 0) top = j;
    if (map[0] < 0 || top < 0) return false;  // the retargeting says what is missing
    V3 left, up;
    body_axes(tr, left, up);
    const V3 fwd = cross(left, up);
    // A mapped point in frame f: a joint's origin, or an end site carried by its joint.
    std::vector<double> rot, pos;
    auto point = [&](int j) {
        const size_t n = (size_t)map[j];
        if (n < bvh.joints.size()) return V3{pos[3 * n], pos[3 * n + 1], pos[3 * n + 2]};
        const size_t p = (size_t)tr.tree[n].parent;
        const V3 off = mat_vec(from(&rot[9 * p]), sub(V3{tr.tree[n].pos[0], tr.tree[n].pos[1], tr.tree[n].pos[2]},
                                                      V3{tr.tree[p].pos[0], tr.tree[p].pos[1], tr.tree[p].pos[2]}));
        return V3{pos[3 * p] + off[0], pos[3 * p + 1] + off[1], pos[3 * p + 2] + off[2]};
    };
    const V3 rest_dir = unit(sub(V3{tr.point[top][0], tr.point[top][1], tr.point[top][2]},
                                 V3{tr.point[0][0], tr.point[0][1], tr.point[0][2]}));
    T = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    bool turned = false;
    const V3 given_up = axis_vector(opt.up), given_front = axis_vector(opt.facing);
    if (norm(given_up) > 0) {
        T = turn_between(given_up, up, left);
        turned = true;
        report.push_back("attitude: --up " + opt.up + ": the file's " + opt.up + " turned onto the hierarchy's up " + axis_name(up) +
                         " (" + std::to_string(degrees_between(given_up, up)) + " degrees)");
    } else {
        const uint32_t first = std::min<uint32_t>(bvh.frames, std::max<uint32_t>(1, (uint32_t)std::lround(1 / bvh.frame_time)));
        std::vector<double> along[3];
        for (uint32_t f = 0; f < first; ++f) {
            bvh.pose(f, rot, pos);
            const V3 d = unit(sub(point(top), point(0)));
            for (int k = 0; k < 3; ++k) along[k].push_back(d[k]);
        }
        V3 median;
        for (int k = 0; k < 3; ++k) {
            std::nth_element(along[k].begin(), along[k].begin() + first / 2, along[k].end());
            median[k] = along[k][first / 2];
        }
        median = unit(median);
        const int off = degrees_between(median, up);
        if (norm(median) > 0 && dot(median, up) < std::cos(45 * 3.14159265358979 / 180)) {
            T = turn_between(median, rest_dir, left);
            turned = true;
            report.push_back("attitude: the actor stands along " + vector_text(median) + " over its first " + std::to_string(first) +
                             " frames, " + std::to_string(off) + " degrees from the hierarchy's up " + axis_name(up) +
                             ": stood up (--up names the axis it stands along)");
        } else {
            report.push_back("attitude: the actor stands along " + vector_text(median) + " over its first " + std::to_string(first) +
                             " frames, " + std::to_string(off) + " degrees from the hierarchy's up " + axis_name(up) + ": kept");
        }
    }
    if (norm(given_front) > 0) {
        const V3 f = mat_vec(T, given_front);
        const V3 flat = sub(f, scaled(up, dot(f, up)));
        if (norm(flat) < 0.5) motion_fail("--facing " + opt.facing + " lies along the up axis; give a facing square to the up");
        T = mul(turn_between(unit(flat), fwd, up), T);
        turned = true;
        report.push_back("attitude: --facing " + opt.facing + ": turned " + std::to_string(degrees_between(flat, fwd)) +
                         " degrees about up onto the hierarchy's forward " + vector_text(fwd));
    }
    return turned;
}

void retarget(Track &tr, const MotionOptions &opt, MotionResult &res) {
    SourceSkeleton src;
    std::string error;
    if (!read_source_skeleton(opt.source_json, src, error)) motion_fail(error);
    const int *map = tr.map.joint;
    for (int j = 0; j < 18; ++j) {
        res.joint_of_source[j] = map[j];
        res.report.push_back("joint " + std::to_string(j) + " " + zkit::kSourceJointNames[j] + " <- " +
                             (map[j] >= 0 ? "'" + tr.tree[(size_t)map[j]].name + "' (by " + tr.map.how[j] + ")"
                                          : "nothing (turns with its parent)"));
    }
    for (const std::string &w : tr.map.warnings) res.report.push_back("joint map: " + w);
    const std::string frozen = frozen_limbs(tr.tree, tr.map);
    if (!frozen.empty()) motion_fail(frozen);
    if (map[0] < 0) {
        static const int kPelvis[1] = {0};
        motion_fail("source joint 0 (pelvis) matched no joint (" + nearest_candidates(tr.tree, tr.map, kPelvis, 1) +
                    "); write a --map file. Joints: " + joint_list(tr));
    }

    // 2. Body axes at rest.
    V3 left{1, 0, 0}, up{0, 1, 0};
    if (!tr.keep_axes) body_axes(tr, left, up);
    const V3 fwd = cross(left, up);
    const M9 C = {left[0], left[1], left[2], up[0], up[1], up[2], fwd[0], fwd[1], fwd[2]};
    std::copy(C.begin(), C.end(), res.basis);
    const M9 Ct = transpose(C);
    auto at = [&](int j) { return V3{tr.point[j][0], tr.point[j][1], tr.point[j][2]}; };

    // Hip height: hips above the floor: given, or the lowest floor point.
    double lowest = dot(up, at(0));
    for (size_t k = 0; k + 2 < tr.floor_points.size(); k += 3)
        lowest = std::min(lowest, dot(up, V3{tr.floor_points[k], tr.floor_points[k + 1], tr.floor_points[k + 2]}));
    const double hips_in = tr.hips_height > 0 ? tr.hips_height : dot(up, at(0)) - lowest;
    const double hips_src = src.pos[0][1] - src.ground;
    if (!(hips_in > 1e-9)) motion_fail("the input's hips do not stand above its floor at rest");
    res.scale = hips_src / hips_in;
    // Joint 0 = s C p + offset: the capture's floor, the plane through its
    // origin, onto the source's; or the rest hips onto the source's.
    const V3 rest_hips = mat_vec(C, at(0));
    for (int k = 0; k < 3; ++k)
        res.offset[k] = tr.root_from_rest ? src.pos[0][k] - res.scale * rest_hips[k] : (k == 1 ? src.ground : 0.0);

    // 3. The input's rest as the recipe sees it, in source axes.
    if (!tr.host_given) {
        for (int j = 0; j < 18; ++j) {
            if (map[j] < 0) continue;
            tr.host.has[j] = true;
            const V3 p = mat_vec(C, at(j));
            std::copy(p.begin(), p.end(), tr.host.pos[j]);
            if (tr.map.ends[j].empty()) continue;
            tr.host.has_end[j] = true;
            for (int e : tr.map.ends[j]) {
                const V3 q = mat_vec(C, V3{tr.tree[(size_t)e].pos[0], tr.tree[(size_t)e].pos[1], tr.tree[(size_t)e].pos[2]});
                for (int k = 0; k < 3; ++k) tr.host.end[j][k] += q[k] / (double)tr.map.ends[j].size();
            }
        }
    }
    float rest_f[18][3];
    for (int j = 0; j < 18; ++j)
        for (int k = 0; k < 3; ++k) rest_f[j][k] = (float)src.pos[j][k];
    double align[18][9];
    zkit::rest_alignment(rest_f, tr.host, align);
    for (int j = 0; j < 18; ++j) {
        const double cs = std::clamp((align[j][0] + align[j][4] + align[j][8] - 1) / 2, -1.0, 1.0);
        const int deg = (int)std::lround(std::acos(cs) * 180 / 3.14159265358979);
        if (map[j] >= 0 && deg >= 1)
            res.report.push_back("rest alignment: joint " + std::to_string(j) + " " + zkit::kSourceJointNames[j] + ": the input's rest is " +
                                 std::to_string(deg) + " degrees from the source's");
    }

    // Frames: the input's own rate, or resampled to the nearest input frame.
    const double in_fps = tr.fps;
    const double fps = opt.fps > 0 ? opt.fps : in_fps;
    if (!(fps > 0 && fps <= zkit::kMaxMotionFps)) motion_fail("frame rate " + zkit::fps_text(fps) + " is not within (0, 1000]");
    const uint64_t out_frames = frames_spanning((tr.frames - 1) / in_fps, fps);
    if (out_frames > zkit::kMaxMotionFrames)
        motion_fail(std::to_string(out_frames) + " frames at " + zkit::fps_text(fps) + " per second, more than the " +
                    std::to_string(zkit::kMaxMotionFrames) + " a motion file holds");
    res.motion.fps = (float)fps;
    res.motion.poses.resize((size_t)out_frames * 216);
    std::vector<double> rot, pos;
    for (uint64_t f = 0; f < out_frames; ++f) {
        const uint32_t in = (uint32_t)std::min<uint64_t>(tr.frames - 1, (uint64_t)std::llround(f / fps * in_fps));
        res.input_frame.push_back(in);
        tr.pose(in, rot, pos);
        double turn[18][9], now[18][3], world[18][9];
        for (int j = 0; j < 18; ++j) {
            if (map[j] < 0) continue;
            const size_t n = (size_t)map[j];
            const M9 W = mul(mul(C, from(&rot[9 * n])), Ct);
            std::copy(W.begin(), W.end(), turn[j]);
            // The joint's rest point carried by its joint's turn.
            const V3 off = mat_vec(from(&rot[9 * n]), sub(at(j), V3{tr.tree[n].pos[0], tr.tree[n].pos[1], tr.tree[n].pos[2]}));
            const V3 p = mat_vec(C, V3{pos[3 * n] + off[0], pos[3 * n + 1] + off[1], pos[3 * n + 2] + off[2]});
            std::copy(p.begin(), p.end(), now[j]);
        }
        zkit::body_turns(rest_f, tr.host, turn, now, world);
        for (int j = 0; j < 18; ++j) {
            const M9 S = mul(from(world[j]), from(src.rot[j]));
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
        std::vector<double> rot, rest;
        bvh.pose(-1, rot, rest);
        // The joints, then their end sites (the rest pose has no turns, so an
        // end site is its offset away).
        for (size_t j = 0; j < bvh.joints.size(); ++j) {
            TreeJoint t;
            t.name = bvh.joints[j].name;
            t.parent = bvh.joints[j].parent;
            std::copy(&rest[3 * j], &rest[3 * j] + 3, t.pos);
            tr.tree.push_back(t);
        }
        tr.floor_points = rest;
        for (size_t j = 0; j < bvh.joints.size(); ++j)
            if (bvh.joints[j].has_end) {
                TreeJoint t;
                t.name = bvh.joints[j].name + " (end site)";
                t.parent = (int)j;
                t.end_site = true;
                for (int k = 0; k < 3; ++k) t.pos[k] = rest[3 * j + k] + bvh.joints[j].end[k];
                tr.tree.push_back(t);
                tr.floor_points.insert(tr.floor_points.end(), t.pos, t.pos + 3);
            }
        map_track(tr, opt.map_json);
        for (int j = 0; j < 18; ++j)
            if (tr.map.joint[j] >= 0) std::copy(tr.tree[(size_t)tr.map.joint[j]].pos, tr.tree[(size_t)tr.map.joint[j]].pos + 3, tr.point[j]);
        tr.frames = bvh.frames;
        tr.fps = 1.0 / bvh.frame_time;
        M9 T;
        if (capture_attitude(bvh, tr, opt, T, res.report)) {
            // Every joint's world rotation and position turned by T.
            tr.pose = [&bvh, T](uint32_t f, std::vector<double> &r, std::vector<double> &p) {
                bvh.pose(f, r, p);
                for (size_t j = 0; j < p.size() / 3; ++j) {
                    const M9 R = mul(T, from(&r[9 * j]));
                    const V3 q = mat_vec(T, V3{p[3 * j], p[3 * j + 1], p[3 * j + 2]});
                    std::copy(R.begin(), R.end(), &r[9 * j]);
                    std::copy(q.begin(), q.end(), &p[3 * j]);
                }
            };
        } else {
            tr.pose = [&bvh](uint32_t f, std::vector<double> &r, std::vector<double> &p) { bvh.pose(f, r, p); };
        }
        retarget(tr, opt, res);
    });
}

bool model_motion(const Scene &scene, const std::string &clip_key, const MotionOptions &opt, MotionResult &res,
                  std::string &error) {
    return guarded_motion(res, error, [&] {
        if (!scene.clip_error.empty()) motion_fail(scene.clip_error);
        if (scene.clips.empty()) motion_fail("the file has no animation clip");
        // Files that keep each node's track as an animation of its own play
        // them together: asked for (all), or when no clip moves two nodes.
        bool single_nodes = scene.clips.size() > 1;
        for (const Clip &c : scene.clips) single_nodes = single_nodes && moved_nodes(c).size() <= 1;
        const bool together = clip_key == "all" || (clip_key.empty() && single_nodes);
        const Clip merged = together ? all_clips(scene) : Clip();
        const int clip = together ? -1 : find_clip(scene, clip_key);
        const Clip &c = together ? merged : scene.clips[(size_t)clip];
        // The importer's own joint map, facing, rest and floor, so that a
        // motion made from a model's clip drives that model's imported rig as
        // the clip drives the model.
        Options io;
        io.map_json = opt.map_json;
        io.facing = opt.facing, io.up = opt.up, io.skin = opt.skin;
        Result ir;
        Scene turned = scene;  // turned upright to face +z as the importer turns the model
        const Scene &sc = turned;
        const std::vector<MapEntry> map = parse_map(opt.map_json, sc);
        RestSkeleton rest = rest_skeleton(turned, map, io, ir);
        Skeleton &sk = rest.skeleton;
        const std::vector<Character> cs = find_characters(sc);
        for (size_t i = 0; i < cs.size() && cs.size() > 1; ++i)
            if (sk.skin_used[(size_t)cs[i].skins[0]])
                res.character = "character " + character_words(sc, cs, i) + " of " + std::to_string(cs.size()) +
                                (opt.skin.empty() ? ", the largest (--skin N or NAME chooses another)" : " (--skin)");
        if (!res.character.empty()) res.report.push_back(res.character);
        res.report.push_back("orientation: " + axis_name(rest.orientation.front) + " of the file to +z (" + rest.orientation.front_how +
                             "), " + axis_name(rest.orientation.up) + " to +y (" + rest.orientation.up_how + "), as zrv import turns it");
        // A file of joints and clips without a mesh (a character's animations
        // kept apart from it): its joints at rest stand in for the rest mesh's
        // height and floor.
        const bool meshless = std::none_of(sc.nodes.begin(), sc.nodes.end(), [](const Node &n) { return n.mesh >= 0; });
        RawMesh raw;
        if (meshless) {
            for (int node : sk.bone_node) {
                RawVertex v{};
                for (int k = 0; k < 3; ++k) v.p[k] = sc.world[node].m[k][3];
                raw.vertices.push_back(v);
            }
            res.report.push_back("no mesh: the floor is the lowest joint at rest");
        } else {
            raw = gather_meshes(sc, sk, false, ir);
        }
        place_anchors(raw, sk, ir);
        double bottom = 0;
        const double unit = choose_scale(raw, sc, io, false, ir, bottom);
        SourceSkeleton src;
        std::string problem;
        if (!read_source_skeleton(opt.source_json, src, problem)) motion_fail(problem);
        const double src_hips = src.pos[0][1] - src.ground;
        Track tr;
        for (size_t i = 0; i < sc.nodes.size(); ++i) {
            TreeJoint t;
            t.name = sc.nodes[i].name;
            t.parent = sc.nodes[i].parent;
            for (int k = 0; k < 3; ++k) t.pos[k] = sc.world[i].m[k][3];
            tr.tree.push_back(t);
        }
        std::fill(tr.map.joint, tr.map.joint + 18, -1);
        for (size_t b = 0; b < sk.bone_node.size(); ++b) {
            const int j = sk.joint_of_bone[b];
            if (j < 0) continue;
            tr.map.joint[j] = sk.bone_node[b];
            tr.map.how[j] = "the importer's map";
            std::copy(sk.frame[b].t, sk.frame[b].t + 3, tr.point[j]);
        }
        tr.host = rig_host_rest(sc, sk);
        tr.host_given = true;
        // The hips the rig's source scale stands for (it keeps that scale
        // within bounds, so hips at or below the floor still play).
        tr.hips_height = source_scale(unit * (sc.world[sk.joint_node[0]].m[1][3] - bottom), src_hips, ir) * src_hips / unit;
        tr.root_from_rest = true;
        tr.keep_axes = true;
        const double fps = opt.fps > 0 ? opt.fps : 30.0;
        const double span = c.end - c.start;
        const uint64_t frames = frames_spanning(span, fps);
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
            // The last frame may lie a rounding past the last key: it plays that key.
            clip_locals(sc, c, std::min(c.start + f / fps, c.end), local);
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
        if (together)
            res.report.push_back("clips: all " + std::to_string(scene.clips.size()) + " played together (" +
                                 (clip_key == "all" ? std::string("--clip all") : std::string("each moves one node")) + "), " +
                                 std::to_string(span) + " s");
        else
            res.report.push_back("clip " + std::to_string(clip) + " '" + excerpt(c.name, 60) + "': " + std::to_string(span) + " s");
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

bool read_animation_scene(const std::string &path, const std::string &model_path, Scene &scene, std::string &error) {
    Scene model;
    if (!read_model_scene(model_path, model, error)) return false;
    std::vector<uint8_t> bytes;
    if (!zkit::read_file(path, kMaxModelBytes, bytes, error)) return false;
    if (bytes.size() < 16 || std::memcmp(bytes.data(), "INTERQUAKEMODEL\0", 16) != 0) {
        error = path + ": --skeleton plays an IQM animation file (poses without joints) on a model; this is no IQM file";
        return false;
    }
    return read_iqm_animations(bytes, path, model, scene, error);
}

}  // namespace zimport
