// Fixtures of the retargeting test, written here so that nothing about them
// comes from the tools under test: one body described by landmarks, dressed
// in the joints of each naming convention that captures and rigs use, a
// procedural motion for it, and writers of that skeleton and motion as BVH
// text (y or z up, metres or centimetres, any rotation order) and as a
// skinned glTF humanoid with the motion as its own clip.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "retarget_judge.h"

namespace fixtures {

using judge::kPi;
using judge::V3;
using judge::Xf;

// ------------------------------------------------ skeletons written here
//
// One body, described by landmarks (metres, y up, facing +z, its left +x),
// dressed in each convention's joints. A joint's place is a landmark; its
// role says how the procedural motion turns it.

enum Where {
    kFloor, kHipsW, kSpineW, kNeckW, kHeadW, kHeadTopW, kClavW, kShoulderW, kElbowW, kWristW, kKnuckleW, kHandEndW,
    kButtockW, kHipW, kKneeW, kAnkleW, kToeW, kToeEndW,
    kUpperArmW, kForearmW, kThighW, kShinW  // f of the way along the segment (twist-split bones)
};
enum Arms { kTPose, kAPose, kArmsDown };
enum Role { kNone, kRootMove, kSpineR, kNeckR, kHeadR, kClavR, kUpperR, kForeR, kHandR, kThighR, kShinR, kFootR, kEnd };

inline V3 arm_direction(Arms arms, double side) {
    const double a = arms == kTPose ? 0 : arms == kAPose ? 45 : 78;  // degrees below the horizontal
    return {side * std::cos(a * kPi / 180), -std::sin(a * kPi / 180), 0};
}

inline V3 landmark(Where w, double f, double side, Arms arms) {
    const V3 neck_base{0, 1.45, -0.005}, head{0, 1.57, 0.01}, shoulder{0.17 * side, 1.42, -0.01};
    const V3 d = arm_direction(arms, side);
    switch (w) {
    case kFloor: return {0, 0, 0};
    case kHipsW: return {0, 0.95, 0};
    case kSpineW: return {0, 0.95 + 0.47 * f, -0.01 * f};  // f 0: the hips, 1: the top of the chest
    case kNeckW: return neck_base + (head - neck_base) * f;
    case kHeadW: return head;
    case kHeadTopW: return {0, 1.76, 0.02};
    case kClavW: return {0.03 * side, 1.40, 0};
    case kShoulderW: return shoulder;
    case kElbowW: return shoulder + d * 0.28;
    case kWristW: return shoulder + d * 0.53;
    case kKnuckleW: return shoulder + d * 0.62;
    case kHandEndW: return shoulder + d * 0.72;
    case kButtockW: return {0.06 * side, 0.93, -0.01};
    case kHipW: return {0.09 * side, 0.90, 0};
    case kKneeW: return {0.095 * side, 0.50, 0.01};
    case kAnkleW: return {0.10 * side, 0.08, -0.02};
    case kToeW: return {0.10 * side, 0.02, 0.11};
    case kToeEndW: return {0.10 * side, 0.02, 0.18};
    case kUpperArmW: return shoulder + d * (0.28 * f);
    case kForearmW: return shoulder + d * (0.28 + 0.25 * f);
    case kThighW: return landmark(kHipW, 0, side, arms) + (landmark(kKneeW, 0, side, arms) - landmark(kHipW, 0, side, arms)) * f;
    case kShinW: return landmark(kKneeW, 0, side, arms) + (landmark(kAnkleW, 0, side, arms) - landmark(kKneeW, 0, side, arms)) * f;
    }
    return {};
}

// A row of a convention: "Left|Right" names a pair of joints (left first),
// "" an End Site ("|" a pair of them); `joint` is the source joint a map file
// would give the left (or midline) joint, -1 for none.
struct Row {
    const char *name, *parent;
    Where at;
    double f;
    Role role;
    int joint;
};

struct Joint {
    std::string name;  // "" for an End Site
    int parent;
    V3 at;
    Role role;
    double side;       // +1 left, -1 right, 0 midline
    int joint;         // for the fallback map, -1 none
};

inline std::string pick(const char *names, int k) {  // side k of "Left|Right", or the name itself
    const std::string s = names;
    const size_t bar = s.find('|');
    if (bar == std::string::npos) return s;
    return k == 0 ? s.substr(0, bar) : s.substr(bar + 1);
}

inline int right_joint(int j) {  // the right side's source joint for a left one
    switch (j) {
    case 7: return 2;
    case 8: return 3;
    case 9: return 4;
    case 10: return 5;
    case 15: return 12;
    case 16: return 13;
    case 17: return 14;
    }
    return j;
}

inline std::vector<Joint> expand(const std::vector<Row> &rows, Arms arms, const std::string &prefix) {
    std::vector<Joint> out;
    std::vector<std::string> names;  // of out, without the prefix
    for (const Row &r : rows) {
        const bool sided = std::strchr(r.name, '|') != nullptr;
        for (int k = 0; k < (sided ? 2 : 1); ++k) {
            const double side = sided ? (k == 0 ? 1 : -1) : 0;
            Joint j;
            j.name = pick(r.name, k);
            if (!j.name.empty()) j.name = prefix + j.name;
            j.parent = -1;
            if (r.parent) {
                const std::string p = pick(r.parent, k);
                for (size_t i = 0; i < names.size(); ++i)
                    if (names[i] == p) j.parent = (int)i;
                EXPECT_GE(j.parent, 0) << "no parent " << p;
            }
            j.at = landmark(r.at, r.f, side, arms);
            j.role = r.role;
            j.side = side;
            j.joint = k == 0 ? r.joint : right_joint(r.joint);
            out.push_back(j);
            names.push_back(pick(r.name, k));
        }
    }
    return out;
}

// ------------------------------------------------------ the motion written here
//
// Three seconds: a T-pose on the first frame, then (eased in over 0.4 s) a
// walk-like swing of arms and legs, the spine bending forward and back and
// twisting, the head nodding, both arms raised above the horizontal and
// lowered near the sides. Every turn is relative to the T-pose; the right side
// plays the left side's motion mirrored, half a stride later.

inline Xf rx(double d) { return judge::axis_turn({1, 0, 0}, d); }
inline Xf ry(double d) { return judge::axis_turn({0, 1, 0}, d); }
inline Xf rz(double d) { return judge::axis_turn({0, 0, 1}, d); }
inline Xf mirrored(Xf r) {  // S r S with S the reflection x -> -x
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if ((i == 0) != (j == 0)) r.m[i][j] = -r.m[i][j];
    return r;
}
inline Xf transposed(const Xf &r) {
    Xf o;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) o.m[i][j] = r.m[j][i];
    return o;
}

constexpr int kMotionFrames = 90;
constexpr double kMotionFps = 30;

inline Xf left_turn(Role role, double t, double p, int spine_n, int neck_n) {
    using std::sin;
    const double e = std::min(1.0, t / 0.4);
    switch (role) {
    case kRootMove: return ry(10 * e * sin(p)) * rz(4 * e * std::cos(p));
    case kSpineR: return ry(25 * e * sin(0.5 * p) / spine_n) * rx(30 * e * sin(kPi * t / 3) / spine_n) * rz(8 * e * std::cos(p) / spine_n);
    case kNeckR: return rx(15 * e * sin(0.7 * p) / neck_n) * ry(10 * e * sin(0.3 * p) / neck_n);
    case kHeadR: return rx(-12 * e * sin(0.7 * p)) * ry(15 * e * sin(0.4 * p));
    case kClavR: return rz(6 * e * sin(0.5 * p));
    case kUpperR: return ry(35 * e * sin(p)) * rz(e * (-15 + 55 * sin(2 * kPi * t / 2.5)));
    case kForeR: return ry(-e * (20 + 25 * (1 + sin(p))));
    case kHandR: return rz(12 * e * sin(p));
    case kThighR: return rx(-28 * e * sin(p)) * rz(4 * e);
    case kShinR: return rx(30 * e * (1 + sin(p - 1.2)));
    case kFootR: return rx(-12 * e * sin(p - 0.5));
    default: return Xf();
    }
}

// The shortest turn from the rest arm onto the T-pose arm.
inline Xf rest_to_t(Arms arms, double side) {
    const V3 a = arm_direction(arms, side), b = arm_direction(kTPose, side), c = judge::cross(a, b);
    return judge::length(c) < 1e-12 ? Xf() : judge::axis_turn(judge::unit(c), judge::angle_deg(a, b));
}

// How many joints share the spine's and the neck's turns.
struct MotionShape {
    int spine_n = 0, neck_n = 0;
};
inline MotionShape shape_of(const std::vector<Joint> &sk) {
    MotionShape s;
    for (const Joint &j : sk) s.spine_n += j.role == kSpineR, s.neck_n += j.role == kNeckR;
    return s;
}
// A joint's turn relative to its parent at time t, for a skeleton at rest in `arms`.
inline Xf joint_turn(const Joint &j, double t, const MotionShape &s, Arms arms) {
    const double p = 2 * kPi * t / 1.2;
    Xf r = j.side < 0 ? mirrored(left_turn(j.role, t, p + kPi, std::max(1, s.spine_n), std::max(1, s.neck_n)))
                      : left_turn(j.role, t, p, std::max(1, s.spine_n), std::max(1, s.neck_n));
    if (j.role == kUpperR) r = r * rest_to_t(arms, j.side);
    return r;
}
inline V3 hips_shift(double t) {
    const double e = std::min(1.0, t / 0.4), p = 2 * kPi * t / 1.2;
    return {0, 0.02 * e * std::sin(2 * p), 0.9 * t * e};
}

// ------------------------------------------------------------- BVH writer

struct CaptureStyle {
    bool z_up;          // the capture's up is +z (its front -y)
    double unit;        // capture units per metre
    const char *order;  // rotation channels, e.g. "ZXY"
};

// R = R_i(a) R_j(b) R_k(c) for the axes of `order`; angles in degrees.
inline void euler(const Xf &R, const char *order, double out[3]) {
    const int i = order[0] - 'X', j = order[1] - 'X', k = order[2] - 'X';
    const double s = ((j - i + 3) % 3 == 1) ? 1 : -1;  // even permutation of x, y, z
    const double b = std::asin(std::max(-1.0, std::min(1.0, s * R.m[i][k])));
    const double a = std::atan2(-s * R.m[j][k], R.m[k][k]), c = std::atan2(-s * R.m[i][j], R.m[i][i]);
    out[0] = a * 180 / kPi, out[1] = b * 180 / kPi, out[2] = c * 180 / kPi;
}
inline Xf about(char axis, double degrees) { return axis == 'X' ? rx(degrees) : axis == 'Y' ? ry(degrees) : rz(degrees); }

inline std::string num(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.6f", v);
    return b;
}

inline std::string write_bvh(const std::vector<Joint> &sk, const CaptureStyle &st, Arms arms) {
    const Xf Q = st.z_up ? rx(90) : Xf();  // y up -> z up
    auto place = [&](V3 v) { return judge::turn(Q, v) * st.unit; };
    const MotionShape shape = shape_of(sk);
    std::string h = "HIERARCHY\n";
    std::vector<int> order;  // joints with channels, in file order
    auto moves = [&](int j) { return j == 0 || sk[(size_t)j].role == kRootMove; };
    std::function<void(int, int)> write = [&](int j, int depth) {
        const Joint &J = sk[(size_t)j];
        const std::string pad(2 * (size_t)depth, ' ');
        const V3 off = place(J.parent < 0 ? V3{} : J.at - sk[(size_t)J.parent].at);
        if (J.name.empty()) {
            h += pad + "End Site\n" + pad + "{\n" + pad + "  OFFSET " + num(off.x) + " " + num(off.y) + " " + num(off.z) + "\n" + pad + "}\n";
            return;
        }
        h += pad + (J.parent < 0 ? "ROOT " : "JOINT ") + J.name + "\n" + pad + "{\n";
        h += pad + "  OFFSET " + num(off.x) + " " + num(off.y) + " " + num(off.z) + "\n";
        h += pad + "  CHANNELS " + (moves(j) ? "6 Xposition Yposition Zposition " : "3 ");
        for (int k = 0; k < 3; ++k) h += std::string(1, st.order[k]) + "rotation" + (k < 2 ? " " : "\n");
        order.push_back(j);
        for (size_t c = 0; c < sk.size(); ++c)
            if (sk[c].parent == j) write((int)c, depth + 1);
        h += pad + "}\n";
    };
    write(0, 0);
    char frame_time[40];
    std::snprintf(frame_time, sizeof frame_time, "%.10f", 1 / kMotionFps);
    h += "MOTION\nFrames: " + std::to_string(kMotionFrames) + "\nFrame Time: " + frame_time + "\n";
    for (int f = 0; f < kMotionFrames; ++f) {
        const double t = f / kMotionFps;
        std::string line;
        for (int j : order) {
            const Joint &J = sk[(size_t)j];
            if (moves(j)) {
                // Position channels add to the offset: the root's offset is 0.
                const V3 p = place((J.parent < 0 ? J.at : V3{}) + (J.role == kRootMove ? hips_shift(t) : V3{}));
                line += num(p.x) + " " + num(p.y) + " " + num(p.z) + " ";
            }
            const Xf L = Q * joint_turn(J, t, shape, arms) * transposed(Q);
            double e[3];
            euler(L, st.order, e);
            const Xf back = about(st.order[0], e[0]) * about(st.order[1], e[1]) * about(st.order[2], e[2]);
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(back.m[r][c], L.m[r][c], 1e-9) << J.name << " frame " << f;
            line += num(e[0]) + " " + num(e[1]) + " " + num(e[2]) + " ";
        }
        line.back() = '\n';
        h += line;
    }
    return h;
}

// ------------------------------------------- the conventions of the captures

// Segment ends named by hand: pelvis, chest (where the arm chains meet the
// spine), head, then "Left|Right" for shoulder (upper arm), elbow (forearm),
// wrist (hand), hip (thigh), knee (shin), ankle (foot). "" where the skeleton
// has no such point; "tip:Bone" for the far end of a bone's own vertices.
struct Ends {
    const char *pelvis, *chest, *head, *shoulder, *elbow, *wrist, *hip, *knee, *ankle;
};
inline std::array<std::string, judge::kPoints> point_names(const Ends &e, const std::string &prefix = "") {
    auto named = [&](const std::string &name) {  // the prefix goes after "tip:"
        if (name.empty()) return name;
        return name.rfind("tip:", 0) == 0 ? "tip:" + prefix + name.substr(4) : prefix + name;
    };
    std::array<std::string, judge::kPoints> n;
    n[judge::kPelvis] = named(e.pelvis);
    n[judge::kChest] = named(e.chest);
    n[judge::kHead] = named(e.head);
    const char *const pairs[6] = {e.shoulder, e.elbow, e.wrist, e.hip, e.knee, e.ankle};  // the points' order
    for (int k = 0; k < 6; ++k)
        for (int side = 0; side < 2; ++side) n[(size_t)(judge::kShoulderL + 2 * k + side)] = named(pick(pairs[k], side));
    return n;
}

inline const std::vector<Row> kCmuRows = {
    {"Hips", nullptr, kHipsW, 0, kRootMove, 0},
    {"LHipJoint|RHipJoint", "Hips", kHipsW, 0, kNone, -1},
    {"LeftUpLeg|RightUpLeg", "LHipJoint|RHipJoint", kHipW, 0, kThighR, 15},
    {"LeftLeg|RightLeg", "LeftUpLeg|RightUpLeg", kKneeW, 0, kShinR, 16},
    {"LeftFoot|RightFoot", "LeftLeg|RightLeg", kAnkleW, 0, kFootR, 17},
    {"LeftToeBase|RightToeBase", "LeftFoot|RightFoot", kToeW, 0, kNone, -1},
    {"|", "LeftToeBase|RightToeBase", kToeEndW, 0, kEnd, -1},
    {"LowerBack", "Hips", kHipsW, 0, kSpineR, -1},
    {"Spine", "LowerBack", kSpineW, 0.45, kSpineR, -1},
    {"Spine1", "Spine", kSpineW, 0.9, kSpineR, 1},
    {"Neck", "Spine1", kSpineW, 0.9, kNeckR, 6},
    {"Neck1", "Neck", kNeckW, 0.5, kNeckR, -1},
    {"Head", "Neck1", kHeadW, 0, kHeadR, 11},
    {"", "Head", kHeadTopW, 0, kEnd, -1},
    {"LeftShoulder|RightShoulder", "Spine1", kSpineW, 0.9, kClavR, 7},
    {"LeftArm|RightArm", "LeftShoulder|RightShoulder", kShoulderW, 0, kUpperR, 8},
    {"LeftForeArm|RightForeArm", "LeftArm|RightArm", kElbowW, 0, kForeR, 9},
    {"LeftHand|RightHand", "LeftForeArm|RightForeArm", kWristW, 0, kHandR, 10},
    {"|", "LeftHand|RightHand", kHandEndW, 0, kEnd, -1}};
inline const Ends kCmuEnds = {"Hips", "Spine1", "Head", "LeftArm|RightArm", "LeftForeArm|RightForeArm", "LeftHand|RightHand",
                       "LeftUpLeg|RightUpLeg", "LeftLeg|RightLeg", "LeftFoot|RightFoot"};

inline std::vector<Row> poser_rows(bool buttocks) {
    std::vector<Row> r = {
        {"hip", nullptr, kHipsW, 0, kRootMove, 0},
        {"abdomen", "hip", kSpineW, 0.3, kSpineR, -1},
        {"chest", "abdomen", kSpineW, 0.7, kSpineR, 1},
        {"neck", "chest", kNeckW, 0, kNeckR, 6},
        {"head", "neck", kHeadW, 0, kHeadR, 11},
        {"", "head", kHeadTopW, 0, kEnd, -1},
        {"lCollar|rCollar", "chest", kClavW, 0, kClavR, 7},
        {"lShldr|rShldr", "lCollar|rCollar", kShoulderW, 0, kUpperR, 8},
        {"lForeArm|rForeArm", "lShldr|rShldr", kElbowW, 0, kForeR, 9},
        {"lHand|rHand", "lForeArm|rForeArm", kWristW, 0, kHandR, 10},
        {"|", "lHand|rHand", kHandEndW, 0, kEnd, -1}};
    if (buttocks) r.push_back({"lButtock|rButtock", "hip", kButtockW, 0, kNone, -1});
    r.push_back({"lThigh|rThigh", buttocks ? "lButtock|rButtock" : "hip", kHipW, 0, kThighR, 15});
    r.push_back({"lShin|rShin", "lThigh|rThigh", kKneeW, 0, kShinR, 16});
    r.push_back({"lFoot|rFoot", "lShin|rShin", kAnkleW, 0, kFootR, 17});
    r.push_back({"|", "lFoot|rFoot", kToeW, 0, kEnd, -1});
    return r;
}
inline const Ends kPoserEnds = {"hip", "chest", "head", "lShldr|rShldr", "lForeArm|rForeArm", "lHand|rHand", "lThigh|rThigh",
                         "lShin|rShin", "lFoot|rFoot"};

// Shoulder is the upper arm here, Collar the clavicle, Hip the thigh.
inline const std::vector<Row> kCollarRows = {
    {"Hips", nullptr, kHipsW, 0, kRootMove, 0},
    {"Spine", "Hips", kSpineW, 0.3, kSpineR, -1},
    {"Chest", "Spine", kSpineW, 0.75, kSpineR, 1},
    {"Neck", "Chest", kNeckW, 0, kNeckR, 6},
    {"Head", "Neck", kHeadW, 0, kHeadR, 11},
    {"", "Head", kHeadTopW, 0, kEnd, -1},
    {"LeftCollar|RightCollar", "Chest", kClavW, 0, kClavR, 7},
    {"LeftShoulder|RightShoulder", "LeftCollar|RightCollar", kShoulderW, 0, kUpperR, 8},
    {"LeftElbow|RightElbow", "LeftShoulder|RightShoulder", kElbowW, 0, kForeR, 9},
    {"LeftWrist|RightWrist", "LeftElbow|RightElbow", kWristW, 0, kHandR, 10},
    {"|", "LeftWrist|RightWrist", kHandEndW, 0, kEnd, -1},
    {"LeftHip|RightHip", "Hips", kHipW, 0, kThighR, 15},
    {"LeftKnee|RightKnee", "LeftHip|RightHip", kKneeW, 0, kShinR, 16},
    {"LeftAnkle|RightAnkle", "LeftKnee|RightKnee", kAnkleW, 0, kFootR, 17},
    {"LeftToe|RightToe", "LeftAnkle|RightAnkle", kToeW, 0, kNone, -1},
    {"|", "LeftToe|RightToe", kToeEndW, 0, kEnd, -1}};
inline const Ends kCollarEnds = {"Hips", "Chest", "Head", "LeftShoulder|RightShoulder", "LeftElbow|RightElbow",
                          "LeftWrist|RightWrist", "LeftHip|RightHip", "LeftKnee|RightKnee", "LeftAnkle|RightAnkle"};

inline const std::vector<Row> kMixamoRows = {
    {"Hips", nullptr, kHipsW, 0, kRootMove, 0},
    {"Spine", "Hips", kSpineW, 0.2, kSpineR, -1},
    {"Spine1", "Spine", kSpineW, 0.42, kSpineR, -1},
    {"Spine2", "Spine1", kSpineW, 0.64, kSpineR, -1},
    {"Spine3", "Spine2", kSpineW, 0.86, kSpineR, 1},
    {"Neck", "Spine3", kNeckW, 0, kNeckR, 6},
    {"Neck1", "Neck", kNeckW, 0.5, kNeckR, -1},
    {"Head", "Neck1", kHeadW, 0, kHeadR, 11},
    {"", "Head", kHeadTopW, 0, kEnd, -1},
    {"LeftShoulder|RightShoulder", "Spine3", kClavW, 0, kClavR, 7},
    {"LeftArm|RightArm", "LeftShoulder|RightShoulder", kShoulderW, 0, kUpperR, 8},
    {"LeftForeArm|RightForeArm", "LeftArm|RightArm", kElbowW, 0, kForeR, 9},
    {"LeftHand|RightHand", "LeftForeArm|RightForeArm", kWristW, 0, kHandR, 10},
    {"LeftHandMiddle1|RightHandMiddle1", "LeftHand|RightHand", kKnuckleW, 0, kNone, -1},
    {"|", "LeftHandMiddle1|RightHandMiddle1", kHandEndW, 0, kEnd, -1},
    {"LeftUpLeg|RightUpLeg", "Hips", kHipW, 0, kThighR, 15},
    {"LeftLeg|RightLeg", "LeftUpLeg|RightUpLeg", kKneeW, 0, kShinR, 16},
    {"LeftFoot|RightFoot", "LeftLeg|RightLeg", kAnkleW, 0, kFootR, 17},
    {"LeftToeBase|RightToeBase", "LeftFoot|RightFoot", kToeW, 0, kNone, -1},
    {"|", "LeftToeBase|RightToeBase", kToeEndW, 0, kEnd, -1}};
inline const Ends kMixamoEnds = {"Hips", "Spine3", "Head", "LeftArm|RightArm", "LeftForeArm|RightForeArm", "LeftHand|RightHand",
                          "LeftUpLeg|RightUpLeg", "LeftLeg|RightLeg", "LeftFoot|RightFoot"};

// The biped's legs hang from its first spine link and its clavicles from its
// neck; names hold spaces.
inline const std::vector<Row> kBipedRows = {
    {"Bip01", nullptr, kHipsW, 0, kRootMove, -1},
    {"Bip01 Pelvis", "Bip01", kHipsW, 0, kNone, 0},
    {"Bip01 Spine", "Bip01 Pelvis", kSpineW, 0.12, kSpineR, -1},
    {"Bip01 L Thigh|Bip01 R Thigh", "Bip01 Spine", kHipW, 0, kThighR, 15},
    {"Bip01 L Calf|Bip01 R Calf", "Bip01 L Thigh|Bip01 R Thigh", kKneeW, 0, kShinR, 16},
    {"Bip01 L Foot|Bip01 R Foot", "Bip01 L Calf|Bip01 R Calf", kAnkleW, 0, kFootR, 17},
    {"Bip01 L Toe0|Bip01 R Toe0", "Bip01 L Foot|Bip01 R Foot", kToeW, 0, kNone, -1},
    {"|", "Bip01 L Toe0|Bip01 R Toe0", kToeEndW, 0, kEnd, -1},
    {"Bip01 Spine1", "Bip01 Spine", kSpineW, 0.45, kSpineR, -1},
    {"Bip01 Spine2", "Bip01 Spine1", kSpineW, 0.78, kSpineR, 1},
    {"Bip01 Neck", "Bip01 Spine2", kNeckW, 0, kNeckR, 6},
    {"Bip01 L Clavicle|Bip01 R Clavicle", "Bip01 Neck", kClavW, 0, kClavR, 7},
    {"Bip01 L UpperArm|Bip01 R UpperArm", "Bip01 L Clavicle|Bip01 R Clavicle", kShoulderW, 0, kUpperR, 8},
    {"Bip01 L Forearm|Bip01 R Forearm", "Bip01 L UpperArm|Bip01 R UpperArm", kElbowW, 0, kForeR, 9},
    {"Bip01 L Hand|Bip01 R Hand", "Bip01 L Forearm|Bip01 R Forearm", kWristW, 0, kHandR, 10},
    {"Bip01 L Finger2|Bip01 R Finger2", "Bip01 L Hand|Bip01 R Hand", kKnuckleW, 0, kNone, -1},
    {"|", "Bip01 L Finger2|Bip01 R Finger2", kHandEndW, 0, kEnd, -1},
    {"Bip01 Head", "Bip01 Neck", kHeadW, 0, kHeadR, 11},
    {"", "Bip01 Head", kHeadTopW, 0, kEnd, -1}};
inline const Ends kBipedEnds = {"Bip01 Pelvis", "Bip01 Neck", "Bip01 Head", "Bip01 L UpperArm|Bip01 R UpperArm",
                         "Bip01 L Forearm|Bip01 R Forearm", "Bip01 L Hand|Bip01 R Hand", "Bip01 L Thigh|Bip01 R Thigh",
                         "Bip01 L Calf|Bip01 R Calf", "Bip01 L Foot|Bip01 R Foot"};

// A Blender metarig's names: the pelvis bone is called "spine".
inline const std::vector<Row> kBlenderRows = {
    {"spine", nullptr, kHipsW, 0, kRootMove, 0},
    {"spine.001", "spine", kSpineW, 0.25, kSpineR, -1},
    {"spine.002", "spine.001", kSpineW, 0.5, kSpineR, -1},
    {"spine.003", "spine.002", kSpineW, 0.78, kSpineR, 1},
    {"spine.004", "spine.003", kNeckW, 0, kNeckR, 6},
    {"spine.005", "spine.004", kNeckW, 0.5, kNeckR, -1},
    {"spine.006", "spine.005", kHeadW, 0, kHeadR, 11},
    {"", "spine.006", kHeadTopW, 0, kEnd, -1},
    {"shoulder.L|shoulder.R", "spine.003", kClavW, 0, kClavR, 7},
    {"upper_arm.L|upper_arm.R", "shoulder.L|shoulder.R", kShoulderW, 0, kUpperR, 8},
    {"forearm.L|forearm.R", "upper_arm.L|upper_arm.R", kElbowW, 0, kForeR, 9},
    {"hand.L|hand.R", "forearm.L|forearm.R", kWristW, 0, kHandR, 10},
    {"f_middle.01.L|f_middle.01.R", "hand.L|hand.R", kKnuckleW, 0, kNone, -1},
    {"|", "f_middle.01.L|f_middle.01.R", kHandEndW, 0, kEnd, -1},
    {"thigh.L|thigh.R", "spine", kHipW, 0, kThighR, 15},
    {"shin.L|shin.R", "thigh.L|thigh.R", kKneeW, 0, kShinR, 16},
    {"foot.L|foot.R", "shin.L|shin.R", kAnkleW, 0, kFootR, 17},
    {"toe.L|toe.R", "foot.L|foot.R", kToeW, 0, kNone, -1},
    {"|", "toe.L|toe.R", kToeEndW, 0, kEnd, -1}};
inline const Ends kBlenderEnds = {"spine", "spine.003", "spine.006", "upper_arm.L|upper_arm.R", "forearm.L|forearm.R",
                           "hand.L|hand.R", "thigh.L|thigh.R", "shin.L|shin.R", "foot.L|foot.R"};

// A root at the floor above the pelvis, which carries the motion.
inline const std::vector<Row> kUnrealRows = {
    {"root", nullptr, kFloor, 0, kNone, -1},
    {"pelvis", "root", kHipsW, 0, kRootMove, 0},
    {"spine_01", "pelvis", kSpineW, 0.2, kSpineR, -1},
    {"spine_02", "spine_01", kSpineW, 0.5, kSpineR, -1},
    {"spine_03", "spine_02", kSpineW, 0.8, kSpineR, 1},
    {"neck_01", "spine_03", kNeckW, 0, kNeckR, 6},
    {"head", "neck_01", kHeadW, 0, kHeadR, 11},
    {"", "head", kHeadTopW, 0, kEnd, -1},
    {"clavicle_l|clavicle_r", "spine_03", kClavW, 0, kClavR, 7},
    {"upperarm_l|upperarm_r", "clavicle_l|clavicle_r", kShoulderW, 0, kUpperR, 8},
    {"lowerarm_l|lowerarm_r", "upperarm_l|upperarm_r", kElbowW, 0, kForeR, 9},
    {"hand_l|hand_r", "lowerarm_l|lowerarm_r", kWristW, 0, kHandR, 10},
    {"middle_01_l|middle_01_r", "hand_l|hand_r", kKnuckleW, 0, kNone, -1},
    {"|", "middle_01_l|middle_01_r", kHandEndW, 0, kEnd, -1},
    {"thigh_l|thigh_r", "pelvis", kHipW, 0, kThighR, 15},
    {"calf_l|calf_r", "thigh_l|thigh_r", kKneeW, 0, kShinR, 16},
    {"foot_l|foot_r", "calf_l|calf_r", kAnkleW, 0, kFootR, 17},
    {"ball_l|ball_r", "foot_l|foot_r", kToeW, 0, kNone, -1},
    {"|", "ball_l|ball_r", kToeEndW, 0, kEnd, -1}};
inline const Ends kUnrealEnds = {"pelvis", "spine_03", "head", "upperarm_l|upperarm_r", "lowerarm_l|lowerarm_r", "hand_l|hand_r",
                          "thigh_l|thigh_r", "calf_l|calf_r", "foot_l|foot_r"};

// Twist-split limbs in Blender's naming (a capture here, and a rig below):
// each upper arm, forearm, thigh and shin two bones (".01", ".02"), the
// clavicle "shoulder", neck and head "spine.004" to "spine.006".
inline const std::vector<Row> kTwistRows = {
    {"spine", nullptr, kHipsW, 0, kRootMove, 0},
    {"spine.001", "spine", kSpineW, 0.25, kSpineR, -1},
    {"spine.002", "spine.001", kSpineW, 0.5, kSpineR, -1},
    {"spine.003", "spine.002", kSpineW, 0.78, kSpineR, 1},
    {"spine.004", "spine.003", kNeckW, 0, kNeckR, 6},
    {"spine.005", "spine.004", kNeckW, 0.5, kNeckR, -1},
    {"spine.006", "spine.005", kHeadW, 0, kHeadR, 11},
    {"spine.006_end", "spine.006", kHeadTopW, 0, kNone, -1},
    {"shoulder.L|shoulder.R", "spine.003", kClavW, 0, kClavR, 7},
    {"upper_arm.L.01|upper_arm.R.01", "shoulder.L|shoulder.R", kShoulderW, 0, kUpperR, 8},
    {"upper_arm.L.02|upper_arm.R.02", "upper_arm.L.01|upper_arm.R.01", kUpperArmW, 0.5, kNone, -1},
    {"forearm.L.01|forearm.R.01", "upper_arm.L.02|upper_arm.R.02", kElbowW, 0, kForeR, 9},
    {"forearm.L.02|forearm.R.02", "forearm.L.01|forearm.R.01", kForearmW, 0.5, kNone, -1},
    {"hand.L|hand.R", "forearm.L.02|forearm.R.02", kWristW, 0, kHandR, 10},
    {"f_middle.01.L|f_middle.01.R", "hand.L|hand.R", kKnuckleW, 0, kNone, -1},
    {"f_middle.end.L|f_middle.end.R", "f_middle.01.L|f_middle.01.R", kHandEndW, 0, kNone, -1},
    {"thigh.L.01|thigh.R.01", "spine", kHipW, 0, kThighR, 15},
    {"thigh.L.02|thigh.R.02", "thigh.L.01|thigh.R.01", kThighW, 0.5, kNone, -1},
    {"shin.L.01|shin.R.01", "thigh.L.02|thigh.R.02", kKneeW, 0, kShinR, 16},
    {"shin.L.02|shin.R.02", "shin.L.01|shin.R.01", kShinW, 0.5, kNone, -1},
    {"foot.L|foot.R", "shin.L.02|shin.R.02", kAnkleW, 0, kFootR, 17},
    {"toe.L|toe.R", "foot.L|foot.R", kToeW, 0, kNone, -1},
    {"toe.end.L|toe.end.R", "toe.L|toe.R", kToeEndW, 0, kNone, -1}};
inline const Ends kTwistEnds = {"spine", "spine.003", "spine.006", "upper_arm.L.01|upper_arm.R.01", "forearm.L.01|forearm.R.01",
                                "hand.L|hand.R", "thigh.L.01|thigh.R.01", "shin.L.01|shin.R.01", "foot.L|foot.R"};

struct CaptureCase {
    const char *column;
    std::vector<Row> rows;
    Ends ends;
    const char *prefix;
    Arms arms;
    CaptureStyle style;
};
inline std::vector<CaptureCase> written_captures() {
    return {
        {"cmu", kCmuRows, kCmuEnds, "", kTPose, {false, 1, "ZYX"}},
        {"poser", poser_rows(false), kPoserEnds, "", kTPose, {false, 1, "ZXY"}},
        {"poser-cm", poser_rows(true), kPoserEnds, "", kArmsDown, {false, 100, "ZXY"}},
        {"collar", kCollarRows, kCollarEnds, "", kTPose, {false, 1, "ZXY"}},
        {"mixamo", kMixamoRows, kMixamoEnds, "", kTPose, {false, 1, "ZYX"}},
        {"mixamo-z-cm", kMixamoRows, kMixamoEnds, "mixamorig:", kAPose, {true, 100, "ZXY"}},
        {"biped", kBipedRows, kBipedEnds, "", kArmsDown, {false, 1, "ZYX"}},
        {"blender", kBlenderRows, kBlenderEnds, "", kAPose, {false, 1, "XYZ"}},
        {"unreal", kUnrealRows, kUnrealEnds, "", kAPose, {false, 1, "ZYX"}},
        {"unreal-z-cm", kUnrealRows, kUnrealEnds, "", kArmsDown, {true, 100, "YXZ"}},
        {"twist-split", kTwistRows, kTwistEnds, "", kAPose, {false, 1, "XYZ"}},
    };
}

// A map file naming every joint a row gives a source joint.
inline std::string map_of(const std::vector<Joint> &sk) {
    std::string m = "{\"joints\": {";
    bool first = true;
    for (const Joint &j : sk) {
        if (j.joint < 0 || j.name.empty()) continue;
        m += std::string(first ? "" : ", ") + "\"" + std::to_string(j.joint) + "\": \"" + j.name + "\"";
        first = false;
    }
    return m + "}}";
}

// ------------------------------------------------- a humanoid glTF written here
//
// Mixamo-like: Hips -> Spine -> Spine1 -> Spine2 -> Neck -> Head -> HeadTop_End,
// clavicles on Spine2, forearms, hands with a middle finger, feet with toes;
// every joint a bone whose rest frame runs along it (not the identity), a box
// of skin on each, and the procedural motion as its own clip.

inline const std::vector<Row> kHumanoidRows = {
    {"Hips", nullptr, kHipsW, 0, kRootMove, 0},
    {"Spine", "Hips", kSpineW, 0.25, kSpineR, -1},
    {"Spine1", "Spine", kSpineW, 0.5, kSpineR, -1},
    {"Spine2", "Spine1", kSpineW, 0.78, kSpineR, -1},
    {"Neck", "Spine2", kNeckW, 0, kNeckR, -1},
    {"Head", "Neck", kHeadW, 0, kHeadR, -1},
    {"HeadTop_End", "Head", kHeadTopW, 0, kNone, -1},
    {"LeftShoulder|RightShoulder", "Spine2", kClavW, 0, kClavR, -1},
    {"LeftArm|RightArm", "LeftShoulder|RightShoulder", kShoulderW, 0, kUpperR, -1},
    {"LeftForeArm|RightForeArm", "LeftArm|RightArm", kElbowW, 0, kForeR, -1},
    {"LeftHand|RightHand", "LeftForeArm|RightForeArm", kWristW, 0, kHandR, -1},
    {"LeftHandMiddle1|RightHandMiddle1", "LeftHand|RightHand", kKnuckleW, 0, kNone, -1},
    {"LeftHandMiddle_End|RightHandMiddle_End", "LeftHandMiddle1|RightHandMiddle1", kHandEndW, 0, kNone, -1},
    {"LeftUpLeg|RightUpLeg", "Hips", kHipW, 0, kThighR, -1},
    {"LeftLeg|RightLeg", "LeftUpLeg|RightUpLeg", kKneeW, 0, kShinR, -1},
    {"LeftFoot|RightFoot", "LeftLeg|RightLeg", kAnkleW, 0, kFootR, -1},
    {"LeftToeBase|RightToeBase", "LeftFoot|RightFoot", kToeW, 0, kNone, -1},
    {"LeftToe_End|RightToe_End", "LeftToeBase|RightToeBase", kToeEndW, 0, kNone, -1}};
inline const Ends kHumanoidEnds = {"Hips", "Spine2", "Head", "LeftArm|RightArm", "LeftForeArm|RightForeArm", "LeftHand|RightHand",
                            "LeftUpLeg|RightUpLeg", "LeftLeg|RightLeg", "LeftFoot|RightFoot"};

// The rigs new users met, as humanoids written here (rows of the matrix):
//  - twist-split limbs in Blender's naming (kTwistRows, above);
//  - the legs hung beside the hips: a "Body" bone on the floor carries both
//    "Hips" (with the spine) and the thighs;
//  - the humanoid's joints without names (humanoid_gltf with `named` false).
inline std::vector<Row> body_hips_rows() {
    std::vector<Row> r = {{"Body", nullptr, kFloor, 0, kNone, -1}, {"Hips", "Body", kHipsW, 0, kRootMove, 0}};
    for (size_t k = 1; k < kHumanoidRows.size(); ++k) {
        Row row = kHumanoidRows[k];
        if (std::strcmp(row.name, "LeftUpLeg|RightUpLeg") == 0) row.parent = "Body";
        r.push_back(row);
    }
    return r;
}

// A rest frame whose y axis runs along `along`, z towards the front (or up).
inline Xf frame_along(V3 along) {
    const V3 y = judge::unit(along);
    V3 hint{0, 0, 1};
    if (std::fabs(judge::dot(y, hint)) > 0.9) hint = {0, 1, 0};
    const V3 x = judge::unit(judge::cross(y, hint)), z = judge::cross(x, y);
    Xf r;
    const V3 c[3] = {x, y, z};
    for (int k = 0; k < 3; ++k) r.m[0][k] = c[k].x, r.m[1][k] = c[k].y, r.m[2][k] = c[k].z;
    return r;
}
inline std::array<double, 4> quat_of(const Xf &r) {  // x, y, z, w of a rotation
    const double tr = r.m[0][0] + r.m[1][1] + r.m[2][2];
    double w, x, y, z;
    if (tr > 0) {
        const double s = 2 * std::sqrt(tr + 1);
        w = s / 4, x = (r.m[2][1] - r.m[1][2]) / s, y = (r.m[0][2] - r.m[2][0]) / s, z = (r.m[1][0] - r.m[0][1]) / s;
    } else if (r.m[0][0] > r.m[1][1] && r.m[0][0] > r.m[2][2]) {
        const double s = 2 * std::sqrt(1 + r.m[0][0] - r.m[1][1] - r.m[2][2]);
        w = (r.m[2][1] - r.m[1][2]) / s, x = s / 4, y = (r.m[0][1] + r.m[1][0]) / s, z = (r.m[0][2] + r.m[2][0]) / s;
    } else if (r.m[1][1] > r.m[2][2]) {
        const double s = 2 * std::sqrt(1 + r.m[1][1] - r.m[0][0] - r.m[2][2]);
        w = (r.m[0][2] - r.m[2][0]) / s, x = (r.m[0][1] + r.m[1][0]) / s, y = s / 4, z = (r.m[1][2] + r.m[2][1]) / s;
    } else {
        const double s = 2 * std::sqrt(1 + r.m[2][2] - r.m[0][0] - r.m[1][1]);
        w = (r.m[1][0] - r.m[0][1]) / s, x = (r.m[0][2] + r.m[2][0]) / s, y = (r.m[1][2] + r.m[2][1]) / s, z = s / 4;
    }
    return {x, y, z, w};
}

struct GltfText {
    std::string bin, views, accessors;
    int view_count = 0, accessor_count = 0;
    int add(const void *data, size_t bytes, int component, const char *type, size_t count, const std::string &extra = "") {
        while (bin.size() % 4) bin.push_back(0);
        views += std::string(view_count ? "," : "") + "{\"buffer\":0,\"byteOffset\":" + std::to_string(bin.size()) +
                 ",\"byteLength\":" + std::to_string(bytes) + "}";
        bin.append(static_cast<const char *>(data), bytes);
        accessors += std::string(accessor_count ? "," : "") + "{\"bufferView\":" + std::to_string(view_count++) +
                     ",\"componentType\":" + std::to_string(component) + ",\"type\":\"" + type + "\",\"count\":" +
                     std::to_string(count) + extra + "}";
        return accessor_count++;
    }
    int floats(const std::vector<float> &v, const char *type, size_t per, const std::string &extra = "") {
        return add(v.data(), 4 * v.size(), 5126, type, v.size() / per, extra);
    }
    std::string uri() const {
        static const char *b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string s = "data:application/octet-stream;base64,";
        const auto *b = reinterpret_cast<const uint8_t *>(bin.data());
        for (size_t i = 0; i < bin.size(); i += 3) {
            const uint32_t v = (uint32_t)b[i] << 16 | (i + 1 < bin.size() ? b[i + 1] << 8 : 0) | (i + 2 < bin.size() ? b[i + 2] : 0);
            s += b64[v >> 18 & 63];
            s += b64[v >> 12 & 63];
            s += i + 1 < bin.size() ? b64[v >> 6 & 63] : '=';
            s += i + 2 < bin.size() ? b64[v & 63] : '=';
        }
        return s;
    }
};
inline std::string nums(std::initializer_list<double> v) {
    std::string s = "[";
    char b[40];
    for (double x : v) {
        std::snprintf(b, sizeof b, "%s%.9g", s.size() > 1 ? "," : "", x);
        s += b;
    }
    return s + "]";
}

// The humanoid glTF of `rows` (the Mixamo-like humanoid by default); with
// `named` false its joints carry no names.
inline std::string humanoid_gltf(Arms arms, const std::vector<Row> &rows = kHumanoidRows, const std::string &prefix = "mixamorig:",
                                 bool named = true) {
    const std::vector<Joint> sk = expand(rows, arms, prefix);
    const size_t n = sk.size();
    const MotionShape shape = shape_of(sk);
    std::vector<int> first_child(n, -1);
    for (size_t j = n; j-- > 0;)
        if (sk[j].parent >= 0) first_child[(size_t)sk[j].parent] = (int)j;
    std::vector<Xf> W(n);  // rest frames (rotation only)
    for (size_t j = 0; j < n; ++j)
        W[j] = frame_along(first_child[j] >= 0 ? sk[(size_t)first_child[j]].at - sk[j].at : sk[j].at - sk[(size_t)sk[j].parent].at);
    auto parent_frame = [&](size_t j) { return sk[j].parent < 0 ? Xf() : W[(size_t)sk[j].parent]; };
    auto parent_at = [&](size_t j) { return sk[j].parent < 0 ? V3{} : sk[(size_t)sk[j].parent].at; };

    GltfText g;
    // Nodes: 0 the armature, 1 + j the joints, n + 1 the body.
    std::string nodes = "{\"name\":\"Armature\",\"children\":[1]}";
    for (size_t j = 0; j < n; ++j) {
        const Xf Pt = transposed(parent_frame(j));
        const auto q = quat_of(Pt * W[j]);
        const V3 t = judge::turn(Pt, sk[j].at - parent_at(j));
        nodes += std::string(",{") + (named ? "\"name\":\"" + sk[j].name + "\"," : "") + "\"translation\":" + nums({t.x, t.y, t.z}) + ",\"rotation\":" + nums({q[0], q[1], q[2], q[3]});
        std::string kids;
        for (size_t c = 0; c < n; ++c)
            if (sk[c].parent == (int)j) kids += (kids.empty() ? "" : ",") + std::to_string(c + 1);
        if (!kids.empty()) nodes += ",\"children\":[" + kids + "]";
        nodes += "}";
    }
    nodes += ",{\"name\":\"Body\",\"mesh\":0,\"skin\":0}";

    // Skin: a box around each joint's segment to its first child, bound to it.
    std::vector<float> pos, wgt, ibm;
    std::vector<uint16_t> jnt, idx;
    for (size_t j = 0; j < n; ++j) {
        const Xf inv = transposed(W[j]);
        const V3 ti = judge::turn(inv, sk[j].at) * -1.0;
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) ibm.push_back(r == 3 ? (c == 3 ? 1.0f : 0.0f) : (float)(c == 3 ? (r == 0 ? ti.x : r == 1 ? ti.y : ti.z) : inv.m[r][c]));
        if (first_child[j] < 0) continue;
        const Role role = sk[j].role;
        const double w = role == kRootMove || role == kSpineR ? 0.11 : role == kHeadR ? 0.09 : role == kThighR ? 0.07
                         : role == kNone ? 0.02 : 0.045;
        const V3 a = sk[j].at, b = sk[(size_t)first_child[j]].at;
        const V3 ax{W[j].m[0][0], W[j].m[1][0], W[j].m[2][0]}, az{W[j].m[0][2], W[j].m[1][2], W[j].m[2][2]};
        const uint16_t base = (uint16_t)(pos.size() / 3);
        for (int e = 0; e < 2; ++e)
            for (int k = 0; k < 4; ++k) {
                const V3 p = (e ? b : a) + ax * (k & 1 ? w : -w) + az * (k & 2 ? w : -w);
                pos.insert(pos.end(), {(float)p.x, (float)p.y, (float)p.z});
                jnt.insert(jnt.end(), {(uint16_t)j, 0, 0, 0});
                wgt.insert(wgt.end(), {1, 0, 0, 0});
            }
        static const uint16_t kFaces[12][3] = {{0, 1, 3}, {0, 3, 2}, {4, 7, 5}, {4, 6, 7}, {0, 4, 5}, {0, 5, 1},
                                               {2, 3, 7}, {2, 7, 6}, {0, 2, 6}, {0, 6, 4}, {1, 5, 7}, {1, 7, 3}};
        for (const auto &f : kFaces)
            for (uint16_t c : f) idx.push_back((uint16_t)(base + c));
    }
    const int P = g.floats(pos, "VEC3", 3), J = g.add(jnt.data(), 2 * jnt.size(), 5123, "VEC4", jnt.size() / 4),
              Wt = g.floats(wgt, "VEC4", 4), I = g.add(idx.data(), 2 * idx.size(), 5123, "SCALAR", idx.size()),
              B = g.floats(ibm, "MAT4", 16);
    std::string joints;
    for (size_t j = 0; j < n; ++j) joints += (j ? "," : "") + std::to_string(j + 1);

    // The clip: every joint's rotation and the hips' translation at 30 keys a second.
    std::vector<float> times;
    for (int f = 0; f < kMotionFrames; ++f) times.push_back((float)(f / kMotionFps));
    const int T = g.floats(times, "SCALAR", 1, ",\"min\":[0],\"max\":[" + num(times.back()) + "]");
    std::string samplers, channels;
    int s = 0;
    for (size_t j = 0; j < n; ++j) {
        std::vector<float> rot, tr;
        for (int f = 0; f < kMotionFrames; ++f) {
            const double t = f / kMotionFps;
            const auto q = quat_of(transposed(parent_frame(j)) * joint_turn(sk[j], t, shape, arms) * W[j]);
            rot.insert(rot.end(), {(float)q[0], (float)q[1], (float)q[2], (float)q[3]});
            const V3 p = sk[j].at + hips_shift(t);
            tr.insert(tr.end(), {(float)p.x, (float)p.y, (float)p.z});
        }
        const bool root = sk[j].parent < 0;
        for (int path = 0; path < (root ? 2 : 1); ++path) {
            const int out = path ? g.floats(tr, "VEC3", 3) : g.floats(rot, "VEC4", 4);
            samplers += std::string(s ? "," : "") + "{\"input\":" + std::to_string(T) + ",\"output\":" + std::to_string(out) + "}";
            channels += std::string(s ? "," : "") + "{\"sampler\":" + std::to_string(s) + ",\"target\":{\"node\":" +
                        std::to_string(j + 1) + ",\"path\":\"" + (path ? "translation" : "rotation") + "\"}}";
            ++s;
        }
    }
    return "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0," + std::to_string(n + 1) + "]}],\"nodes\":[" + nodes +
           "],\"meshes\":[{\"name\":\"Body\",\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(P) + ",\"JOINTS_0\":" +
           std::to_string(J) + ",\"WEIGHTS_0\":" + std::to_string(Wt) + "},\"indices\":" + std::to_string(I) +
           "}]}],\"skins\":[{\"joints\":[" + joints + "],\"inverseBindMatrices\":" + std::to_string(B) +
           "}],\"animations\":[{\"name\":\"motion\",\"samplers\":[" + samplers + "],\"channels\":[" + channels +
           "]}],\"accessors\":[" + g.accessors + "],\"bufferViews\":[" + g.views + "],\"buffers\":[{\"byteLength\":" +
           std::to_string(g.bin.size()) + ",\"uri\":\"" + g.uri() + "\"}]}";
}

}  // namespace fixtures
