// zrv motion from BVH: on the three motion-capture files of Debian's
// assimp-testmodels, every mapped segment of the motion points where the
// capture's own segment points (brought into source axes by the documented
// change of basis) on every frame, and the root path is the capture's hips
// path scaled by the hip heights. The capture's joints are placed here by a
// forward kinematics of our own (homogeneous 4x4 matrices from axis-angle
// turns), not by the reader's. Hand-made bad files get one message each.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "bvh.h"
#include "file_io.h"
#include "motion_import.h"
#include "retarget.h"
#include "sample_character.h"
#include "source_pose.h"

namespace {

const std::string kBvhDir = "/usr/share/assimp/models/BVH/";

struct H4 {
    double m[4][4];
};
H4 hmul(const H4 &a, const H4 &b) {
    H4 r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) r.m[i][j] += a.m[i][k] * b.m[k][j];
    return r;
}
H4 turn(const double axis[3], double degrees) {  // Rodrigues
    const double a = degrees * 3.14159265358979323846 / 180, c = std::cos(a), s = std::sin(a), t = 1 - c;
    const double x = axis[0], y = axis[1], z = axis[2];
    return H4{{{t * x * x + c, t * x * y - s * z, t * x * z + s * y, 0},
               {t * x * y + s * z, t * y * y + c, t * y * z - s * x, 0},
               {t * x * z - s * y, t * y * z + s * x, t * z * z + c, 0},
               {0, 0, 0, 1}}};
}
H4 shift(double x, double y, double z) { return H4{{{1, 0, 0, x}, {0, 1, 0, y}, {0, 0, 1, z}, {0, 0, 0, 1}}}; }

// Joint positions of frame f (-1: rest) by our own forward kinematics.
std::vector<std::array<double, 3>> joint_positions(const zimport::Bvh &b, int64_t f) {
    static const double kAxes[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    std::vector<H4> world(b.joints.size());
    std::vector<std::array<double, 3>> out(b.joints.size());
    for (size_t j = 0; j < b.joints.size(); ++j) {
        const zimport::BvhJoint &J = b.joints[j];
        double t[3] = {J.offset[0], J.offset[1], J.offset[2]};
        H4 turns = shift(0, 0, 0);
        for (size_t k = 0; f >= 0 && k < J.channels.size(); ++k) {
            const double v = b.values[(size_t)f * b.channel_count + J.first_channel + k];
            if (J.channels[k] < 3) t[J.channels[k]] += v;
            else turns = hmul(turns, turn(kAxes[J.channels[k] - 3], v));
        }
        const H4 local = hmul(shift(t[0], t[1], t[2]), turns);
        world[j] = J.parent < 0 ? local : hmul(world[J.parent], local);
        for (int r = 0; r < 3; ++r) out[j][r] = world[j].m[r][3];
    }
    return out;
}

std::string text_of(const std::string &path) {
    std::vector<unsigned char> bytes;
    std::string error;
    EXPECT_TRUE(zkit::read_file(path, 1 << 20, bytes, error)) << error;
    return std::string(bytes.begin(), bytes.end());
}

TEST(MotionFromBvh, SegmentsFollowTheCaptureAndTheRootIsScaled) {
    constexpr int kChild[18] = {-1, 6, 3, 4, 5, -1, 11, 8, 9, 10, -1, -1, 13, 14, -1, 16, 17, -1};
    float rest[18][3];
    zkit::sample_source_rest(rest);
    struct Case {
        const char *file, *map;
    };
    for (const Case &c : {Case{"01_01.bvh", ""}, Case{"01_03.bvh", ""}, Case{"Boxing_Toes.bvh", ""}}) {
        if (!std::filesystem::exists(kBvhDir + c.file)) GTEST_SKIP() << "assimp-testmodels is not installed";
        zimport::Bvh bvh;
        std::string error;
        ASSERT_TRUE(zimport::read_bvh(kBvhDir + c.file, bvh, error)) << error;
        zimport::MotionOptions o;
        if (*c.map) o.map_json = c.map;
        zimport::MotionResult r;
        ASSERT_TRUE(zimport::bvh_motion(bvh, o, r, error)) << c.file << ": " << error;
        ASSERT_EQ(r.motion.frame_count(), bvh.frames) << c.file;  // the input's own rate
        const double *C = r.basis;
        // C is a proper rotation that turns the capture's left thigh (minus
        // the right one) at rest onto +x.
        const auto at_rest = joint_positions(bvh, -1);
        double lr[3];
        for (int k = 0; k < 3; ++k) lr[k] = at_rest[r.joint_of_source[15]][k] - at_rest[r.joint_of_source[12]][k];
        const double lx = C[0] * lr[0] + C[1] * lr[1] + C[2] * lr[2];
        EXPECT_NEAR(lx, std::sqrt(lr[0] * lr[0] + lr[1] * lr[1] + lr[2] * lr[2]), 1e-9) << c.file;
        // Hip height along C's up row: hips above the lowest joint or end site.
        double lowest = 1e300;
        for (size_t j = 0; j < bvh.joints.size(); ++j) {
            for (int e = 0; e < (bvh.joints[j].has_end ? 2 : 1); ++e) {
                double p[3] = {at_rest[j][0], at_rest[j][1], at_rest[j][2]};
                if (e) {  // the rest pose has no turns: the end site is the offset away
                    for (int k = 0; k < 3; ++k) p[k] += bvh.joints[j].end[k];
                }
                lowest = std::min(lowest, C[3] * p[0] + C[4] * p[1] + C[5] * p[2]);
            }
        }
        const auto &hips_rest = at_rest[r.joint_of_source[0]];
        const double hips = C[3] * hips_rest[0] + C[4] * hips_rest[1] + C[5] * hips_rest[2] - lowest;
        EXPECT_NEAR(r.scale, (rest[0][1] - 0.0) / hips, 1e-9 * r.scale) << c.file;  // the sample source's floor is 0

        double worst_angle = 0, worst_root = 0;
        int segments = 0;
        for (uint32_t f = 0; f < bvh.frames; ++f) {
            const auto P = joint_positions(bvh, f);
            const float *pose = r.motion.frame(f);
            for (int j = 0; j < 18; ++j) {
                const int ch = kChild[j];
                if (ch < 0 || r.joint_of_source[j] < 0 || r.joint_of_source[ch] < 0) continue;
                double want[3] = {0, 0, 0}, got[3] = {0, 0, 0};
                for (int k = 0; k < 3; ++k) {
                    const double d = P[r.joint_of_source[ch]][k] - P[r.joint_of_source[j]][k];
                    for (int row = 0; row < 3; ++row) want[row] += C[3 * row + k] * d;
                    const double v = (double)rest[ch][k] - rest[j][k];
                    for (int row = 0; row < 3; ++row) got[row] += pose[12 * j + 4 * row + k] * v;
                }
                double dot = 0, nw = 0, ng = 0;
                for (int k = 0; k < 3; ++k) dot += want[k] * got[k], nw += want[k] * want[k], ng += got[k] * got[k];
                const double cross[3] = {want[1] * got[2] - want[2] * got[1], want[2] * got[0] - want[0] * got[2],
                                         want[0] * got[1] - want[1] * got[0]};
                const double angle = std::atan2(std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]), dot);
                worst_angle = std::max(worst_angle, angle);
                ++segments;
            }
            // Root: s C (hips), on the sample source's floor (height 0).
            const auto &h = P[r.joint_of_source[0]];
            for (int row = 0; row < 3; ++row) {
                const double want = r.scale * (C[3 * row] * h[0] + C[3 * row + 1] * h[1] + C[3 * row + 2] * h[2]);
                worst_root = std::max(worst_root, std::fabs(pose[4 * row + 3] - want));
            }
        }
        EXPECT_LT(worst_angle, 1e-4) << c.file;
        EXPECT_LT(worst_root, 1e-5) << c.file;
        EXPECT_EQ(segments, (int)bvh.frames * 12) << c.file;  // every segment of the source skeleton
    }
}

// An input in its rest pose gives the source skeleton at rest wherever the
// rest directions agree (here: a capture whose skeleton is the source's own).
TEST(MotionFromBvh, RestOnRestIsTheSourceAtRest) {
    float rest[18][3];
    zkit::sample_source_rest(rest);
    // A BVH of the source skeleton itself, in centimetres, one frame at rest
    // (the root moved by 10 cm along x).
    std::string h = "HIERARCHY\n";
    std::function<void(int, int)> joint = [&](int j, int depth) {
        const int p = zkit::kSourceParent[j];
        const std::string pad(2 * depth, ' ');
        h += pad + (p < 0 ? "ROOT " : "JOINT ") + "J" + std::to_string(j) + "_" + zkit::kSourceJointNames[j][0] + "\n";
        h += pad + "{\n" + pad + "  OFFSET";
        for (int k = 0; k < 3; ++k) h += " " + std::to_string(100.0 * (rest[j][k] - (p < 0 ? 0.0f : rest[p][k])));
        h += "\n" + pad + (p < 0 ? "  CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n"
                                 : "  CHANNELS 3 Zrotation Xrotation Yrotation\n");
        for (int c = 0; c < 18; ++c)
            if (zkit::kSourceParent[c] == j) joint(c, depth + 1);
        if (j == zkit::kRightFoot || j == zkit::kLeftFoot)  // toes on the floor: hips 98 cm above it
            h += pad + "  End Site\n" + pad + "  {\n" + pad + "    OFFSET 0 " + std::to_string(-100.0 * rest[j][1]) + " 0\n" + pad + "  }\n";
        h += pad + "}\n";
    };
    joint(0, 0);
    h += "MOTION\nFrames: 1\nFrame Time: 0.0333333\n10 0 0";
    for (int k = 3; k < 6 + 3 * 17; ++k) h += " 0";
    h += "\n";
    zimport::Bvh bvh;
    std::string error;
    ASSERT_TRUE(zimport::parse_bvh(h, "rest.bvh", bvh, error)) << error;
    zimport::MotionOptions o;
    o.map_json = "{\"joints\": {";
    for (int j = 0; j < 18; ++j)
        o.map_json += std::string(j ? ", " : "") + "\"" + std::to_string(j) + "\": \"J" + std::to_string(j) + "_" +
                      zkit::kSourceJointNames[j][0] + "\"";
    o.map_json += "}}";
    zimport::MotionResult r;
    ASSERT_TRUE(zimport::bvh_motion(bvh, o, r, error)) << error;
    const std::vector<float> want = zkit::sample_rest_pose(rest);
    const float *got = r.motion.frame(0);
    for (int j = 0; j < 18; ++j)
        for (int k = 0; k < 12; ++k) {
            const double shift_x = (k == 3) ? 0.1 : 0.0;  // joint positions follow the root
            EXPECT_NEAR(got[12 * j + k], want[12 * j + k] + shift_x, 1e-5) << j << " " << k;
        }
    EXPECT_NEAR(r.scale, 0.01, 1e-6);
}

// The recipe (kit/retarget.h) on hand-made hosts around the sample source.
double posed_dot(const float *pose, const float rest[18][3], int a, int b, const double want[3]) {
    double d[3] = {0, 0, 0}, n = 0, w = 0, dot = 0;
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) d[r] += pose[12 * a + 4 * r + k] * ((double)rest[b][k] - rest[a][k]);
        n += d[r] * d[r], w += want[r] * want[r];
    }
    for (int r = 0; r < 3; ++r) dot += d[r] * want[r];
    return dot / std::sqrt(n * w);  // 1 when the posed segment points along `want`
}

TEST(MotionRecipe, AlignsEachSegmentTurnsMissingJointsWithTheirParentAndFollowsBentSegments) {
    float rest[18][3];
    zkit::sample_source_rest(rest);
    double still[18][9] = {};
    for (auto &m : still) m[0] = m[4] = m[8] = 1;
    const double root[3] = {rest[0][0], rest[0][1], rest[0][2]};
    zkit::HostRest host;
    for (int j = 0; j < 18; ++j) {
        host.has[j] = true;
        for (int k = 0; k < 3; ++k) host.pos[j][k] = rest[j][k];
    }
    // Shaped like the source: nothing to align, the source at rest.
    double align[18][9];
    zkit::rest_alignment(rest, host, align);
    for (int j = 0; j < 18; ++j)
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(align[j][k], k % 4 == 0, 1e-12) << j;
    // A T-pose left arm (hand end along it), a right arm without forearm.
    const double left[3][3] = {{0.2, 1.42, 0}, {0.5, 1.42, 0}, {0.75, 1.42, 0}};
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 3; ++c) host.pos[8 + k][c] = left[k][c], host.pos[3 + k][c] = c ? left[k][c] : -left[k][c];
    host.has[4] = false;
    host.has_end[10] = true;
    host.end[10][0] = 0.93, host.end[10][1] = 1.42, host.end[10][2] = 0;
    float pose[216];
    zkit::pose_from_body(rest, host, still, nullptr, root, pose);
    const double x[3] = {1, 0, 0}, minus_x[3] = {-1, 0, 0};
    EXPECT_NEAR(posed_dot(pose, rest, 8, 9, x), 1, 1e-9);
    EXPECT_NEAR(posed_dot(pose, rest, 9, 10, x), 1, 1e-9);
    EXPECT_NEAR(posed_dot(pose, rest, 3, 5, minus_x), 1, 1e-6);  // shoulder to hand: the segment skips the forearm
    for (int k : {0, 1, 2, 4, 5, 6, 8, 9, 10}) {
        EXPECT_NEAR(pose[12 * 10 + k], pose[12 * 9 + k], 1e-6) << "the left wrist stays straight";
        EXPECT_EQ(pose[12 * 4 + k], pose[12 * 3 + k]) << "the missing right forearm turns with the upper arm";
    }
    // A spine joint between the chest and the neck bent by 30 degrees: the
    // chest's segment follows where the neck stands now.
    double now[18][3];
    for (int j = 0; j < 18; ++j)
        for (int k = 0; k < 3; ++k) now[j][k] = host.pos[j][k];
    const double len = std::hypot(rest[6][1] - rest[1][1], rest[6][2] - rest[1][2]), a = 3.14159265358979 / 6;
    now[6][1] = rest[1][1] + len * std::cos(a), now[6][2] = rest[1][2] + len * std::sin(a);
    now[6][0] = rest[1][0];
    zkit::pose_from_body(rest, host, still, now, root, pose);
    const double bent[3] = {0, std::cos(a), std::sin(a)};
    EXPECT_NEAR(posed_dot(pose, rest, 1, 6, bent), 1, 1e-9);
}

// A host whose hands have no finger ends and whose feet have no toes, in a
// T-pose with its forearms sloping down and forward and its legs splayed, every joint turned by a
// turn of its own about a slanted axis, the wrists and ankles kept straight
// (hand turned as its forearm, foot as its shin): a hand or foot the host
// gives no direction of its own turns as its parent does, so each source hand
// points along the host's forearm as it now stands.
TEST(MotionRecipe, AHandOrFootWithoutItsEndTurnsWithItsParent) {
    float rest[18][3];
    zkit::sample_source_rest(rest);
    zkit::HostRest host;
    for (int j = 0; j < 18; ++j) {
        host.has[j] = true;
        for (int k = 0; k < 3; ++k) host.pos[j][k] = rest[j][k];
    }
    const double left_arm[4][3] = {{0.1, 1.42, 0}, {0.2, 1.42, 0}, {0.5, 1.4, 0.02}, {0.75, 1.3, 0.1}};
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 3; ++c) host.pos[7 + k][c] = left_arm[k][c], host.pos[2 + k][c] = c ? left_arm[k][c] : -left_arm[k][c];
    // Knees and ankles out to the sides and forward: shins unlike the source's.
    const double splay[3][2] = {{0, 0}, {0.04, 0.05}, {0.1, 0.02}};
    for (int k = 0; k < 3; ++k) {
        host.pos[12 + k][0] -= splay[k][0], host.pos[15 + k][0] += splay[k][0];
        host.pos[12 + k][2] += splay[k][1], host.pos[15 + k][2] += splay[k][1];
    }
    double turns[18][9];
    for (int j = 0; j < 18; ++j) {
        const int own = j == 5 || j == 10 || j == 14 || j == 17 ? j - 1 : j;  // straight wrists and ankles
        double axis[3] = {0.3 + 0.1 * own, -0.5, 0.8 - 0.05 * own};
        const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
        for (double &a : axis) a /= n;
        const H4 r = turn(axis, 10 + 7 * own);
        for (int k = 0; k < 9; ++k) turns[j][k] = r.m[k / 3][k % 3];
    }
    const double root[3] = {rest[0][0], rest[0][1], rest[0][2]};
    float pose[216];
    zkit::pose_from_body(rest, host, turns, nullptr, root, pose);
    for (const auto &[end, parent] : {std::pair<int, int>{5, 4}, {10, 9}, {14, 13}, {17, 16}})
        for (int k : {0, 1, 2, 4, 5, 6, 8, 9, 10})
            EXPECT_NEAR(pose[12 * end + k], pose[12 * parent + k], 1e-6) << "joint " << end << " turns as joint " << parent;
    for (const auto &[hand, fore] : {std::pair<int, int>{5, 4}, {10, 9}}) {
        double along[3], now[3] = {0, 0, 0};
        for (int k = 0; k < 3; ++k) along[k] = host.pos[hand][k] - host.pos[fore][k];
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) now[r] += turns[fore][3 * r + k] * along[k];
        // The source hand's segment (forearm to hand) turned by the hand's
        // rotation: posed_dot turns hand -> forearm, the opposite way.
        EXPECT_NEAR(posed_dot(pose, rest, hand, fore, now), -1, 1e-6) << "hand " << hand << " along its forearm";
    }
}

// A capture the map cannot read stops with its joints and what came near;
// two joints of one name claiming a source joint are named both.
TEST(MotionFromBvh, UnmappableAndAmbiguousCapturesStopWithTheirNames) {
    auto capture = [](const std::vector<std::pair<std::string, int>> &joints) {
        std::string h = "HIERARCHY\n";
        std::function<void(int, int)> joint = [&](int j, int depth) {
            h += (j ? "JOINT " : "ROOT ") + joints[(size_t)j].first + "\n{\nOFFSET 0 " + std::to_string(depth ? 10 : 0) +
                 " " + std::to_string(j) + "\nCHANNELS 3 Zrotation Xrotation Yrotation\n";
            for (size_t c = 0; c < joints.size(); ++c)
                if (joints[c].second == j && c != 0) joint((int)c, depth + 1);
            h += "}\n";
        };
        joint(0, 0);
        h += "MOTION\nFrames: 1\nFrame Time: 0.1\n";
        for (size_t j = 0; j < joints.size(); ++j) h += " 0 0 0";
        return h + "\n";
    };
    const struct {
        const char *what;
        std::vector<std::pair<std::string, int>> joints;
        const char *message;
    } cases[] = {
        {"no pelvis, a name near it",
         {{"HipCenter", -1}, {"Spine", 0}, {"ShoulderCenter", 1}, {"Head", 2}},
         "source joint 0 (pelvis) matched no joint (joint 0: names with 'hip': HipCenter); write a --map file. Joints: "
         "HipCenter Spine ShoulderCenter Head"},
        {"two left hands",
         {{"Hips", -1}, {"Spine", 0}, {"LeftArm", 1}, {"LeftForeArm", 2}, {"LeftHand", 3}, {"LeftHand", 1}},
         "two joints claim source joint 10 ('LeftHand', #4, and 'LeftHand', #5); name the one to use in a --map file"},
    };
    for (const auto &c : cases) {
        zimport::Bvh bvh;
        std::string error;
        ASSERT_TRUE(zimport::parse_bvh(capture(c.joints), "c.bvh", bvh, error)) << c.what << ": " << error;
        zimport::MotionResult r;
        EXPECT_FALSE(zimport::bvh_motion(bvh, {}, r, error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.what;
        EXPECT_EQ(r.motion.frame_count(), 0u) << c.what;
    }
}

TEST(MotionFromBvh, BadFilesGetOneMessageEach) {
    const std::string head =
        "HIERARCHY\nROOT Hips\n{\n OFFSET 0 0 0\n CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n"
        " JOINT Spine\n {\n  OFFSET 0 10 0\n  CHANNELS 3 Zrotation Xrotation Yrotation\n  End Site\n  {\n   OFFSET 0 5 0\n  }\n }\n}\n";
    const std::string good = head + "MOTION\nFrames: 2\nFrame Time: 0.01\n0 0 0 0 0 0 0 0 0\n10 20 30 40 50 60 70 80 90\n";
    zimport::Bvh b;
    std::string error;
    ASSERT_TRUE(zimport::parse_bvh(good, "good.bvh", b, error)) << error;
    EXPECT_EQ(b.frames, 2u);
    EXPECT_EQ(b.channel_count, 9u);
    auto replace = [](std::string s, const std::string &from, const std::string &to) {
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    // A name is the rest of its line, spaces and all.
    ASSERT_TRUE(zimport::parse_bvh(replace(good, "JOINT Spine\n", "JOINT  Bip01 Spine1 \n"), "spaced.bvh", b, error)) << error;
    EXPECT_EQ(b.joints[1].name, "Bip01 Spine1");
    ASSERT_TRUE(zimport::parse_bvh(good, "good.bvh", b, error)) << error;
    const struct {
        const char *what;
        std::string text;
        const char *message;
    } cases[] = {
        {"empty", "", "expected 'HIERARCHY', found 'the end of the file'"},
        {"missing channels", replace(good, "  CHANNELS 3 Zrotation Xrotation Yrotation\n", ""), "joint 'Spine' has no CHANNELS line"},
        {"unknown channel", replace(good, "Zrotation Xrotation Yrotation\n  End", "Zrotation Xrotation Wrotation\n  End"), "unknown channel 'Wrotation'"},
        {"channel twice", replace(good, "Zrotation Xrotation Yrotation\n  End", "Zrotation Xrotation Xrotation\n  End"), "channel Xrotation twice"},
        {"channel count", replace(good, "CHANNELS 3", "CHANNELS 7"), "channel count is not 0..6"},
        {"huge frame count", replace(good, "Frames: 2", "Frames: 99999999999"), "more than the 108000 a motion file holds"},
        {"frame count the file cannot hold", replace(good, "Frames: 2", "Frames: 100000"), "the file is too short to hold them"},
        {"truncated frame", good.substr(0, good.size() - 4), "the file ends in frame 1 of 2"},
        {"NaN", replace(good, "70 80 90", "70 nan 90"), "'nan' is not a finite number"},
        {"huge value", replace(good, "70 80 90", "70 1e999 90"), "'1e999' is not a finite number"},
        {"frame time", replace(good, "Frame Time: 0.01", "Frame Time: 0"), "frame time is not within"},
        {"no MOTION", head, "expected 'MOTION'"},
        {"unclosed", replace(good, " }\n}\nMOTION", " }\nMOTION"), "expected JOINT, End Site or '}'"},
        {"joint without a name", replace(good, "JOINT Spine\n", "JOINT \n"), "a JOINT without a name"},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(zimport::parse_bvh(c.text, "bad.bvh", b, error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.rfind("bad.bvh: ", 0), 0u) << c.what;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.what;
        EXPECT_TRUE(b.joints.empty() && b.values.empty()) << c.what;
    }
    // Deep nesting is refused, not followed down the stack.
    std::string deep = "HIERARCHY\nROOT r\n{\nOFFSET 0 0 0\nCHANNELS 0\n";
    for (int k = 0; k < 300; ++k) deep += "JOINT j\n{\nOFFSET 0 1 0\nCHANNELS 1 Xrotation\n";
    EXPECT_FALSE(zimport::parse_bvh(deep, "bad.bvh", b, error));
    EXPECT_NE(error.find("nested deeper than"), std::string::npos) << error;
}

}  // namespace
