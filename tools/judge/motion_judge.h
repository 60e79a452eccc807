// The judge of motion playback: does a posed character move like the motion
// it plays, and do its feet stay where the motion keeps them? It compares the direction of every limb segment of the posed rig
// with the same segment of the motion's own forward kinematics, after one
// best-fit rotation for the whole motion (the rig and the motion may face
// different ways and stand in different units; every segment must still turn
// with its own).
//
// Nothing here comes from the importer, `zrv motion` or the motion core: the
// BVH reader (line by line, names may hold spaces), its forward kinematics,
// the measures and the rig's skinned feet are written apart from them. The
// tests (tools/tests/retarget_judge.h adds a model's clip replayed through
// assimp) and `zrv motion --report` measure with this one copy.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rig_view.h"
#include "rig_writer.h"
#include "zoravel.h"

namespace judge {

constexpr double kPi = 3.14159265358979323846;

// ------------------------------------------------------------------ geometry

struct V3 {
    double x = 0, y = 0, z = 0;
};
inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 operator*(V3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline double length(V3 a) { return std::sqrt(dot(a, a)); }
inline V3 unit(V3 a) { return a * (1 / length(a)); }
// The angle between two directions, in degrees (atan2: exact near 0 and 180).
inline double angle_deg(V3 a, V3 b) { return std::atan2(length(cross(a, b)), dot(a, b)) * 180 / kPi; }

// An affine transform, row-major 3x4: a linear part (rotation, maybe scaled),
// then the translation.
struct Xf {
    double m[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
};
inline Xf operator*(const Xf &a, const Xf &b) {
    Xf r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) {
            double s = j == 3 ? a.m[i][3] : 0;
            for (int k = 0; k < 3; ++k) s += a.m[i][k] * b.m[k][j];
            r.m[i][j] = s;
        }
    return r;
}
inline V3 apply(const Xf &a, V3 p) {
    return {a.m[0][0] * p.x + a.m[0][1] * p.y + a.m[0][2] * p.z + a.m[0][3],
            a.m[1][0] * p.x + a.m[1][1] * p.y + a.m[1][2] * p.z + a.m[1][3],
            a.m[2][0] * p.x + a.m[2][1] * p.y + a.m[2][2] * p.z + a.m[2][3]};
}
inline V3 turn(const Xf &a, V3 v) { return apply(a, v) - V3{a.m[0][3], a.m[1][3], a.m[2][3]}; }
inline V3 origin_of(const Xf &a) { return {a.m[0][3], a.m[1][3], a.m[2][3]}; }
inline Xf shift(V3 t) {
    Xf r;
    r.m[0][3] = t.x, r.m[1][3] = t.y, r.m[2][3] = t.z;
    return r;
}
// A turn by `degrees` about a unit axis (Rodrigues).
inline Xf axis_turn(V3 u, double degrees) {
    const double a = degrees * kPi / 180, c = std::cos(a), s = std::sin(a), t = 1 - c;
    Xf r;
    const double m[3][3] = {{t * u.x * u.x + c, t * u.x * u.y - s * u.z, t * u.x * u.z + s * u.y},
                            {t * u.x * u.y + s * u.z, t * u.y * u.y + c, t * u.y * u.z - s * u.x},
                            {t * u.x * u.z - s * u.y, t * u.y * u.z + s * u.x, t * u.z * u.z + c}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = m[i][j];
    return r;
}
inline Xf quat_turn(double w, double x, double y, double z) {
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    w /= n, x /= n, y /= n, z /= n;
    Xf r;
    const double m[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = m[i][j];
    return r;
}

// --------------------------------------------------------- points, segments

// The segment ends both sides name: the pelvis, the chest (where the arms
// branch off the spine), the head (where the head sits on the neck), and the
// joints of each limb.
enum Point : int {
    kPelvis, kChest, kHead,
    kShoulderL, kShoulderR, kElbowL, kElbowR, kWristL, kWristR,
    kHipL, kHipR, kKneeL, kKneeR, kAnkleL, kAnkleR,
    kPoints
};
struct Segment {
    const char *name;
    int from, to;
    int mirror;  // the same segment on the other side (itself on the midline)
};
constexpr int kSegments = 10;
inline const Segment kSegment[kSegments] = {
    {"spine", kPelvis, kChest, 0},          {"neck", kChest, kHead, 1},
    {"uarm.L", kShoulderL, kElbowL, 3},     {"uarm.R", kShoulderR, kElbowR, 2},
    {"farm.L", kElbowL, kWristL, 5},        {"farm.R", kElbowR, kWristR, 4},
    {"thigh.L", kHipL, kKneeL, 7},          {"thigh.R", kHipR, kKneeR, 6},
    {"shin.L", kKneeL, kAnkleL, 9},         {"shin.R", kKneeR, kAnkleR, 8}};

// A motion, or a rig playing it: the points of every judged frame, and which
// points the skeleton has at all.
using Points = std::array<V3, kPoints>;
struct Track {
    std::array<bool, kPoints> has{};
    std::vector<Points> frames;
};

// The bar a retargeted motion has to clear.
constexpr double kMaxP95 = 10;       // degrees, per segment, over the frames
constexpr double kMaxHipTurn = 20;   // degrees, right hip -> left hip, every frame

// What a pair must meet: the limits above, unless a pair's known limit
// (with its reason, at the test's table) says otherwise.
struct Limits {
    double p95[kSegments];
    double hips = kMaxHipTurn;
    bool skip[kSegments] = {};  // segments not to judge although both sides have their ends
    Limits() {
        for (double &x : p95) x = kMaxP95;
    }
};

// ------------------------------------------------------------ best-fit turn

struct Pair {
    V3 a, b;  // unit directions: the motion's, the rig's
};

// The rotation R that maximises the sum of b . R a over the pairs (Horn's
// quaternion method: the eigenvector of the largest eigenvalue of a symmetric
// 4x4 matrix, found by Jacobi sweeps). `mean_cos` gets that sum over the
// number of pairs: 1 when R turns every a exactly onto its b.
inline Xf best_turn(const std::vector<Pair> &pairs, double *mean_cos) {
    double S[3][3] = {};
    for (const Pair &p : pairs) {
        const double a[3] = {p.a.x, p.a.y, p.a.z}, b[3] = {p.b.x, p.b.y, p.b.z};
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) S[j][k] += a[j] * b[k];
    }
    double N[4][4] = {{S[0][0] + S[1][1] + S[2][2], S[1][2] - S[2][1], S[2][0] - S[0][2], S[0][1] - S[1][0]},
                      {S[1][2] - S[2][1], S[0][0] - S[1][1] - S[2][2], S[0][1] + S[1][0], S[2][0] + S[0][2]},
                      {S[2][0] - S[0][2], S[0][1] + S[1][0], -S[0][0] + S[1][1] - S[2][2], S[1][2] + S[2][1]},
                      {S[0][1] - S[1][0], S[2][0] + S[0][2], S[1][2] + S[2][1], -S[0][0] - S[1][1] + S[2][2]}};
    double V[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0, diag = 0;
        for (int p = 0; p < 4; ++p) {
            diag += N[p][p] * N[p][p];
            for (int q = p + 1; q < 4; ++q) off += N[p][q] * N[p][q];
        }
        if (off <= 1e-30 * (1 + diag)) break;
        for (int p = 0; p < 4; ++p)
            for (int q = p + 1; q < 4; ++q) {
                if (N[p][q] == 0) continue;
                const double theta = (N[q][q] - N[p][p]) / (2 * N[p][q]);
                const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < 4; ++k) {
                    const double kp = N[k][p], kq = N[k][q];
                    N[k][p] = c * kp - s * kq, N[k][q] = s * kp + c * kq;
                }
                for (int k = 0; k < 4; ++k) {
                    const double pk = N[p][k], qk = N[q][k];
                    N[p][k] = c * pk - s * qk, N[q][k] = s * pk + c * qk;
                }
                for (int k = 0; k < 4; ++k) {
                    const double kp = V[k][p], kq = V[k][q];
                    V[k][p] = c * kp - s * kq, V[k][q] = s * kp + c * kq;
                }
            }
    }
    int best = 0;
    for (int i = 1; i < 4; ++i)
        if (N[i][i] > N[best][best]) best = i;
    if (mean_cos) *mean_cos = pairs.empty() ? 0 : N[best][best] / (double)pairs.size();
    return quat_turn(V[0][best], V[1][best], V[2][best], V[3][best]);
}

// --------------------------------------------------------------- the verdict

struct Verdict {
    bool judged[kSegments] = {};
    double p95[kSegments] = {}, median[kSegments] = {};
    int worst = -1;                 // the judged segment with the largest p95
    double turn = 0;                // degrees: how far the best fit turns the motion
    bool sided = false;             // left/right pairs to compare with their mirror image
    double fit = 0, mirror_fit = 0; // mean cosine over the paired segments: as they are, sides swapped
    bool hips = false;              // both hips on both sides
    double hip_turn = 0;            // worst angle of right hip -> left hip after the fit
    bool pass = false;
    std::string why;                // what failed, "" when it passed
};

inline double rank(std::vector<double> v, double q) {  // nearest rank
    std::sort(v.begin(), v.end());
    const size_t k = (size_t)std::ceil(q * (double)v.size());
    return v[k ? k - 1 : 0];
}
inline double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Judges `rig` against `motion` (the same frames, in order). A segment is
// judged where both sides have both its ends; a frame where either side's
// segment has no length counts as 180 degrees off.
inline Verdict judge_motion(const Track &motion, const Track &rig, const Limits &limits = Limits()) {
    Verdict v;
    const size_t frames = std::min(motion.frames.size(), rig.frames.size());
    auto dir = [](const Points &p, const Segment &s, V3 &out) {
        const V3 d = p[s.to] - p[s.from];
        const double n = length(d);
        if (!(n > 1e-9)) return false;
        out = d * (1 / n);
        return true;
    };
    int judged = 0;
    for (int s = 0; s < kSegments; ++s) {
        const Segment &g = kSegment[s];
        v.judged[s] = motion.has[g.from] && motion.has[g.to] && rig.has[g.from] && rig.has[g.to] && !limits.skip[s];
        judged += v.judged[s];
    }
    if (!judged || frames == 0) {
        v.why = "no segment to judge";
        return v;
    }
    // One rotation for the whole motion, from every frame and segment.
    auto pairs_of = [&](bool swapped, bool sided_only) {
        std::vector<Pair> pairs;
        for (size_t f = 0; f < frames; ++f)
            for (int s = 0; s < kSegments; ++s) {
                const int r = swapped ? kSegment[s].mirror : s;
                if (!v.judged[s] || !v.judged[r]) continue;
                if (sided_only && !(v.judged[kSegment[s].mirror])) continue;
                Pair p;
                if (dir(motion.frames[f], kSegment[s], p.a) && dir(rig.frames[f], kSegment[r], p.b)) pairs.push_back(p);
            }
        return pairs;
    };
    double cos_all;
    const Xf R = best_turn(pairs_of(false, false), &cos_all);
    v.turn = std::acos(std::max(-1.0, std::min(1.0, (R.m[0][0] + R.m[1][1] + R.m[2][2] - 1) / 2))) * 180 / kPi;
    for (int s = 0; s < kSegments; ++s) {
        if (!v.judged[s]) continue;
        std::vector<double> angles;
        for (size_t f = 0; f < frames; ++f) {
            V3 a, b;
            const bool ok = dir(motion.frames[f], kSegment[s], a) && dir(rig.frames[f], kSegment[s], b);
            angles.push_back(ok ? angle_deg(turn(R, a), b) : 180.0);
        }
        v.p95[s] = rank(angles, 0.95);
        v.median[s] = median_of(angles);
        if (v.worst < 0 || v.p95[s] > v.p95[v.worst]) v.worst = s;
    }
    // A mirror image: left paired with right. Over the segments that have a
    // partner, the fit as they are must beat the fit with the sides swapped.
    for (int s = 0; s < kSegments; ++s) v.sided |= v.judged[s] && kSegment[s].mirror != s && v.judged[kSegment[s].mirror];
    if (v.sided) {
        best_turn(pairs_of(false, true), &v.fit);
        best_turn(pairs_of(true, true), &v.mirror_fit);
    }
    // The body against its limbs: the line through the hips turns with the motion's.
    v.hips = motion.has[kHipL] && motion.has[kHipR] && rig.has[kHipL] && rig.has[kHipR];
    for (size_t f = 0; v.hips && f < frames; ++f) {
        const V3 a = motion.frames[f][kHipL] - motion.frames[f][kHipR], b = rig.frames[f][kHipL] - rig.frames[f][kHipR];
        v.hip_turn = std::max(v.hip_turn, length(a) > 1e-9 && length(b) > 1e-9 ? angle_deg(turn(R, a), b) : 180.0);
    }
    char line[160];
    for (int s = 0; s < kSegments; ++s)
        if (v.judged[s] && !(v.p95[s] <= limits.p95[s])) {
            std::snprintf(line, sizeof line, "%s%s p95 %.1f (median %.1f)", v.why.empty() ? "" : "; ", kSegment[s].name, v.p95[s],
                          v.median[s]);
            v.why += line;
        }
    if (v.sided && !(v.mirror_fit < v.fit)) {
        std::snprintf(line, sizeof line, "%sthe mirror image fits as well or better (mean cos %.4f, as is %.4f)",
                      v.why.empty() ? "" : "; ", v.mirror_fit, v.fit);
        v.why += line;
    }
    if (v.hips && !(v.hip_turn <= limits.hips)) {
        std::snprintf(line, sizeof line, "%sbody turned against its limbs: right hip -> left hip %.1f degrees off",
                      v.why.empty() ? "" : "; ", v.hip_turn);
        v.why += line;
    }
    v.pass = v.why.empty();
    return v;
}

// ------------------------------------------------------------- BVH capture

struct CaptureJoint {
    std::string name;
    int parent = -1;
    V3 offset;
    std::vector<int> channels;  // 0..2 X/Y/Z position, 3..5 X/Y/Z rotation, in file order
    size_t first = 0;           // index of its first value in a frame
};
struct CaptureEnd {
    int parent = -1;  // the joint an End Site closes
    V3 offset;
};
struct Capture {
    std::vector<CaptureJoint> joints;  // a parent before its children
    std::vector<CaptureEnd> ends;      // End Sites, in file order
    size_t frames = 0, width = 0;      // frames, values per frame
    double frame_time = 0;
    std::vector<double> values;
    int find(const std::string &name) const {
        for (size_t j = 0; j < joints.size(); ++j)
            if (joints[j].name == name) return (int)j;
        return -1;
    }
};

// Reads BVH text line by line: a joint's name is the rest of its line, every
// brace on a line of its own (as the captures used here write them).
inline bool read_capture(const std::string &text, Capture &out, std::string &error) {
    out = Capture();
    std::istringstream in(text);
    std::string line;
    std::vector<int> open;  // joint of each open brace (-2: an End Site)
    int declared = -1;      // the joint the next brace opens
    auto trim = [](std::string s) {
        const size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    auto starts = [](const std::string &s, const char *w) { return s.rfind(w, 0) == 0; };
    bool motion = false;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty()) continue;
        if (line == "HIERARCHY") continue;
        if (starts(line, "ROOT ") || starts(line, "JOINT ")) {
            CaptureJoint j;
            j.name = trim(line.substr(line.find(' ') + 1));
            j.parent = open.empty() ? -1 : open.back();
            out.joints.push_back(j);
            declared = (int)out.joints.size() - 1;
        } else if (line == "End Site") {
            if (open.empty() || open.back() < 0) return error = "End Site outside a joint", false;
            out.ends.push_back({open.back(), V3{}});
            declared = -2;
        } else if (line == "{") {
            open.push_back(declared);
        } else if (line == "}") {
            if (open.empty()) return error = "unbalanced '}'", false;
            open.pop_back();
        } else if (starts(line, "OFFSET")) {
            if (open.empty()) return error = "OFFSET outside a joint", false;
            std::istringstream w(line.substr(6));
            V3 &o = open.back() < 0 ? out.ends.back().offset : out.joints[(size_t)open.back()].offset;
            if (!(w >> o.x >> o.y >> o.z)) return error = "bad OFFSET: " + line, false;
        } else if (starts(line, "CHANNELS")) {
            if (open.empty() || open.back() < 0) return error = "CHANNELS outside a joint", false;
            std::istringstream w(line.substr(8));
            size_t n = 0;
            w >> n;
            CaptureJoint &j = out.joints[(size_t)open.back()];
            j.first = out.width;
            for (size_t k = 0; k < n; ++k) {
                std::string c;
                w >> c;
                static const char *const kNames[6] = {"Xposition", "Yposition", "Zposition", "Xrotation", "Yrotation", "Zrotation"};
                int code = -1;
                for (int q = 0; q < 6; ++q)
                    if (c == kNames[q]) code = q;
                if (code < 0) return error = "unknown channel '" + c + "'", false;
                j.channels.push_back(code);
            }
            out.width += n;
        } else if (line == "MOTION") {
            motion = true;
            break;
        } else {
            return error = "unexpected line '" + line + "'", false;
        }
    }
    if (!motion || out.joints.empty() || !open.empty()) return error = "no complete hierarchy", false;
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t fr = rest.find("Frames:"), ft = rest.find("Frame Time:");
    if (fr == std::string::npos || ft == std::string::npos) return error = "no frame count or frame time", false;
    out.frames = (size_t)std::strtoull(rest.c_str() + fr + 7, nullptr, 10);
    char *end = nullptr;
    out.frame_time = std::strtod(rest.c_str() + ft + 11, &end);
    if (!(out.frame_time > 0 && out.frame_time < 1e6)) return error = "the frame time is not a positive number", false;
    const char *p = end;
    out.values.resize(out.frames * out.width);
    for (double &x : out.values) {
        char *e = nullptr;
        x = std::strtod(p, &e);
        if (e == p) return error = "the values end early", false;
        p = e;
    }  // values after the announced frames are not read
    return true;
}

// World transforms of every joint at `frame`: the offset plus any position
// channels, then the rotation channels in file order.
inline std::vector<Xf> capture_pose(const Capture &c, size_t frame) {
    static const V3 kAxis[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    std::vector<Xf> world(c.joints.size());
    for (size_t j = 0; j < c.joints.size(); ++j) {
        const CaptureJoint &J = c.joints[j];
        V3 t = J.offset;
        Xf r;
        for (size_t k = 0; k < J.channels.size(); ++k) {
            const double v = c.values[frame * c.width + J.first + k];
            const int ch = J.channels[k];
            if (ch == 0) t.x += v;
            if (ch == 1) t.y += v;
            if (ch == 2) t.z += v;
            if (ch >= 3) r = r * axis_turn(kAxis[ch - 3], v);
        }
        const Xf local = shift(t) * r;
        world[j] = J.parent < 0 ? local : world[(size_t)J.parent] * local;
    }
    return world;
}

// A capture's rest: every channel 0 (the root at its offset).
inline std::vector<Xf> capture_rest(const Capture &c) {
    Capture rest = c;
    rest.frames = 1;
    rest.values.assign(c.width, 0);
    return capture_pose(rest, 0);
}

// The points of joint `foot`, every joint below it and their End Sites, at
// one pose: what of a capture's foot can touch the floor.
inline std::vector<V3> capture_foot(const Capture &c, const std::vector<Xf> &world, int foot) {
    std::vector<bool> below(c.joints.size(), false);
    std::vector<V3> out;
    for (size_t j = 0; j < c.joints.size(); ++j) {
        below[j] = (int)j == foot || (c.joints[j].parent >= 0 && below[(size_t)c.joints[j].parent]);
        if (below[j]) out.push_back(origin_of(world[j]));
    }
    for (const CaptureEnd &e : c.ends)
        if (below[(size_t)e.parent]) out.push_back(apply(world[(size_t)e.parent], e.offset));
    return out;
}

// ------------------------------------------------------------------- feet
//
// Do the feet stay where the motion keeps them? "Planted" is decided from the
// motion's own forward kinematics alone: the foot within kPlantedHeight of
// the lowest point it reaches over the motion and slower than kPlantedSpeed.
// In those frames the character's foot is measured: how often it slides, how
// far above (or below) the floor its lowest point is, and how far it drifts
// within one contact. Both sides stand along +y; lengths are shares of the
// figure's height, speeds heights per second.

constexpr double kPlantedHeight = 0.04;  // of the height, above the foot's lowest point
constexpr double kPlantedSpeed = 0.3;    // heights per second
constexpr double kSlideSpeed = 0.1;      // heights per second: faster is a slide

// One foot over evenly spaced frames: at each frame the same points in the
// same order (a capture's foot joints, a character's foot vertices).
using FootPoints = std::vector<std::vector<V3>>;

// Per frame, the foot's lowest point, its height and its speed: the same
// point's distance to the next frame over the frame time (the last frame's
// from the frame before; one frame alone stands still).
struct FootLow {
    std::vector<size_t> point;
    std::vector<double> height, speed;
};
inline FootLow lowest(const FootPoints &foot, double dt) {
    FootLow low;
    const size_t n = foot.size();
    for (size_t f = 0; f < n; ++f) {
        size_t k = 0;
        for (size_t i = 1; i < foot[f].size(); ++i)
            if (foot[f][i].y < foot[f][k].y) k = i;
        low.point.push_back(k);
        low.height.push_back(foot[f].empty() ? 0 : foot[f][k].y);
        double v = 0;
        if (n > 1 && !foot[f].empty()) {
            const size_t a = f + 1 < n ? f : f - 1;
            v = length(foot[a + 1][k] - foot[a][k]) / dt;
        }
        low.speed.push_back(v);
    }
    return low;
}

// The frames where the motion plants this foot, `height` its figure's.
inline std::vector<bool> planted(const FootLow &low, double height) {
    double floor = 1e300;
    for (double h : low.height) floor = std::min(floor, h);
    std::vector<bool> out;
    for (size_t f = 0; f < low.height.size(); ++f)
        out.push_back(low.height[f] - floor <= kPlantedHeight * height && low.speed[f] < kPlantedSpeed * height);
    return out;
}

struct FootFigures {
    size_t frames = 0;                        // planted frames, both feet
    size_t contacts = 0;                      // runs of planted frames of one foot
    double slide = 0;                         // share of planted frames moving faster than kSlideSpeed
    double ground_median = 0, ground_p5 = 0;  // the lowest point above `floor`, in heights
    double drift_median = 0, drift_max = 0;   // per contact, in heights
};

// Figures of `feet` (both, or any number) in the frames `plant` marks, for a
// figure of `height` standing on `floor`, frames `dt` seconds apart. Drift:
// within a contact, the farthest the point lowest at its first frame gets
// from where it was then.
inline FootFigures foot_figures(const std::vector<FootPoints> &feet, const std::vector<std::vector<bool>> &plant, double dt,
                                double height, double floor) {
    FootFigures out;
    std::vector<double> ground, drift;
    size_t sliding = 0;
    for (size_t s = 0; s < feet.size(); ++s) {
        const FootLow low = lowest(feet[s], dt);
        for (size_t f = 0; f < feet[s].size(); ++f) {
            if (!plant[s][f]) continue;
            ++out.frames;
            sliding += low.speed[f] > kSlideSpeed * height;
            ground.push_back((low.height[f] - floor) / height);
            if (f > 0 && plant[s][f - 1]) continue;
            const size_t k = low.point[f];
            double farthest = 0;
            for (size_t g = f; g < feet[s].size() && plant[s][g]; ++g) farthest = std::max(farthest, length(feet[s][g][k] - feet[s][f][k]));
            drift.push_back(farthest / height);
        }
    }
    out.contacts = drift.size();
    if (!out.frames) return out;
    out.slide = (double)sliding / (double)out.frames;
    out.ground_median = median_of(ground);
    out.ground_p5 = rank(ground, 0.05);
    out.drift_median = median_of(drift);
    out.drift_max = *std::max_element(drift.begin(), drift.end());
    return out;
}

// ---------------------------------------------------- the two sides' feet

// A capture's feet through its frames, about 30 a second: `axes` turns the
// capture's coordinates into ones standing along +y (the identity for a
// capture that does), `foot` its left and right foot joints. Its height is
// its rest's extent along +y, joints and End Sites.
struct CaptureFeet {
    std::vector<uint32_t> frames;  // capture frames judged
    double dt = 0, height = 0;
    std::vector<FootPoints> feet;  // left, right
    std::vector<std::vector<bool>> planted;
    FootFigures own;               // the capture's own feet in its planted frames
};
inline CaptureFeet capture_feet(const Capture &c, const int foot[2], const Xf &axes) {
    CaptureFeet out;
    const uint32_t stride = std::max(1u, (uint32_t)std::lround(1 / (30 * c.frame_time)));
    for (uint32_t f = 0; f < c.frames; f += stride) out.frames.push_back(f);
    out.dt = stride * c.frame_time;
    double lo = 1e300, hi = -1e300;
    for (const V3 &p : capture_foot(c, capture_rest(c), 0))  // joint 0 and all below: the whole figure
        lo = std::min(lo, apply(axes, p).y), hi = std::max(hi, apply(axes, p).y);
    out.height = hi - lo;
    out.feet.assign(2, FootPoints());
    for (uint32_t f : out.frames) {
        const std::vector<Xf> w = capture_pose(c, f);
        for (int s = 0; s < 2; ++s) {
            std::vector<V3> p = capture_foot(c, w, foot[s]);
            for (V3 &q : p) q = apply(axes, q);
            out.feet[(size_t)s].push_back(p);
        }
    }
    double floor = 1e300;
    for (int s = 0; s < 2; ++s) {
        const FootLow low = lowest(out.feet[(size_t)s], out.dt);
        out.planted.push_back(planted(low, out.height));
        for (double h : low.height) floor = std::min(floor, h);
    }
    out.own = foot_figures(out.feet, out.planted, out.dt, out.height, floor);
    return out;
}

// A rig blob's vertex positions posed by the library with one source pose,
// three floats a vertex; "" or what went wrong.
inline std::string skin_positions(const std::vector<uint8_t> &blob, const float *pose, std::vector<V3> &out) {
    const zview::RigView view = zview::read_rig(blob.data());
    std::vector<float> bones(12 * (size_t)view.bone_count), verts(6 * (size_t)view.vertex_count);
    const int32_t status = zrv_evaluate(blob.data(), (uint32_t)blob.size(), pose, 0, bones.data(), (uint32_t)bones.size(), verts.data(),
                                        (uint32_t)verts.size());
    if (status != 0) return "zrv_evaluate returned " + std::to_string(status);
    out.resize(view.vertex_count);
    for (size_t v = 0; v < out.size(); ++v) out[v] = {verts[6 * v], verts[6 * v + 1], verts[6 * v + 2]};
    return "";
}

// Per vertex of a valid rig blob, the bone of its largest weight (-1: none).
inline std::vector<int> vertex_owners(const std::vector<uint8_t> &blob) {
    const zview::RigView view = zview::read_rig(blob.data());
    auto word = [&](size_t at, void *v) { std::memcpy(v, blob.data() + at, 4); };
    std::vector<int> owner(view.vertex_count, -1);
    for (uint32_t v = 0; v < view.vertex_count; ++v) {
        const size_t at = view.vertices_offset + ZRV_VERTEX_RECORD_SIZE * (size_t)v;
        uint32_t first, count, bone;
        word(at + zkit::vert::first_weight, &first), word(at + zkit::vert::weight_count, &count);
        float best = 0, weight;
        for (uint32_t k = 0; k < count; ++k) {
            const size_t w = view.weights_offset + ZRV_WEIGHT_RECORD_SIZE * (size_t)(first + k);
            word(w, &bone), word(w + 4, &weight);
            if (weight > best && bone < view.bone_count) best = weight, owner[v] = (int)bone;
        }
    }
    return owner;
}

// A character's feet: the vertices whose largest weight is on its foot bone
// or a bone below it, and its height and floor (its vertices' extent along
// +y posed at the source rest: every joint unturned, joint 0 at the rig's
// rest for it).
struct RigFeet {
    std::vector<uint32_t> foot[2];  // left, right
    double height = 0, floor = 0;
};
inline std::string rig_feet(const std::vector<uint8_t> &blob, const int bones[2], RigFeet &out) {
    out = RigFeet();
    if (zrv_validate(blob.data(), (uint32_t)blob.size()) != 0) return "the blob does not validate";
    const zview::RigView view = zview::read_rig(blob.data());
    const std::vector<int> owner = vertex_owners(blob);
    for (int s = 0; s < 2; ++s) {
        if (bones[s] < 0 || bones[s] >= (int)view.bone_count) return std::string("no ") + (s ? "right" : "left") + " foot bone";
        std::vector<bool> below(view.bone_count);
        for (uint32_t b = 0; b < view.bone_count; ++b) below[b] = (int)b == bones[s] || (view.parent[b] >= 0 && below[(size_t)view.parent[b]]);
        for (uint32_t v = 0; v < view.vertex_count; ++v)
            if (owner[v] >= 0 && below[(size_t)owner[v]]) out.foot[s].push_back(v);
        if (out.foot[s].empty()) return std::string("the ") + (s ? "right" : "left") + " foot has no vertices";
    }
    float pose[216] = {};
    for (int j = 0; j < 18; ++j) pose[12 * j] = pose[12 * j + 5] = pose[12 * j + 10] = 1;
    pose[3] = view.source_rest[0][0], pose[7] = view.source_rest[0][1], pose[11] = view.source_rest[0][2];
    std::vector<V3> rest;
    const std::string error = skin_positions(blob, pose, rest);
    if (!error.empty()) return error;
    double lo = 1e300, hi = -1e300;
    for (const V3 &p : rest) lo = std::min(lo, p.y), hi = std::max(hi, p.y);
    out.height = hi - lo, out.floor = lo;
    return "";
}

// The character's feet through a motion's frames (source poses).
inline std::string rig_foot_points(const std::vector<uint8_t> &blob, const RigFeet &rig, const std::vector<const float *> &poses,
                                   std::vector<FootPoints> &out) {
    out.assign(2, FootPoints());
    std::vector<V3> v;
    for (const float *pose : poses) {
        const std::string error = skin_positions(blob, pose, v);
        if (!error.empty()) return error;
        for (int s = 0; s < 2; ++s) {
            std::vector<V3> p;
            for (uint32_t i : rig.foot[s]) p.push_back(v[i]);
            out[(size_t)s].push_back(p);
        }
    }
    return "";
}

// The far end of a limb that has no bone there, from its own bone's vertices
// in that bone's frame (origin at the joint): the mean of the vertices in the
// farthest tenth of their spread along the line from the joint through their
// centroid (a box limb gives the middle of its far face).
inline bool far_end(const std::vector<V3> &local, V3 &tip) {
    if (local.empty()) return false;
    V3 c;
    for (const V3 &p : local) c = c + p;
    c = c * (1.0 / (double)local.size());
    if (!(length(c) > 1e-12)) return false;
    const V3 d = unit(c);
    double lo = 1e300, hi = -1e300;
    for (const V3 &p : local) lo = std::min(lo, dot(p, d)), hi = std::max(hi, dot(p, d));
    V3 sum;
    int n = 0;
    for (const V3 &p : local)
        if (dot(p, d) >= hi - 0.1 * (hi - lo)) sum = sum + p, ++n;
    tip = sum * (1.0 / n);
    return true;
}

// The far end of a bone's own vertices (largest weight on it) in its frame,
// brought there by its inverse bind: where a limb without a bone beyond it
// ends.
inline bool bone_tip(const std::vector<uint8_t> &blob, int bone, V3 &tip) {
    const zview::RigView view = zview::read_rig(blob.data());
    float ib[12];
    std::memcpy(ib, blob.data() + view.bones_offset + ZRV_BONE_RECORD_SIZE * (size_t)bone + zkit::bone::inverse_bind, sizeof ib);
    Xf inv;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) inv.m[i][j] = ib[4 * i + j];
    const std::vector<int> owner = vertex_owners(blob);
    std::vector<V3> mine;
    for (uint32_t v = 0; v < view.vertex_count; ++v) {
        if (owner[v] != bone) continue;
        float p[3];
        std::memcpy(p, blob.data() + view.vertices_offset + ZRV_VERTEX_RECORD_SIZE * (size_t)v, sizeof p);
        mine.push_back(apply(inv, V3{p[0], p[1], p[2]}));
    }
    return far_end(mine, tip);
}

}  // namespace judge
