// The same motion in every host: a capture played on two rigs through the
// motion core from C++; the JavaScript package (Node and the page) and the
// Python package play it too and must give these bytes exactly.
//
//   zrv_cross_host make DIR   writes DIR/capture.bin, DIR/rig1.zrv, DIR/rig2.zrv
//   zrv_cross_host play DIR   plays them, checks the poses against geometry
//                             worked out here, writes DIR/cpp.bin
//
// capture.bin (little-endian): uint32 frame count, then two host skeletons
// (one per rig: uint32 has, uint32 has_end, float64 pos[54], float64 end[54]),
// then per frame float64 turns[72] (quaternions x, y, z, w), now[54], root[3].
// Host 1 has a left hand and a head with ends, a right hand and a left foot
// without; host 2 the other way round and no left clavicle. The body turns
// half round over the frames, a joint between chest and neck bends the spine,
// and in frames 10..14 the right arm and leg stand fully stretched.
//
// cpp.bin, per rig r with host r: the rest alignment (162 float64), the
// motion file of the frames' source poses (zrvm_pose_from_body, 30 per
// second), then per frame the file's frame played on the rig (216 float32)
// and zrv_evaluate of it (bones, vertices).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "file_io.h"
#include "motion_file.h"
#include "rig_writer.h"
#include "sample_character.h"
#include "source_pose.h"
#include "zoravel.h"
#include "zoravel_motion.h"

namespace {

constexpr uint32_t kFrames = 24;
using Bytes = std::vector<unsigned char>;

template <class T> void put(Bytes &b, const T *v, size_t n) {
    const auto *p = reinterpret_cast<const unsigned char *>(v);
    b.insert(b.end(), p, p + sizeof(T) * n);
}

struct Frame {
    double turns[72], now[54], root[3];
};

// q = rotation by `angle` about unit `axis` (x, y, z, w).
void axis_angle(const double axis[3], double angle, double q[4]) {
    const double s = std::sin(angle / 2);
    q[0] = axis[0] * s, q[1] = axis[1] * s, q[2] = axis[2] * s, q[3] = std::cos(angle / 2);
}
// Hamilton product a * b.
void qmul(const double a[4], const double b[4], double o[4]) {
    o[0] = a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1];
    o[1] = a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0];
    o[2] = a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3];
    o[3] = a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2];
}
// v turned by unit q: q v q*.
void qrot(const double q[4], const double v[3], double o[3]) {
    const double p[4] = {v[0], v[1], v[2], 0}, c[4] = {-q[0], -q[1], -q[2], q[3]};
    double t[4], r[4];
    qmul(q, p, t);
    qmul(t, c, r);
    o[0] = r[0], o[1] = r[1], o[2] = r[2];
}

// The capture's skeleton at rest: a T-pose in source axes.
const double kPos[18][3] = {{0, 1, 0},          {0, 1.3, 0.02},     {-0.05, 1.5, 0},   {-0.2, 1.5, 0},
                            {-0.5, 1.5, 0},     {-0.75, 1.5, 0},    {0, 1.6, 0},       {0.05, 1.5, 0},
                            {0.2, 1.5, 0},      {0.5, 1.5, 0},      {0.75, 1.5, 0},    {0, 1.7, 0.02},
                            {-0.1, 0.95, 0},    {-0.1, 0.5, 0.01},  {-0.1, 0.08, 0},   {0.1, 0.95, 0},
                            {0.1, 0.5, 0.01},   {0.1, 0.08, 0}};

ZrvmHost host(int which) {
    ZrvmHost h{};
    h.has = (1u << 18) - 1;
    for (int j = 0; j < 18; ++j)
        for (int k = 0; k < 3; ++k) h.pos[3 * j + k] = kPos[j][k];
    auto end = [&](int j, double x, double y, double z) {
        h.has_end |= 1u << j;
        h.end[3 * j] = x, h.end[3 * j + 1] = y, h.end[3 * j + 2] = z;
    };
    if (which == 0) {
        end(10, 0.95, 1.52, 0.01);  // left middle finger
        end(11, 0.01, 1.9, 0.04);   // head top
        end(14, -0.1, 0.02, 0.15);  // right toe
    } else {
        end(5, -0.95, 1.48, 0.02);  // right middle finger
        end(17, 0.12, 0.03, 0.16);  // left toe
        h.has &= ~(1u << 7);        // no left clavicle
    }
    return h;
}

// One frame: every joint turned (world turns since the rest), the spine bent
// between chest and neck, the root moving.
Frame frame(uint32_t f) {
    Frame fr{};
    const double t = f / (double)(kFrames - 1), pi = 3.14159265358979323846;
    const double up[3] = {0, 1, 0}, side[3] = {1, 0, 0}, fwd[3] = {0, 0, 1};
    double local[18][4];
    for (int j = 0; j < 18; ++j) {
        const double axis[3] = {std::sin(j + 1.0), std::cos(2.0 * j), std::sin(0.5 * j + 0.3)};
        const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
        const double a[3] = {axis[0] / n, axis[1] / n, axis[2] / n};
        axis_angle(a, 0.4 * std::sin(2 * pi * t + j), local[j]);
    }
    axis_angle(up, pi * t, local[0]);  // the body turns half round
    if (f >= 10 && f <= 14)            // the right arm and leg stretched out straight
        for (int j : {4, 5, 13, 14}) local[j][0] = local[j][1] = local[j][2] = 0, local[j][3] = 1;
    double world[18][4];
    for (int j = 0; j < 18; ++j) {
        const int p = zkit::kSourceParent[j];
        if (p < 0) std::memcpy(world[j], local[j], sizeof world[j]);
        else qmul(world[p], local[j], world[j]);
        std::memcpy(fr.turns + 4 * j, world[j], sizeof world[j]);
    }
    // Positions now: along the turned skeleton, a hidden spine joint bending
    // the neck (and all above it) forward about the chest.
    double bend[4];
    axis_angle(side, 0.5 * std::sin(pi * t) + 0.1, bend);
    double at[18][3];
    for (int k = 0; k < 3; ++k) at[0][k] = kPos[0][k] + 0.05 * f * fwd[k];
    for (int j = 1; j < 18; ++j) {
        const int p = zkit::kSourceParent[j];
        double d[3] = {kPos[j][0] - kPos[p][0], kPos[j][1] - kPos[p][1], kPos[j][2] - kPos[p][2]}, v[3];
        qrot(world[p], d, v);
        if (j == 6) {
            double w[3];
            qrot(bend, v, w);
            std::memcpy(v, w, sizeof v);
        }
        for (int k = 0; k < 3; ++k) at[j][k] = at[p][k] + v[k];
    }
    std::memcpy(fr.now, at, sizeof at);
    std::memcpy(fr.root, at[0], sizeof fr.root);
    return fr;
}

bool fail(const std::string &why) {
    std::fprintf(stderr, "cross_host: %s\n", why.c_str());
    return false;
}

bool write(const std::string &path, const Bytes &b) {
    std::string error;
    return zkit::write_file(path, b.data(), b.size(), error) || fail(error);
}

bool make(const std::string &dir) {
    Bytes cap;
    put(cap, &kFrames, 1);
    for (int h = 0; h < 2; ++h) {
        const ZrvmHost x = host(h);
        put(cap, &x.has, 1), put(cap, &x.has_end, 1), put(cap, x.pos, 54), put(cap, x.end, 54);
    }
    for (uint32_t f = 0; f < kFrames; ++f) {
        const Frame fr = frame(f);
        put(cap, fr.turns, 72), put(cap, fr.now, 54), put(cap, fr.root, 3);
    }
    // Two rigs: the sample character, and its coarse version with longer
    // legs, shorter arms and a longer neck.
    zkit::Rig other = zkit::sample_character(2);
    for (int j = 0; j < 18; ++j) {
        const double s = j >= 12 ? 1.15 : (j >= 2 && j <= 5) || (j >= 7 && j <= 10) ? 0.85 : j == 11 ? 1.1 : 1.0;
        for (int k = 0; k < 3; ++k) other.source_rest[j][k] = (float)(other.source_rest[j][k] * s);
    }
    const zkit::Blob one = zkit::write(zkit::sample_character(3)), two = zkit::write(other);
    return write(dir + "/capture.bin", cap) && write(dir + "/rig1.zrv", Bytes(one.bytes.begin(), one.bytes.end())) &&
           write(dir + "/rig2.zrv", Bytes(two.bytes.begin(), two.bytes.end()));
}

// ---------------------------------------------------------------------------
// Geometry worked out here, apart from the core: where a posed joint's
// segment points, and what the capture says it must.

void unit(double v[3]) {
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int k = 0; k < 3; ++k) v[k] /= n;
}
// The posed joint j's rotation applied to the source rest vector d, unit.
void posed(const float *pose, int j, const double d[3], double o[3]) {
    for (int r = 0; r < 3; ++r)
        o[r] = pose[12 * j + 4 * r] * d[0] + pose[12 * j + 4 * r + 1] * d[1] + pose[12 * j + 4 * r + 2] * d[2];
    unit(o);
}
double apart(const double a[3], const double b[3]) {
    return std::fabs(a[0] - b[0]) + std::fabs(a[1] - b[1]) + std::fabs(a[2] - b[2]);
}
bool same_rotation(const float *pose, int a, int b) {
    for (int r = 0; r < 3; ++r)
        if (std::memcmp(pose + 12 * a + 4 * r, pose + 12 * b + 4 * r, 12) != 0) return false;
    return true;
}

// The checks on one frame's source pose for host h on a rig resting at `rest`.
bool geometry(int h, uint32_t f, const float rest[18][3], const float *pose) {
    const ZrvmHost x = host(h);
    const Frame fr = frame(f);
    const std::string at = "host " + std::to_string(h + 1) + " frame " + std::to_string(f) + ": ";
    auto seg = [&](int a, int b, double d[3]) {
        for (int k = 0; k < 3; ++k) d[k] = (double)rest[b][k] - rest[a][k];
    };
    double s[3], got[3], want[3];
    // The chest's segment lies where the capture's chest -> neck lies now,
    // whatever the hidden spine joint bent.
    seg(1, 6, s), posed(pose, 1, s, got);
    for (int k = 0; k < 3; ++k) want[k] = fr.now[18 + k] - fr.now[3 + k];
    unit(want);
    if (apart(got, want) > 1e-5) return fail(at + "the chest does not follow the bent spine");
    // A stretched arm: the upper arm along shoulder -> wrist now.
    if (f >= 10 && f <= 14) {
        seg(3, 4, s), posed(pose, 3, s, got);
        for (int k = 0; k < 3; ++k) want[k] = fr.now[15 + k] - fr.now[9 + k];
        unit(want);
        if (apart(got, want) > 1e-5) return fail(at + "the stretched right arm does not point where it is");
    }
    // A hand or head with an end points along the capture's own end, turned
    // as the capture turned it; a hand without one keeps its forearm's rest
    // alignment, so it points along the capture's forearm, turned the same.
    for (int j : {5, 10, 11}) {
        const bool end = x.has_end >> j & 1;
        if (!end && j == 11) continue;
        const int from = j == 11 ? 6 : j - 1;
        const double *tip = end ? x.end + 3 * j : x.pos + 3 * j, *base = end ? x.pos + 3 * j : x.pos + 3 * from;
        const double e[3] = {tip[0] - base[0], tip[1] - base[1], tip[2] - base[2]};
        qrot(fr.turns + 4 * j, e, want);
        unit(want);
        seg(from, j, s), posed(pose, j, s, got);
        if (apart(got, want) > 1e-5)
            return fail(at + "joint " + std::to_string(j) + (end ? " does not point at its end" : " does not follow its forearm"));
    }
    // A head without an end keeps the source head's attitude (its rotation is
    // the capture's turn); a missing clavicle turns with the chest.
    if (!(x.has_end >> 11 & 1)) {
        const double d[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        for (const auto &axis : d) {
            qrot(fr.turns + 44, axis, want);
            posed(pose, 11, axis, got);
            if (apart(got, want) > 1e-6) return fail(at + "the head without an end is not the capture's turn");
        }
    }
    if (!(x.has >> 7 & 1) && !same_rotation(pose, 7, 1)) return fail(at + "the missing clavicle does not turn with the chest");
    return true;
}

bool play(const std::string &dir) {
    Bytes cap, rigs[2], out;
    std::string error;
    if (!zkit::read_file(dir + "/capture.bin", 1 << 24, cap, error) || !zkit::read_file(dir + "/rig1.zrv", 1 << 26, rigs[0], error) ||
        !zkit::read_file(dir + "/rig2.zrv", 1 << 26, rigs[1], error))
        return fail(error);
    uint32_t frames;
    std::memcpy(&frames, cap.data(), 4);
    size_t at = 4;
    ZrvmHost hosts[2];
    for (auto &h : hosts) {
        std::memcpy(&h.has, &cap[at], 4), std::memcpy(&h.has_end, &cap[at + 4], 4);
        std::memcpy(h.pos, &cap[at + 8], 432), std::memcpy(h.end, &cap[at + 440], 432);
        at += 872;
    }
    std::vector<Frame> fr(frames);
    for (auto &x : fr) {
        std::memcpy(x.turns, &cap[at], 576), std::memcpy(x.now, &cap[at + 576], 432), std::memcpy(x.root, &cap[at + 1008], 24);
        at += 1032;
    }
    uint64_t compared = 0;
    for (int r = 0; r < 2; ++r) {
        const Bytes &blob = rigs[r];
        float rest[18][3];
        zkit::blob_source_rest(blob.data(), blob.size(), rest);
        double align[162];
        if (zrvm_rest_alignment(&rest[0][0], &hosts[r], align) != ZRVM_OK) return fail("rest alignment refused");
        put(out, align, 162);
        zkit::Motion motion;
        motion.fps = 30;
        motion.poses.resize((size_t)frames * 216);
        for (uint32_t f = 0; f < frames; ++f) {
            float *pose = &motion.poses[(size_t)f * 216];
            if (zrvm_pose_from_body(&rest[0][0], &hosts[r], fr[f].turns, 72, fr[f].now, fr[f].root, pose) != ZRVM_OK)
                return fail("pose from body refused");
            if (!geometry(r, f, rest, pose)) return false;
        }
        const Bytes file = zkit::encode_motion(motion);
        put(out, file.data(), file.size());
        zkit::Motion back;
        if (!zkit::parse_motion(file.data(), file.size(), back, error)) return fail(error);
        const uint32_t bc = 12 * *(const uint32_t *)&blob[12], vc = 6 * *(const uint32_t *)&blob[16];
        std::vector<float> played(216), bones(bc), verts(vc);
        for (uint32_t f = 0; f < frames; ++f) {
            if (!zkit::play_frame(rest, back.frame(f), played.data())) return fail("play frame refused");
            const int32_t st = zrv_evaluate(blob.data(), (uint32_t)blob.size(), played.data(), 0, bones.data(), bc,
                                            verts.data(), vc);
            if (st != ZRV_OK) return fail("zrv_evaluate returned " + std::to_string(st));
            put(out, played.data(), 216), put(out, bones.data(), bc), put(out, verts.data(), vc);
        }
        compared += vc / 6;
    }
    std::printf("cross_host: %u frames on 2 rigs (%llu vertices a frame in all), %zu bytes\n", frames,
                (unsigned long long)compared, out.size());
    return write(dir + "/cpp.bin", out);
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode == "make") return make(argv[2]) ? 0 : 1;
    if (mode == "play") return play(argv[2]) ? 0 : 1;
    std::fprintf(stderr, "usage: zrv_cross_host make|play DIR\n");
    return 2;
}
