/*
 * Builds a sample humanoid rig and a procedural walk-and-reach motion for it, all in double
 * precision and rounded to float only when written out. sample_character places 18 source joints,
 * then builds bones through Builder::add, which keeps every bone's bind frame so that later
 * children can derive rest_local from their parent. It then wraps the bones in capsule meshes and
 * a torus belt whose vertices get smooth chain weights, and append_piece copies each Piece into
 * the rig's vertex, weight, triangle and part lists. sample_motion runs one forward-kinematics
 * pass over kSourceParent for a time t and returns 18 row-major 3x4 world matrices; sample_walk
 * samples it frame by frame.
 */
#include "sample_character.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace zkit {

// Parent of each source joint, -1 for the root. Every parent index is lower than its child's,
// which sample_motion's single in-order pass relies on: world[p] and pos[p] are always filled
// before joint j reads them.
const int kSourceParent[18] = {-1, 0, 1, 2, 3, 4, 1, 1, 7, 8, 9, 6, 0, 12, 13, 0, 15, 16};

namespace {

constexpr double kPi = 3.14159265358979323846;
// Degrees-to-radians factor; angles below are written as a number of degrees times kDeg.
constexpr double kDeg = kPi / 180.0;

// ---------------------------------------------------------------------------
// Small double-precision geometry. The character is built in double and
// rounded to float once, when it is written into the rig.

struct V3 {
    double x = 0, y = 0, z = 0;
};
// Plain componentwise vector operations. normalize divides by the length without a guard, so a
// zero vector gives non-finite components.
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double length(V3 a) { return std::sqrt(dot(a, a)); }
V3 normalize(V3 a) { return a * (1.0 / length(a)); }
V3 mirror_x(V3 a) { return {-a.x, a.y, a.z}; }
V3 lerp(V3 a, V3 b, double t) { return a + (b - a) * t; }

// Hermite smoothstep: 0 at or below e0, 1 at or above e1, and smooth between. For example,
// smoothstep(0, 1, 0.25) gives 0.0625 * 2.5 = 0.15625, and the midpoint gives 0.5.
double smoothstep(double e0, double e1, double x) {
    double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// Row-major 3x3.
struct M3 {
    // The default value is the identity, so M3{} serves as "no rotation", and every q[] entry that
    // sample_motion never assigns stays identity.
    double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double operator()(int r, int c) const { return m[3 * r + c]; }
};
// Row-by-column product, so (a * b) * v applies b first and then a.
M3 operator*(const M3 &a, const M3 &b) {
    M3 o;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) o.m[3 * r + c] = a(r, 0) * b(0, c) + a(r, 1) * b(1, c) + a(r, 2) * b(2, c);
    return o;
}
V3 operator*(const M3 &a, V3 v) {
    return {a(0, 0) * v.x + a(0, 1) * v.y + a(0, 2) * v.z, a(1, 0) * v.x + a(1, 1) * v.y + a(1, 2) * v.z,
            a(2, 0) * v.x + a(2, 1) * v.y + a(2, 2) * v.z};
}
// For a rotation, the transpose is also its inverse, which inverse() and sample_motion rely on.
M3 transpose(const M3 &a) {
    M3 o;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) o.m[3 * r + c] = a(c, r);
    return o;
}
// Puts x, y and z in the columns, so the matrix maps the local axes onto those three world
// directions.
M3 from_columns(V3 x, V3 y, V3 z) { return M3{{x.x, y.x, z.x, x.y, y.y, z.y, x.z, y.z, z.z}}; }
// Rodrigues' formula with a normalized axis, so the axis length does not matter; positive angles
// turn right-handed. For example, rot_z(90 degrees) has rows (0,-1,0), (1,0,0), (0,0,1) and maps
// (1,0,0) to (0,1,0).
M3 axis_angle(V3 axis, double angle) {
    V3 u = normalize(axis);
    double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    return M3{{t * u.x * u.x + c, t * u.x * u.y - s * u.z, t * u.x * u.z + s * u.y,
               t * u.x * u.y + s * u.z, t * u.y * u.y + c, t * u.y * u.z - s * u.x,
               t * u.x * u.z - s * u.y, t * u.y * u.z + s * u.x, t * u.z * u.z + c}};
}
M3 rot_x(double a) { return axis_angle({1, 0, 0}, a); }
M3 rot_y(double a) { return axis_angle({0, 1, 0}, a); }
M3 rot_z(double a) { return axis_angle({0, 0, 1}, a); }

// The rotation that turns direction `from` into direction `to` about their
// common perpendicular.
M3 rotation_between(V3 from, V3 to) {
    V3 a = normalize(from), b = normalize(to), axis = cross(a, b);
    // atan2 of the sine and cosine keeps the angle accurate near 0 and near 180 degrees, where
    // acos or asin alone would lose precision.
    double s = length(axis), c = dot(a, b);
    // Nearly parallel directions return the identity, and so do exactly opposite ones: their cross
    // product vanishes too, so an opposite target gets no turn.
    if (s < 1e-12) return M3{};
    return axis_angle(axis, std::atan2(s, c));
}

// Unit quaternions, only to blend two rotations.
struct Quat {
    double w, x, y, z;
};
Quat to_quat(const M3 &m) {
    // Trace-based conversion; each branch divides by the largest term so that s stays well away
    // from zero. The identity has trace 3, giving s = 4 and q = (1, 0, 0, 0).
    double tr = m(0, 0) + m(1, 1) + m(2, 2);
    Quat q;
    if (tr > 0) {
        double s = std::sqrt(tr + 1.0) * 2;
        q = {0.25 * s, (m(2, 1) - m(1, 2)) / s, (m(0, 2) - m(2, 0)) / s, (m(1, 0) - m(0, 1)) / s};
    } else if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
        double s = std::sqrt(1.0 + m(0, 0) - m(1, 1) - m(2, 2)) * 2;
        q = {(m(2, 1) - m(1, 2)) / s, 0.25 * s, (m(0, 1) + m(1, 0)) / s, (m(0, 2) + m(2, 0)) / s};
    } else if (m(1, 1) > m(2, 2)) {
        double s = std::sqrt(1.0 + m(1, 1) - m(0, 0) - m(2, 2)) * 2;
        q = {(m(0, 2) - m(2, 0)) / s, (m(0, 1) + m(1, 0)) / s, 0.25 * s, (m(1, 2) + m(2, 1)) / s};
    } else {
        double s = std::sqrt(1.0 + m(2, 2) - m(0, 0) - m(1, 1)) * 2;
        q = {(m(1, 0) - m(0, 1)) / s, (m(0, 2) + m(2, 0)) / s, (m(1, 2) + m(2, 1)) / s, 0.25 * s};
    }
    return q;
}
M3 to_m3(Quat q) {
    // Normalizes first, so a slightly non-unit blend from slerp still gives a proper rotation.
    double n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    double w = q.w / n, x = q.x / n, y = q.y / n, z = q.z / n;
    return M3{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),
               2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
               2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
}
M3 slerp(const M3 &a, const M3 &b, double t) {
    Quat p = to_quat(a), q = to_quat(b);
    double d = p.w * q.w + p.x * q.x + p.y * q.y + p.z * q.z;
    // Flips q onto the same hemisphere as p, so the blend takes the shorter arc; q and -q are the
    // same rotation.
    if (d < 0) q = {-q.w, -q.x, -q.y, -q.z}, d = -d;
    double wa = 1 - t, wb = t;
    // Above a dot of 0.9995 the sine of the angle is near zero, so plain linear weights are used
    // and to_m3 renormalizes the result. In both paths t = 0 gives a and t = 1 gives b.
    if (d < 0.9995) {
        double th = std::acos(d), s = std::sin(th);
        wa = std::sin((1 - t) * th) / s;
        wb = std::sin(t * th) / s;
    }
    return to_m3({wa * p.w + wb * q.w, wa * p.x + wb * q.x, wa * p.y + wb * q.y, wa * p.z + wb * q.z});
}

// A rigid frame: maps local l to world r*l + o.
struct Frame {
    M3 r;
    V3 o;
};
Frame inverse(const Frame &f) {
    M3 rt = transpose(f.r);
    // A rigid inverse: R^T, with origin -R^T o, so compose(inverse(f), f) is the identity.
    return {rt, (rt * f.o) * -1.0};
}
// compose(a, b) maps a local point through b and then a: a.r (b.r l + b.o) + a.o.
Frame compose(const Frame &a, const Frame &b) { return {a.r * b.r, a.r * b.o + a.o}; }

// A bone frame at `origin` whose y axis runs along `along`; z leans towards
// `hint` (a second hint is used when `along` nearly parallels the first).
Frame frame_along(V3 origin, V3 along, V3 hint) {
    V3 y = normalize(along);
    // The fallback hint is world up, so a bone running nearly along the first hint leans its z
    // axis upward instead.
    if (std::fabs(dot(y, normalize(hint))) > 0.9) hint = {0, 1, 0};
    // x = y cross hint and z = x cross y: z is the hint's part perpendicular to y, and x, y, z
    // form a right-handed orthonormal basis.
    V3 x = normalize(cross(y, hint));
    V3 z = cross(x, y);
    return {from_columns(x, y, z), origin};
}

Mat34 to_mat34(const Frame &f) {
    Mat34 o;
    for (int r = 0; r < 3; ++r) {
        // Row-major 3x4 layout: rotation in the first three entries of each row of four,
        // translation in m[3], m[7] and m[11].
        for (int c = 0; c < 3; ++c) o.m[4 * r + c] = (float)f.r(r, c);
    }
    o.m[3] = (float)f.o.x;
    o.m[7] = (float)f.o.y;
    o.m[11] = (float)f.o.z;
    return o;
}
Mat33 to_mat33(const M3 &r) {
    Mat33 o;
    for (int i = 0; i < 9; ++i) o.m[i] = (float)r.m[i];
    return o;
}

// ---------------------------------------------------------------------------
// The source skeleton (full size) and the landmarks of the body, in metres.

V3 right_arm_direction() { return normalize({-0.17, -0.985, 0.03}); }

void source_joints(V3 j[18]) {
    const V3 arm = right_arm_direction();
    j[kPelvis] = {0, 0.98, 0};
    j[kChest] = {0, 1.20, -0.015};
    j[kRightClavicle] = {-0.025, 1.44, 0.02};
    j[kRightUpperArm] = {-0.185, 1.425, -0.01};
    j[kRightForearm] = j[kRightUpperArm] + arm * 0.29;
    j[kRightHand] = j[kRightForearm] + arm * 0.255;
    j[kNeck] = {0, 1.475, -0.005};
    j[kHead] = {0, 1.575, 0.015};
    j[kRightThigh] = {-0.095, 0.935, 0};
    j[kRightShin] = {-0.10, 0.515, 0.015};
    j[kRightFoot] = {-0.105, 0.09, -0.02};
    // The mirror loops depend on the four arm joints and the three leg joints being consecutive
    // indices, starting at the right and left clavicle and thigh.
    for (int k = 0; k < 4; ++k) j[kLeftClavicle + k] = mirror_x(j[kRightClavicle + k]);
    for (int k = 0; k < 3; ++k) j[kLeftThigh + k] = mirror_x(j[kRightThigh + k]);
}

// Landmarks of one side, right side coordinates (x < 0); mirrored for the left.
struct Side {
    V3 knuckle, finger_mid, finger_tip, thumb_base, thumb_tip;
    V3 heel, toe_base, toe_tip;
};
// Hand landmarks lie on the arm line, 0.095, 0.14 and 0.19 m past the wrist. Foot landmarks are
// fixed points near the ground.
Side right_side(const V3 j[18]) {
    const V3 arm = right_arm_direction();
    const V3 wrist = j[kRightHand];
    Side s;
    s.knuckle = wrist + arm * 0.095;
    s.finger_mid = wrist + arm * 0.14;
    s.finger_tip = wrist + arm * 0.19;
    s.thumb_base = wrist + arm * 0.025 + V3{0.006, 0, 0.028};
    // The thumb tip is 0.065 m from its base, along a blend of the arm direction and a mostly
    // forward (+z) offset.
    s.thumb_tip = s.thumb_base + normalize(arm * 0.75 + V3{0.1, 0, 0.65}) * 0.065;
    s.heel = {-0.105, 0.05, -0.065};
    s.toe_base = {-0.105, 0.045, 0.115};
    s.toe_tip = {-0.105, 0.04, 0.19};
    return s;
}
Side mirrored(const Side &r) {
    // Aggregate initialisation: the order here must match Side's field order.
    return {mirror_x(r.knuckle),  mirror_x(r.finger_mid), mirror_x(r.finger_tip),
            mirror_x(r.thumb_base), mirror_x(r.thumb_tip), mirror_x(r.heel),
            mirror_x(r.toe_base),  mirror_x(r.toe_tip)};
}

// These fixed landmarks are in source metres, like the joints, and are scaled to rig coordinates
// through Builder::at.
const V3 kAbdomenOrigin{0, 1.09, 0};
const V3 kJawOrigin{0, 1.60, 0.04}, kChin{0, 1.515, 0.10};
// Four hair points give three hair bones, one per consecutive pair.
const V3 kHair[4] = {{0, 1.70, -0.095}, {0, 1.60, -0.135}, {0, 1.48, -0.14}, {0, 1.36, -0.125}};

// ---------------------------------------------------------------------------
// Skeleton of the rig.

struct Limb {
    int clavicle, upper_arm, upper_twist, forearm, forearm_twist, hand, fingers, fingertips, thumb;
    int thigh, thigh_twist, shin, foot, toes;
};
struct BoneIds {
    int root, pelvis, abdomen, chest, neck, head, jaw, hair[3];
    Limb side[2];  // 0 right, 1 left
};

// rig.bones and bind grow together, so bind[i] is always bone i's bind frame. add therefore needs
// a parent that was added earlier.
struct Builder {
    Rig rig;
    std::vector<Frame> bind;  // bind-pose world frame of every bone
    double scale;             // rig size / source size

    V3 at(V3 source_point) const { return source_point * scale; }

    // Adds a bone whose bind pose is `f` (rig coordinates). A bone driven by
    // a source joint gets a correction that rolls it by `roll` about its own
    // y axis; its rest_world orientation is the bind orientation with that
    // roll taken out, so source rotation * rest_world * correction = bind.
    int add(int parent, int joint, const Frame &f, double roll = 0) {
        Bone b;
        b.parent = parent;
        b.source_joint = joint;
        // k is the roll about the bone's own y axis; with roll 0 it is the identity, so rest_world
        // equals the bind frame and correction is the identity.
        M3 k = rot_y(roll);
        // rest_world = f.r * k^T. Multiplying by correction k restores f.r, which is the identity
        // the comment above states.
        b.rest_world = to_mat34({f.r * transpose(k), f.o});
        b.correction = to_mat33(k);
        // rest_local is the bind frame relative to the parent's bind frame; the root keeps its own
        // frame.
        b.rest_local = to_mat34(parent >= 0 ? compose(inverse(bind[parent]), f) : f);
        b.inverse_bind = to_mat34(inverse(f));
        rig.bones.push_back(b);
        bind.push_back(f);
        return (int)rig.bones.size() - 1;
    }
};

// Adds bones in a fixed order: root, spine, head, jaw and hair, then the whole right limb set and
// then the left. Each add names a parent built earlier, so the indices in BoneIds are increasing
// along every chain.
BoneIds build_skeleton(Builder &b, const V3 j[18]) {
    const V3 up{0, 1, 0}, fwd{0, 0, 1};
    auto seg = [&](V3 from, V3 to, V3 hint) { return frame_along(b.at(from), b.at(to) - b.at(from), hint); };
    BoneIds id;
    // The root bone sits at the origin with the identity rotation and no source joint. It is bone
    // 0, but sample_character makes the pelvis the rig's root_bone.
    id.root = b.add(-1, -1, Frame{M3{}, V3{0, 0, 0}});
    // The pelvis and head frames point y straight up rather than at a child joint.
    id.pelvis = b.add(id.root, kPelvis, frame_along(b.at(j[kPelvis]), up, fwd));
    // Joint -1 marks bones with no source joint (abdomen, jaw, hair, twist, finger, thumb and toe
    // bones). They are added without a roll.
    id.abdomen = b.add(id.pelvis, -1, seg(kAbdomenOrigin, j[kChest], fwd));
    id.chest = b.add(id.abdomen, kChest, seg(j[kChest], j[kNeck], fwd));
    id.neck = b.add(id.chest, kNeck, seg(j[kNeck], j[kHead], fwd));
    id.head = b.add(id.neck, kHead, frame_along(b.at(j[kHead]), up, fwd));
    id.jaw = b.add(id.head, -1, seg(kJawOrigin, kChin, fwd));
    int parent = id.head;
    // Chains the hair bones: each one's parent is the one before it, starting from the head.
    for (int k = 0; k < 3; ++k) parent = id.hair[k] = b.add(parent, -1, seg(kHair[k], kHair[k + 1], fwd));

    const Side right = right_side(j);
    for (int s = 0; s < 2; ++s) {
        const Side side = s == 0 ? right : mirrored(right);
        const double sign = s == 0 ? 1.0 : -1.0;  // mirrored rolls on the left
        // Index offsets from the right arm and right leg joints to their left counterparts, used
        // with the consecutive layout noted in source_joints.
        const int o = s == 0 ? 0 : kLeftClavicle - kRightClavicle;
        const int ol = s == 0 ? 0 : kLeftThigh - kRightThigh;
        const V3 clav = j[kRightClavicle + o], shoulder = j[kRightUpperArm + o],
                 elbow = j[kRightForearm + o], wrist = j[kRightHand + o];
        const V3 hip = j[kRightThigh + ol], knee = j[kRightShin + ol], ankle = j[kRightFoot + ol];
        Limb &l = id.side[s];
        l.clavicle = b.add(id.chest, kRightClavicle + o, seg(clav, shoulder, fwd), sign * 90 * kDeg);
        l.upper_arm = b.add(l.clavicle, kRightUpperArm + o, seg(shoulder, elbow, fwd), sign * 90 * kDeg);
        // Twist bones start halfway along their segment and point the same way as the segment's
        // main bone.
        l.upper_twist = b.add(l.upper_arm, -1, seg(lerp(shoulder, elbow, 0.5), elbow, fwd));
        l.forearm = b.add(l.upper_arm, kRightForearm + o, seg(elbow, wrist, fwd), -sign * 90 * kDeg);
        l.forearm_twist = b.add(l.forearm, -1, seg(lerp(elbow, wrist, 0.5), wrist, fwd));
        l.hand = b.add(l.forearm, kRightHand + o, seg(wrist, side.knuckle, fwd), sign * 90 * kDeg);
        l.fingers = b.add(l.hand, -1, seg(side.knuckle, side.finger_mid, fwd));
        l.fingertips = b.add(l.fingers, -1, seg(side.finger_mid, side.finger_tip, fwd));
        // The thumb, foot and toes use up as the hint, so their z axis leans upward rather than
        // forward.
        l.thumb = b.add(l.hand, -1, seg(side.thumb_base, side.thumb_tip, up));
        // The 180 degree thigh roll is not multiplied by sign, since rotating by +180 or -180
        // degrees about y gives the same matrix.
        l.thigh = b.add(id.pelvis, kRightThigh + ol, seg(hip, knee, fwd), 180 * kDeg);
        l.thigh_twist = b.add(l.thigh, -1, seg(lerp(hip, knee, 0.5), knee, fwd));
        l.shin = b.add(l.thigh, kRightShin + ol, seg(knee, ankle, fwd), -sign * 90 * kDeg);
        l.foot = b.add(l.shin, kRightFoot + ol, seg(ankle, side.toe_base, up), sign * 45 * kDeg);
        l.toes = b.add(l.foot, -1, seg(side.toe_base, side.toe_tip, up));
    }
    return id;
}

// ---------------------------------------------------------------------------
// Mesh: closed capsules (and one torus) around the bones. Every vertex of a
// capsule is weighted by its position along the capsule's axis: the bones of
// a chain take over from one another in smooth blends centred on the joints.

struct Resolution {
    int around;  // vertices per ring
    int caps;    // rings per end cap, counting the equator
    int body;    // ring intervals between the two ends
};

struct ChainStep {
    int bone;
    double at;    // distance from the capsule's start where this bone takes over
    double blend; // half width of the blend
};

struct Capsule {
    int part3, part2;        // part in the version-3 / version-2 rig
    V3 a, b;                 // axis ends (source coordinates)
    V3 side;                 // direction of the cross-section's x radius
    double ra_x, ra_z, rb_x, rb_z;  // elliptic radii at a and at b
    double cap_a, cap_b;     // depth of the end caps
    Resolution r3, r2;
    // Each step's at must lie at or after the previous step's; otherwise chain_weights can produce
    // negative shares, which it then drops.
    std::vector<ChainStep> chain;  // first entry's `at` is ignored
    int twisted = -1, twist = -1;  // share of `twisted` handed to `twist`
};

// weights runs parallel to pos, one list per vertex, and tris index into pos.
struct Piece {
    int part;
    std::vector<V3> pos;  // source coordinates
    std::vector<std::vector<Weight>> weights;
    std::vector<Triangle> tris;  // local indices
};

// Shares telescope: w[i] = prev - next, where next is the smoothstep for the following bone, so
// the raw shares always sum to 1. For example, with pelvis at 0 and abdomen at 0.13 with blend
// 0.04, s = 0.13 gives next = smoothstep(0.09, 0.17, 0.13) = 0.5, so pelvis 0.5 and abdomen 0.5.
std::vector<Weight> chain_weights(const Capsule &c, double s, double len) {
    std::vector<double> w(c.chain.size(), 0.0);
    double prev = 1.0;  // share of the bones from here on
    for (size_t i = 0; i < c.chain.size(); ++i) {
        double next = i + 1 < c.chain.size()
                          ? smoothstep(c.chain[i + 1].at - c.chain[i + 1].blend,
                                       c.chain[i + 1].at + c.chain[i + 1].blend, s)
                          : 0.0;
        w[i] = prev - next;
        prev = next;
    }
    std::vector<std::pair<int, double>> out;
    for (size_t i = 0; i < w.size(); ++i) {
        double wi = w[i];
        // For the twisted bone, a share f rises from 0 at 0.3 * len to 0.5 at 0.9 * len and moves
        // to the twist bone. At s = 0.6 * len the smoothstep is 0.5, so f = 0.25.
        if (c.chain[i].bone == c.twisted && c.twist >= 0) {
            double f = 0.5 * smoothstep(0.3 * len, 0.9 * len, s);
            out.push_back({c.twist, wi * f});
            wi *= 1 - f;
        }
        out.push_back({c.chain[i].bone, wi});
    }
    std::vector<Weight> r;
    double total = 0;
    // Shares below 0.01, negative ones included, are dropped and the rest rescaled to sum 1. For
    // example, 0.995 and 0.005 become a single weight of 1.0.
    for (auto &p : out)
        if (p.second >= 0.01) total += p.second;
    for (auto &p : out)
        if (p.second >= 0.01) r.push_back(Weight{(uint32_t)p.first, (float)(p.second / total)});
    return r;
}

Piece capsule_piece(const Capsule &c, uint32_t version) {
    // Builds a closed capsule with one pole vertex at each end. There are caps - 1 rings on each
    // cap and body + 1 rings along the axis. The torso piece in version 3 ({20, 4, 3}) gets 3 + 4
    // + 3 = 10 rings, so 202 vertices and 400 triangles.
    const Resolution &res = version == 3 ? c.r3 : c.r2;
    const V3 axis = normalize(c.b - c.a);
    const double len = length(c.b - c.a);
    // Gram-Schmidt step: side minus its part along the axis, so side must not be parallel to the
    // axis.
    const V3 x = normalize(c.side - axis * dot(c.side, axis));
    const V3 z = cross(x, axis);

    struct Ring {
        double s, fx, fz;  // axial position, radii
    };
    std::vector<Ring> rings;
    for (int i = 1; i < res.caps; ++i) {
        // phi runs below 90 degrees, so the cap rings go from near the pole (axial position
        // -cap_a, small radius) to just short of the full radius at s = 0.
        double phi = 0.5 * kPi * i / res.caps;
        rings.push_back({-c.cap_a * std::cos(phi), c.ra_x * std::sin(phi), c.ra_z * std::sin(phi)});
    }
    for (int i = 0; i <= res.body; ++i) {
        // The body includes both end rings, so the radii are exactly ra at s = 0 and rb at s =
        // len; body must be at least 1.
        double t = (double)i / res.body;
        rings.push_back({len * t, c.ra_x + (c.rb_x - c.ra_x) * t, c.ra_z + (c.rb_z - c.ra_z) * t});
    }
    for (int i = res.caps - 1; i >= 1; --i) {
        double phi = 0.5 * kPi * i / res.caps;
        rings.push_back({len + c.cap_b * std::cos(phi), c.rb_x * std::sin(phi), c.rb_z * std::sin(phi)});
    }

    Piece p;
    p.part = version == 3 ? c.part3 : c.part2;
    auto add = [&](V3 pos, double s) {
        p.pos.push_back(pos);
        p.weights.push_back(chain_weights(c, s, len));
        return (uint32_t)p.pos.size() - 1;
    };
    // Pole vertices are weighted by their own axial coordinate, like every ring vertex.
    const uint32_t bottom = add(c.a - axis * c.cap_a, -c.cap_a);
    const uint32_t first = (uint32_t)p.pos.size();
    const int n = res.around;
    for (const Ring &r : rings) {
        for (int k = 0; k < n; ++k) {
            double th = 2 * kPi * k / n;
            add(c.a + axis * r.s + x * (r.fx * std::cos(th)) + z * (r.fz * std::sin(th)), r.s);
        }
    }
    const uint32_t top = add(c.b + axis * c.cap_b, len + c.cap_b);
    // Winding: counter-clockwise seen from outside (x, axis, z is right-handed).
    auto v = [&](size_t ring, int k) { return first + (uint32_t)(ring * n + (k % n)); };
    for (int k = 0; k < n; ++k) p.tris.push_back({{bottom, v(0, k), v(0, k + 1)}});
    for (size_t i = 0; i + 1 < rings.size(); ++i)
        for (int k = 0; k < n; ++k) {
            p.tris.push_back({{v(i, k), v(i + 1, k), v(i + 1, k + 1)}});
            // Two triangles per quad between rings i and i + 1, wound the same way as the bottom
            // fan.
            p.tris.push_back({{v(i, k), v(i + 1, k + 1), v(i, k + 1)}});
        }
    const size_t last = rings.size() - 1;
    // The top fan puts the pole in the middle slot, which reverses the order so that this end also
    // faces outward.
    for (int k = 0; k < n; ++k) p.tris.push_back({{v(last, k), top, v(last, k + 1)}});
    return p;
}

// The belt: a torus around the waist, on the pelvis and the abdomen.
Piece belt_piece(const BoneIds &id, uint32_t version) {
    // Version 2 uses a coarser belt: 20 by 4 vertices instead of 28 by 6.
    const int around = version == 3 ? 28 : 20, tube = version == 3 ? 6 : 4;
    const V3 centre{0, 1.0, 0};
    const double ax = 0.152, az = 0.108, r = 0.02;
    Piece p;
    // Part list 19 exists only in version 3, where sample_character makes 21 lists; in version 2
    // the belt goes to list 0.
    p.part = version == 3 ? 19 : 0;
    for (int i = 0; i < around; ++i) {
        double phi = 2 * kPi * i / around;
        V3 ring = centre + V3{ax * std::cos(phi), 0, az * std::sin(phi)};
        // out is the normal of the ellipse x^2/ax^2 + z^2/az^2 = 1, so each tube circle stands
        // perpendicular to the waist ellipse.
        V3 out = normalize({std::cos(phi) / ax, 0, std::sin(phi) / az});
        for (int k = 0; k < tube; ++k) {
            double psi = 2 * kPi * k / tube;
            p.pos.push_back(ring + out * (r * std::cos(psi)) + V3{0, r * std::sin(psi), 0});
            // Every belt vertex gets the same fixed 0.7 pelvis / 0.3 abdomen split.
            p.weights.push_back({Weight{(uint32_t)id.pelvis, 0.7f}, Weight{(uint32_t)id.abdomen, 0.3f}});
        }
    }
    // Both indices wrap, closing the torus in both directions. Version 3 gives 28 * 6 = 168
    // vertices and 336 triangles.
    auto v = [&](int i, int k) { return (uint32_t)(((i % around) * tube) + (k % tube)); };
    for (int i = 0; i < around; ++i)
        for (int k = 0; k < tube; ++k) {
            p.tris.push_back({{v(i, k), v(i, k + 1), v(i + 1, k + 1)}});
            p.tris.push_back({{v(i, k), v(i + 1, k + 1), v(i + 1, k)}});
        }
    return p;
}

// Each brace list fills Capsule in field order: parts, ends, side, radii at a and b, cap depths,
// resolutions, chain, and optionally the twisted and twist bones. List numbers 18 and 20 are used
// only for version 3, whose 21 lists hold them.
std::vector<Capsule> body_capsules(const BoneIds &id, const V3 j[18]) {
    const V3 sx{1, 0, 0};
    std::vector<Capsule> c;
    // Torso.
    c.push_back({kPelvis, kPelvis, {0, 0.86, 0}, {0, 1.01, 0}, sx, 0.15, 0.105, 0.14, 0.098, 0.075, 0.03,
                 {20, 4, 3}, {14, 3, 2},
                 {{id.pelvis, 0, 0}, {id.abdomen, 0.13, 0.04}}});
    // This torso capsule spans three bones, so chain_weights blends pelvis into abdomen and then
    // into chest along its length.
    c.push_back({18, kChest, {0, 1.00, 0.005}, {0, 1.21, -0.005}, sx, 0.137, 0.097, 0.145, 0.097, 0.02, 0.02,
                 {20, 3, 5}, {14, 2, 3},
                 {{id.pelvis, 0, 0}, {id.abdomen, 0.04, 0.04}, {id.chest, 0.2, 0.05}}});
    c.push_back({kChest, kChest, {0, 1.19, -0.01}, {0, 1.40, -0.01}, sx, 0.15, 0.10, 0.175, 0.105, 0.03, 0.07,
                 {20, 4, 4}, {14, 3, 2},
                 {{id.abdomen, 0, 0}, {id.chest, 0.03, 0.04}}});
    c.push_back({kNeck, kNeck, j[kNeck] - V3{0, 0.03, 0}, j[kHead] + V3{0, 0.02, 0}, sx, 0.05, 0.05, 0.045, 0.045,
                 0.02, 0.02, {14, 3, 4}, {10, 2, 3},
                 {{id.chest, 0, 0}, {id.neck, 0.03, 0.02}, {id.head, 0.12, 0.02}}});
    c.push_back({kHead, kHead, {0, 1.625, 0.02}, {0, 1.715, 0.02}, sx, 0.083, 0.098, 0.085, 0.10, 0.085, 0.085,
                 {16, 6, 2}, {12, 4, 2},
                 {{id.neck, 0, 0}, {id.head, -0.06, 0.03}}});
    c.push_back({kHead, kHead, {0, 1.655, 0.09}, {0, 1.64, 0.115}, sx, 0.013, 0.013, 0.011, 0.011, 0.01, 0.01,
                 {8, 2, 1}, {6, 2, 1}, {{id.head, 0, 0}}});
    // Past the first hair bone, each hair bone takes over at its start point's distance from
    // kHair[0].
    c.push_back({20, kHead, kHair[0], kHair[3], sx, 0.035, 0.035, 0.014, 0.014, 0.02, 0.02, {10, 3, 11},
                 {8, 2, 6},
                 {{id.head, 0, 0},
                  {id.hair[0], 0.03, 0.03},
                  {id.hair[1], length(kHair[1] - kHair[0]), 0.04},
                  {id.hair[2], length(kHair[2] - kHair[0]), 0.04}}});

    const Side right = right_side(j);
    for (int s = 0; s < 2; ++s) {
        const Side side = s == 0 ? right : mirrored(right);
        const Limb &l = id.side[s];
        const int o = s == 0 ? 0 : kLeftClavicle - kRightClavicle;
        const int ol = s == 0 ? 0 : kLeftThigh - kRightThigh;
        const V3 clav = j[kRightClavicle + o], shoulder = j[kRightUpperArm + o],
                 elbow = j[kRightForearm + o], wrist = j[kRightHand + o];
        const V3 hip = j[kRightThigh + ol], knee = j[kRightShin + ol], ankle = j[kRightFoot + ol];
        const double upper = length(elbow - shoulder), fore = length(wrist - elbow);
        const double thigh = length(knee - hip), shin = length(ankle - knee);
        // Points the foot capsules' x radius away from the body: -1 on the right side (x < 0), +1
        // on the left.
        const double sh_x = s == 0 ? -1 : 1;  // outward
        // Arms.
        c.push_back({kRightClavicle + o, kRightClavicle + o, clav, shoulder, {0, 1, 0}, 0.045, 0.05, 0.055,
                     0.055, 0.03, 0.03, {12, 3, 3}, {8, 2, 2},
                     {{id.chest, 0, 0}, {l.clavicle, 0.04, 0.035}, {l.upper_arm, length(shoulder - clav), 0.03}}});
        // Passing upper_arm and upper_twist makes chain_weights hand part of the upper arm's share
        // to the twist bone toward the elbow.
        c.push_back({kRightUpperArm + o, kRightUpperArm + o, shoulder, elbow, sx, 0.056, 0.058, 0.042, 0.044, 0.05,
                     0.04, {16, 4, 8}, {10, 3, 5},
                     {{l.clavicle, 0, 0}, {l.upper_arm, 0.0, 0.05}, {l.forearm, upper, 0.045}},
                     l.upper_arm, l.upper_twist});
        c.push_back({kRightForearm + o, kRightForearm + o, elbow, wrist, sx, 0.042, 0.044, 0.03, 0.034, 0.04, 0.02,
                     {16, 4, 8}, {10, 3, 5},
                     {{l.upper_arm, 0, 0}, {l.forearm, 0.0, 0.045}, {l.hand, fore, 0.02}},
                     l.forearm, l.forearm_twist});
        // Hand: palm, fingers, thumb (the palm faces the body, the thumb points forward).
        c.push_back({kRightHand + o, kRightHand + o, wrist, side.knuckle, sx, 0.02, 0.038, 0.018, 0.045, 0.015,
                     0.012, {12, 3, 2}, {8, 2, 1},
                     {{l.forearm, 0, 0}, {l.hand, 0.0, 0.015}}});
        c.push_back({kRightHand + o, kRightHand + o, side.knuckle, side.finger_tip, sx, 0.016, 0.042, 0.011, 0.034,
                     0.01, 0.015, {12, 3, 3}, {8, 2, 2},
                     {{l.hand, 0, 0}, {l.fingers, 0.0, 0.012}, {l.fingertips, 0.045, 0.015}}});
        c.push_back({kRightHand + o, kRightHand + o, side.thumb_base, side.thumb_tip, sx, 0.013, 0.013, 0.01,
                     0.01, 0.01, 0.01, {8, 2, 2}, {6, 2, 1},
                     {{l.hand, 0, 0}, {l.thumb, 0.015, 0.012}}});
        // Legs.
        c.push_back({kRightThigh + ol, kRightThigh + ol, hip, knee, sx, 0.085, 0.09, 0.056, 0.058, 0.05, 0.04,
                     {16, 4, 8}, {12, 3, 5},
                     {{id.pelvis, 0, 0}, {l.thigh, 0.0, 0.06}, {l.shin, thigh, 0.05}},
                     l.thigh, l.thigh_twist});
        c.push_back({kRightShin + ol, kRightShin + ol, knee, ankle, sx, 0.055, 0.058, 0.037, 0.04, 0.04, 0.03,
                     {16, 4, 8}, {12, 3, 5},
                     {{l.thigh, 0, 0}, {l.shin, 0.0, 0.05}, {l.foot, shin, 0.03}}});
        c.push_back({kRightFoot + ol, kRightFoot + ol, side.heel, side.toe_base, {sh_x, 0, 0}, 0.042, 0.045, 0.047,
                     0.03, 0.035, 0.01, {12, 4, 5}, {10, 3, 3},
                     {{l.shin, 0, 0}, {l.foot, 0.02, 0.04}}});
        c.push_back({kRightFoot + ol, kRightFoot + ol, side.toe_base, side.toe_tip, {sh_x, 0, 0}, 0.047, 0.028,
                     0.04, 0.02, 0.01, 0.02, {12, 3, 2}, {10, 2, 1},
                     {{l.foot, 0, 0}, {l.toes, 0.01, 0.015}}});
    }
    return c;
}

void append_piece(Builder &b, const Piece &p, std::vector<std::vector<uint32_t>> &parts) {
    // Positions, normals and weights arrive in source units. Only positions are scaled here; the
    // Piece's local triangle indices are shifted by base.
    const double s = b.scale;
    const uint32_t base = (uint32_t)b.rig.vertices.size();
    // Rest normals: area-weighted face normals, summed per vertex.
    std::vector<V3> normal(p.pos.size());
    // The cross product's length is twice the triangle's area, so larger faces count for more in
    // each vertex normal.
    for (const Triangle &t : p.tris) {
        V3 n = cross(p.pos[t.v[1]] - p.pos[t.v[0]], p.pos[t.v[2]] - p.pos[t.v[0]]);
        for (uint32_t k : t.v) normal[k] = normal[k] + n;
    }
    for (size_t i = 0; i < p.pos.size(); ++i) {
        Vertex v;
        V3 n = normalize(normal[i]);
        v.position[0] = (float)(p.pos[i].x * s);
        v.position[1] = (float)(p.pos[i].y * s);
        v.position[2] = (float)(p.pos[i].z * s);
        v.normal[0] = (float)n.x;
        v.normal[1] = (float)n.y;
        v.normal[2] = (float)n.z;
        // Each vertex's weights are appended contiguously, so first_weight and weight_count
        // describe one run in rig.weights.
        v.first_weight = (uint32_t)b.rig.weights.size();
        v.weight_count = (uint32_t)p.weights[i].size();
        // The last weight takes up the float rounding so that the weights,
        // added in record order, sum to 1 within an ulp or so.
        float sum = 0.0f;
        for (size_t k = 0; k < p.weights[i].size(); ++k) {
            Weight w = p.weights[i][k];
            // The last weight is 1 minus the float sum of the earlier ones. For example, 0.7f and
            // 0.3f store 0.7f and 1.0f - 0.7f.
            if (k + 1 == p.weights[i].size()) w.weight = 1.0f - sum;
            sum += w.weight;
            b.rig.weights.push_back(w);
        }
        b.rig.vertices.push_back(v);
        // Each vertex joins exactly one part list; p.part must be below parts.size(), which is 21
        // or 18.
        parts[(size_t)p.part].push_back(base + (uint32_t)i);
    }
    // Local indices become global ones by adding base, the vertex count before this piece.
    for (const Triangle &t : p.tris) b.rig.triangles.push_back({{base + t.v[0], base + t.v[1], base + t.v[2]}});
}

}  // namespace

// Gives the same joint positions that sample_character stores in source_rest, rounded to float.
void sample_source_rest(float rest[18][3]) {
    V3 j[18];
    source_joints(j);
    for (int k = 0; k < 18; ++k) {
        rest[k][0] = (float)j[k].x;
        rest[k][1] = (float)j[k].y;
        rest[k][2] = (float)j[k].z;
    }
}

Rig sample_character(uint32_t version) {
    // Only versions 2 and 3 are built; any other value throws std::invalid_argument.
    if (version != 2 && version != 3) throw std::invalid_argument("sample_character: version must be 2 or 3");
    V3 j[18];
    source_joints(j);
    Builder b;
    // The same factor scales the mesh and skeleton and is recorded as source_scale.
    b.scale = kSampleRigScale;
    b.rig.version = version;
    b.rig.source_scale = kSampleRigScale;
    sample_source_rest(b.rig.source_rest);
    const BoneIds id = build_skeleton(b, j);
    // The root_bone is the pelvis, not the identity root bone at index 0.
    b.rig.root_bone = (uint32_t)id.pelvis;

    std::vector<std::vector<uint32_t>> parts(version == 3 ? 21 : 18);
    for (const Capsule &c : body_capsules(id, j)) append_piece(b, capsule_piece(c, version), parts);
    append_piece(b, belt_piece(id, version), parts);
    // The 256-vertex limit per part is checked only after all pieces are appended; a larger part
    // throws std::logic_error naming the part and its size.
    for (size_t k = 0; k < parts.size(); ++k)
        if (parts[k].size() > 256)
            throw std::logic_error("sample_character: part " + std::to_string(k) + " has " +
                                   std::to_string(parts[k].size()) + " vertices");
    b.rig.parts = std::move(parts);
    const char note[] = "zoravel sample character";
    // sizeof note - 1 drops the terminating NUL, so extra holds only the visible characters.
    b.rig.extra.assign(note, note + sizeof note - 1);
    return b.rig;
}

std::vector<float> sample_rest_pose(const float rest[18][3]) {
    // 216 floats = 18 joints * 12 floats of a row-major 3x4 matrix, each joint with the identity
    // rotation and its rest translation.
    std::vector<float> pose(216, 0.0f);
    for (int j = 0; j < 18; ++j) {
        float *m = &pose[12 * (size_t)j];
        m[0] = m[5] = m[10] = 1.0f;
        m[3] = rest[j][0];
        m[7] = rest[j][1];
        m[11] = rest[j][2];
    }
    return pose;
}

std::vector<float> sample_motion(const float rest_f[18][3], double t, const double reach_target[3]) {
    V3 rest[18];
    for (int j = 0; j < 18; ++j) rest[j] = {rest_f[j][0], rest_f[j][1], rest_f[j][2]};
    // The walk: 1 m/s, slowing down from 0.55 s to a stop at 1.25 s. `walk`
    // is the share of full speed; the gait's phase follows the distance
    // covered (1.1 m per cycle of two steps), so the feet keep pace with the
    // body as it slows down.
    const double slow_from = 0.55, stop_at = 1.25, stride = 1.1;
    const double u = std::clamp((t - slow_from) / (stop_at - slow_from), 0.0, 1.0);
    const double walk = 1.0 - smoothstep(0.0, 1.0, u);
    // Distance is the integral of walk over time: u - u^3 + 0.5 u^4 integrates 1 - smoothstep,
    // scaled by the 0.7 s span. Before 0.55 s it equals t; from 1.25 s on it stays at 0.55 + 0.35
    // = 0.9 m.
    const double distance = std::min(t, slow_from) + (stop_at - slow_from) * (u - (u * u * u - 0.5 * u * u * u * u));
    const double ph = 2 * kPi * distance / stride;
    // s is the signed swing. It fades to 0 as walk does, so every swing term below settles to rest
    // once the walk stops.
    const double s = walk * std::sin(ph);
    // The reach blend ramps from 0 at 0.2 s to 1 at 0.8 s.
    const double reach = smoothstep(0.2, 0.8, t);
    const V3 target{reach_target[0], reach_target[1], reach_target[2]};

    // Local rotations, relative to the parent joint, in the rest pose's axes.
    M3 q[18];
    q[kPelvis] = rot_y(6 * kDeg * s) * rot_z(3 * kDeg * s);
    q[kChest] = rot_y(-10 * kDeg * s) * rot_x(4 * kDeg);
    q[kNeck] = rot_y(2 * kDeg * s);
    q[kHead] = rot_y(2 * kDeg * s) * rot_x(-14 * kDeg * reach);
    // Legs: hips swing +-20 degrees, knees bend most in mid swing, feet stay
    // roughly level.
    const double hip[2] = {20 * kDeg * s, -20 * kDeg * s};
    // Each knee keeps 5 degrees and adds up to 45 more during its own half of the cycle: the right
    // while cos(ph) > 0, the left while it is negative. At a stop both are back to 5 degrees.
    const double knee[2] = {5 * kDeg + 45 * kDeg * walk * std::pow(std::max(0.0, std::cos(ph)), 1.5),
                            5 * kDeg + 45 * kDeg * walk * std::pow(std::max(0.0, -std::cos(ph)), 1.5)};
    for (int side = 0; side < 2; ++side) {
        const int o = side == 0 ? 0 : kLeftThigh - kRightThigh;
        q[kRightThigh + o] = rot_x(-hip[side]);
        q[kRightShin + o] = rot_x(knee[side]);
        // The foot turns by 0.8 times (hip - knee), partly undoing the thigh and shin angles so
        // the sole stays roughly level.
        q[kRightFoot + o] = rot_x(0.8 * (hip[side] - knee[side]));
    }
    // Arms swing against the legs; the right arm then rises to reach.
    q[kLeftUpperArm] = rot_x(-18 * kDeg * s) * rot_z(4 * kDeg);
    q[kLeftForearm] = rot_x(-(12 + 12 * std::max(0.0, s)) * kDeg);
    const M3 right_swing = rot_x(18 * kDeg * s) * rot_z(-4 * kDeg);
    q[kRightClavicle] = rot_z(-14 * kDeg * reach);
    // As reach goes from 0 to 1, the right forearm moves from its swing bend to a fixed -8
    // degrees. The right upper arm is set inside the loop below, since it needs world positions.
    q[kRightForearm] = slerp(rot_x(-(12 + 12 * std::max(0.0, -s)) * kDeg), rot_x(-8 * kDeg), reach);

    M3 world[18];
    V3 pos[18];
    for (int j = 0; j < 18; ++j) {
        const int p = kSourceParent[j];
        if (p < 0) {
            world[j] = q[j];
            // The root takes a 0.02 * s side sway, a vertical bob between 0 and -0.024 m at twice
            // the gait frequency, and moves forward in z by the distance covered.
            pos[j] = rest[j] + V3{0.02 * s, 0.012 * walk * (std::cos(2 * ph) - 1), distance};
            continue;
        }
        // A child's position uses the parent's world rotation applied to the rest offset, computed
        // before the child's own rotation is known.
        pos[j] = pos[p] + world[p] * (rest[j] - rest[p]);
        if (j == kRightUpperArm) {
            // Point the upper arm at the target: the rotation that turns its
            // rest direction there, expressed relative to the clavicle.
            M3 aim = transpose(world[p]) * rotation_between(rest[kRightForearm] - rest[j], target - pos[j]);
            // Blends from the swinging arm (reach 0) to pointing at the target (reach 1).
            q[j] = slerp(right_swing, aim, reach);
        }
        world[j] = world[p] * q[j];
    }

    // Same 216-float layout as sample_rest_pose: rotation plus position per joint.
    std::vector<float> pose(216);
    for (int j = 0; j < 18; ++j) {
        float *m = &pose[12 * (size_t)j];
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) m[4 * r + k] = (float)world[j](r, k);
        m[3] = (float)pos[j].x;
        m[7] = (float)pos[j].y;
        m[11] = (float)pos[j].z;
    }
    return pose;
}

// The point the right arm reaches for, in the same source coordinates as the rest joints.
const double kSampleReach[3] = {-0.3, 1.9, 0.7};

// Frame f is sampled at time f / fps, and its 216 floats are appended in order, so m.poses ends up
// with 216 * kSampleWalkFrames floats.
Motion sample_walk(const float rest[18][3]) {
    Motion m;
    m.fps = kSampleWalkFps;
    for (uint32_t f = 0; f < kSampleWalkFrames; ++f) {
        const std::vector<float> pose = sample_motion(rest, f / (double)kSampleWalkFps, kSampleReach);
        m.poses.insert(m.poses.end(), pose.begin(), pose.end());
    }
    return m;
}

}  // namespace zkit
