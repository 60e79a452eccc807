// Feet on the ground, judged from outside: every test character plays every
// test capture, and in the frames where the capture's own forward kinematics
// plants a foot (retarget_judge.h, "feet") the character's foot is measured:
// the share of those frames it slides in against the capture's own share, the
// height of its lowest vertex above the floor it stands on at rest, and its
// drift within one contact. The table printed here is today's figures; what
// is asserted is what the judge must get right whatever the playback does:
// the planted frames of a walk written here with known footfalls, and the
// measures on feet moved by hand.
//
// The capture side is the judge's own BVH reader and forward kinematics; the
// character side is the library's (zrv_evaluate on the motion file's
// frames), its foot the vertices whose largest weight is on the foot bone or
// below it (named by hand per character), the lowest of them each frame.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "file_io.h"
#include "gltf_import.h"
#include "motion_file.h"
#include "motion_import.h"
#include "retarget_fixtures.h"
#include "retarget_judge.h"
#include "rig_view.h"
#include "rig_writer.h"
#include "sample_character.h"
#include "zoravel.h"

namespace {

using judge::FootPoints;
using judge::V3;
using judge::Xf;

// ------------------------------------------------------ a walk written here
//
// The retargeting fixtures' CMU-named body walking forward (+z) at 0.6 m/s on
// hips lowered 8 cm: each foot stands flat (its rest orientation, toes on the
// floor) where it was planted, then swings 0.72 m forward in 12 frames while
// the other stands. The legs reach their feet by a two-bone solve (knee
// forward); nothing else turns. The test keeps every frame's ankle: where a
// foot was planted is known exactly.

constexpr int kWalkFrames = 120;  // 4 s at 30 frames per second
constexpr double kWalkFps = 30, kWalkSpeed = 0.6, kStride = 0.72, kLift = 0.10, kHipsDrop = 0.08;
constexpr int kCycle = 36, kSwing = 12;  // frames

Xf arc(V3 from, V3 to) {  // the shortest turn taking direction `from` onto `to`
    const V3 c = judge::cross(from, to);
    return judge::length(c) < 1e-12 ? Xf() : judge::axis_turn(judge::unit(c), judge::angle_deg(from, to));
}

// The ankle of one side (+1 left, -1 right) at frame f: the left foot swings
// from frame 6 of every cycle, the right from frame 24; in between it stands.
V3 ankle_at(const V3 &rest_ankle, double side, int f) {
    const int first = side > 0 ? 6 : 24;
    const double start = side > 0 ? -0.12 : 0.24;  // under the hips mid-stance
    int done = 0;                                   // swings finished
    double s = 0;                                   // progress of the swing under way
    for (int k = 0; first + k * kCycle < f; ++k) {
        const int into = f - (first + k * kCycle);
        if (into >= kSwing) ++done;
        else s = (double)into / kSwing;
    }
    const double z = start + kStride * (done + s);
    return {rest_ankle.x, rest_ankle.y + kLift * std::sin(judge::kPi * s), z};
}

struct Walk {
    std::string bvh;
    std::vector<V3> ankle[2];  // left, right: every frame
};

Walk write_walk() {
    using namespace fixtures;
    const std::vector<Joint> sk = expand(kCmuRows, kTPose, "");
    auto find = [&](const char *name) {
        for (size_t j = 0; j < sk.size(); ++j)
            if (sk[j].name == name) return (int)j;
        ADD_FAILURE() << "no joint " << name;
        return 0;
    };
    const int thigh[2] = {find("LeftUpLeg"), find("RightUpLeg")}, shin[2] = {find("LeftLeg"), find("RightLeg")},
              foot[2] = {find("LeftFoot"), find("RightFoot")};
    Walk w;
    // The hierarchy; every joint turns Z, X, Y.
    w.bvh = "HIERARCHY\n";
    std::vector<int> order;
    std::function<void(int, int)> write = [&](int j, int depth) {
        const Joint &J = sk[(size_t)j];
        const std::string pad(2 * (size_t)depth, ' ');
        const V3 off = J.parent < 0 ? V3{} : J.at - sk[(size_t)J.parent].at;
        const std::string offset = "OFFSET " + num(off.x) + " " + num(off.y) + " " + num(off.z) + "\n";
        if (J.name.empty()) {
            w.bvh += pad + "End Site\n" + pad + "{\n" + pad + "  " + offset + pad + "}\n";
            return;
        }
        w.bvh += pad + (J.parent < 0 ? "ROOT " : "JOINT ") + J.name + "\n" + pad + "{\n" + pad + "  " + offset;
        w.bvh += pad + "  CHANNELS " + (J.parent < 0 ? "6 Xposition Yposition Zposition " : "3 ") + "Zrotation Xrotation Yrotation\n";
        order.push_back(j);
        for (size_t c = 0; c < sk.size(); ++c)
            if (sk[c].parent == j) write((int)c, depth + 1);
        w.bvh += pad + "}\n";
    };
    write(0, 0);
    char head[80];
    std::snprintf(head, sizeof head, "MOTION\nFrames: %d\nFrame Time: %.10f\n", kWalkFrames, 1 / kWalkFps);
    w.bvh += head;
    for (int f = 0; f < kWalkFrames; ++f) {
        const V3 hips = sk[0].at + V3{0, -kHipsDrop, kWalkSpeed * f / kWalkFps};
        std::vector<Xf> world(sk.size());  // rotations; the rest is the identity
        for (int s = 0; s < 2; ++s) {
            const Joint &T = sk[(size_t)thigh[s]], &K = sk[(size_t)shin[s]], &A = sk[(size_t)foot[s]];
            const V3 hip = T.at + (hips - sk[0].at), target = ankle_at(A.at, T.side, f);
            const V3 a = K.at - T.at, b = A.at - K.at, u = judge::unit(target - hip);
            const double l1 = judge::length(a), l2 = judge::length(b), d = judge::length(target - hip);
            EXPECT_LT(d, l1 + l2) << "the leg cannot reach, frame " << f;
            const double along = (d * d + l1 * l1 - l2 * l2) / (2 * d), out = std::sqrt(l1 * l1 - along * along);
            const V3 fwd = judge::unit(V3{0, 0, 1} - u * judge::dot(V3{0, 0, 1}, u));
            const V3 knee = hip + u * along + fwd * out;
            world[(size_t)thigh[s]] = arc(a, knee - hip);
            world[(size_t)shin[s]] = arc(b, target - knee);
            w.ankle[s].push_back(target);
        }
        std::string line = num(hips.x) + " " + num(hips.y) + " " + num(hips.z);
        for (int j : order) {
            const Xf parent = sk[(size_t)j].parent < 0 ? Xf() : world[(size_t)sk[(size_t)j].parent];
            double e[3];
            euler(transposed(parent) * world[(size_t)j], "ZXY", e);
            line += " " + num(e[0]) + " " + num(e[1]) + " " + num(e[2]);
        }
        w.bvh += line + "\n";
    }
    return w;
}

// --------------------------------------------------------------- a capture

struct CaptureCase {
    std::string column;
    zkit::Motion motion;
    judge::CaptureFeet feet;
    std::string error;
};

CaptureCase capture_case(const std::string &column, const std::string &text, const char *left_foot, const char *right_foot) {
    CaptureCase c;
    c.column = column;
    judge::Capture capture;
    std::string error;
    if (!judge::read_capture(text, capture, error)) return c.error = "judge's reader: " + error, c;
    zimport::Bvh bvh;
    zimport::MotionResult r;
    if (!zimport::parse_bvh(text, column + ".bvh", bvh, error) || !zimport::bvh_motion(bvh, zimport::MotionOptions(), r, error))
        return c.error = error, c;
    c.motion = r.motion;
    if (c.motion.frame_count() != capture.frames) return c.error = "the motion's frames are not the capture's", c;
    const int foot[2] = {capture.find(left_foot), capture.find(right_foot)};
    if (foot[0] < 0 || foot[1] < 0) return c.error = "no foot joints", c;
    c.feet = judge::capture_feet(capture, foot, Xf());
    return c;
}

// ------------------------------------------------------------- a character

struct CharacterCase {
    std::string row;
    std::vector<uint8_t> blob;
    judge::RigFeet feet;
    std::string error;
};

CharacterCase imported(const std::string &row, const std::string &path, const std::string &map, const char *left, const char *right) {
    CharacterCase c;
    c.row = row;
    zimport::Options o;
    o.map_json = map;
    zimport::Result r;
    if (!zimport::import_file(path, o, r, c.error)) return c;
    const std::vector<std::string> names = zview::read_rig(r.blob.data()).bone_names;
    int feet[2] = {-1, -1};
    for (int s = 0; s < 2; ++s) {
        const auto it = std::find(names.begin(), names.end(), s ? right : left);
        if (it != names.end()) feet[s] = (int)(it - names.begin());
    }
    c.blob = r.blob;
    c.error = judge::rig_feet(c.blob, feet, c.feet);
    return c;
}

std::string read_text(const std::string &path) {
    std::vector<unsigned char> bytes;
    std::string error;
    EXPECT_TRUE(zkit::read_file(path, 1 << 26, bytes, error)) << error;
    return std::string(bytes.begin(), bytes.end());
}

// ------------------------------------------------------------------ the table

TEST(Feet, EveryCharacterOnEveryCapture) {
    const auto started = std::chrono::steady_clock::now();
    const std::string bvh_dir = "/usr/share/assimp/models/BVH/";
    const Walk walk = write_walk();

    std::vector<CaptureCase> captures;
    captures.push_back(capture_case("cmu-01_01", read_text(bvh_dir + "01_01.bvh"), "LeftFoot", "RightFoot"));
    captures.push_back(capture_case("boxing", read_text(bvh_dir + "Boxing_Toes.bvh"), "LeftAnkle", "RightAnkle"));
    captures.push_back(capture_case("walk", walk.bvh, "LeftFoot", "RightFoot"));
    for (const CaptureCase &c : captures) {
        ASSERT_EQ(c.error, "") << c.column;
        // Every capture stands on its feet somewhere.
        EXPECT_GT(c.feet.own.frames, 0u) << c.column;
    }

    // The walk's planted frames are those where the test stood the foot:
    // the ankle the same at this frame and the next (the last frame: the one
    // before). Swing frames and the frame a foot leaves are not planted.
    {
        const judge::CaptureFeet &w = captures.back().feet;
        ASSERT_EQ(w.frames.size(), (size_t)kWalkFrames);
        for (int s = 0; s < 2; ++s) {
            int stood = 0;
            for (int f = 0; f < kWalkFrames; ++f) {
                const int g = f + 1 < kWalkFrames ? f + 1 : f - 1;
                const bool still = judge::length(walk.ankle[s][(size_t)f] - walk.ankle[s][(size_t)g]) < 1e-12;
                stood += still;
                EXPECT_EQ(w.planted[(size_t)s][(size_t)f], still) << (s ? "right" : "left") << " foot, frame " << f;
            }
            EXPECT_GT(stood, kWalkFrames / 2) << "a walk stands more than it swings";
        }
        // Its own feet neither slide nor drift where it plants them.
        EXPECT_EQ(w.own.slide, 0);
        EXPECT_LT(w.own.drift_max, 1e-5);
        EXPECT_EQ(w.own.contacts, 8u);  // each foot: before its first swing, after each of 3 (the last swing of the left unfinished)
    }

    // The characters: imported once each with default options (the
    // minetest player with its own map); the sample as it is built.
    const std::string dir = ::testing::TempDir();
    std::vector<CharacterCase> characters;
    characters.push_back(imported("minetest", ZRV_TEST_DATA "/minetest/character.glb", read_text(ZRV_TEST_DATA "/minetest/character_map.json"),
                                  "Leg_Left", "Leg_Right"));
    characters.push_back(imported("dancer", "/usr/share/assimp/models/X/BCN_Epileptic.X", "", "B_Ankle_Left", "B_Ankle_Right"));
    characters.push_back(imported("mrfixit", "/usr/share/assimp/models/IQM/mrfixit.iqm", "", "UpperFoot.L", "UpperFoot.R"));
    for (const auto &h : {std::make_pair("humanoid-T", fixtures::kTPose), std::make_pair("humanoid-A", fixtures::kAPose)}) {
        const std::string path = dir + "zoravel_feet_" + h.first + ".gltf", text = fixtures::humanoid_gltf(h.second);
        std::string error;
        ASSERT_TRUE(zkit::write_file(path, text.data(), text.size(), error)) << error;
        characters.push_back(imported(h.first, path, "", "mixamorig:LeftFoot", "mixamorig:RightFoot"));
    }
    {
        // The sample's bones carry no names: its feet are the bones its build drives by the source's feet.
        CharacterCase c;
        c.row = "sample";
        c.blob = zkit::write(zkit::sample_character()).bytes;
        const zview::RigView view = zview::read_rig(c.blob.data());
        const int feet[2] = {zview::bone_of_joint(view, zkit::kLeftFoot), zview::bone_of_joint(view, zkit::kRightFoot)};
        c.error = judge::rig_feet(c.blob, feet, c.feet);
        characters.push_back(c);
    }

    std::printf("\nFeet in the capture's planted frames (lengths in %% of the figure's height; slide: share of planted frames "
                "faster than %.1f heights/s, character vs capture; ground: lowest vertex above the rest floor, median / p5; "
                "drift within a contact, median / max)\n",
                judge::kSlideSpeed);
    std::printf("%-11s %-10s %8s %15s %17s %15s\n", "character", "capture", "planted", "slide rig/cap", "ground med/p5 %",
                "drift med/max %");
    for (const CharacterCase &c : characters) {
        ASSERT_EQ(c.error, "") << c.row;
        ASSERT_GT(c.feet.height, 0) << c.row;
        for (const CaptureCase &m : captures) {
            std::vector<const float *> poses;
            for (uint32_t f : m.feet.frames) poses.push_back(m.motion.frame(f));
            std::vector<FootPoints> feet;
            ASSERT_EQ(judge::rig_foot_points(c.blob, c.feet, poses, feet), "") << c.row << " playing " << m.column;
            const judge::FootFigures f = judge::foot_figures(feet, m.feet.planted, m.feet.dt, c.feet.height, c.feet.floor);
            std::printf("%-11s %-10s %8zu %7.2f/%-7.2f %8.2f/%-8.2f %7.2f/%-7.2f\n", c.row.c_str(), m.column.c_str(), f.frames, f.slide,
                        m.feet.own.slide, 100 * f.ground_median, 100 * f.ground_p5, 100 * f.drift_median, 100 * f.drift_max);
        }
    }
    for (const CaptureCase &m : captures)
        std::printf("%s: height %.3f in its units, %zu frames judged %.4f s apart, %zu contacts; its own drift median/max %.2f/%.2f %%\n",
                    m.column.c_str(), m.feet.height, m.feet.frames.size(), m.feet.dt, m.feet.own.contacts, 100 * m.feet.own.drift_median,
                    100 * m.feet.own.drift_max);
    std::printf("feet judged in %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// --------------------------------------------------------- the measures by hand

// A foot of two points, a heel and a toe 0.2 apart, at `at` (its heel) each frame.
FootPoints foot_at(const std::vector<V3> &at) {
    FootPoints f;
    for (const V3 &p : at) f.push_back({p, p + V3{0, 0.05, 0.2}});
    return f;
}

TEST(Feet, TheMeasuresByHand) {
    const double dt = 0.1, height = 2;
    // Standing still 1 cm above a floor at 0.5: planted throughout, no
    // slide, no drift, the ground 1 cm (0.5 % of the height).
    {
        const FootPoints still = foot_at(std::vector<V3>(5, V3{0.3, 0.51, 0}));
        const judge::FootLow low = judge::lowest(still, dt);
        const std::vector<bool> p = judge::planted(low, height);
        EXPECT_EQ(p, std::vector<bool>(5, true));
        const judge::FootFigures f = judge::foot_figures({still}, {p}, dt, height, 0.5);
        EXPECT_EQ(f.frames, 5u);
        EXPECT_EQ(f.contacts, 1u);
        EXPECT_EQ(f.slide, 0);
        EXPECT_EQ(f.drift_max, 0);
        EXPECT_NEAR(f.ground_median, 0.005, 1e-12);
        EXPECT_NEAR(f.ground_p5, 0.005, 1e-12);
    }
    // Moving along x at 0.3 m/s (0.15 heights/s): each frame's speed is that,
    // above the slide limit but below the planted one, so all 6 frames are
    // planted and slide; one contact drifts 5 x 0.03 m = 0.075 heights.
    {
        std::vector<V3> at;
        for (int f = 0; f < 6; ++f) at.push_back({0.03 * f, 0, 0});
        const FootPoints moving = foot_at(at);
        const judge::FootLow low = judge::lowest(moving, dt);
        for (double v : low.speed) EXPECT_NEAR(v, 0.3, 1e-12);
        const std::vector<bool> p = judge::planted(low, height);
        EXPECT_EQ(p, std::vector<bool>(6, true));
        const judge::FootFigures f = judge::foot_figures({moving}, {p}, dt, height, 0);
        EXPECT_EQ(f.slide, 1);
        EXPECT_NEAR(f.drift_max, 0.075, 1e-12);
        EXPECT_NEAR(f.drift_median, 0.075, 1e-12);
    }
    // A step: stand 3 frames, lift 20 cm (10 % of the height) and move 1 m/s
    // for 2 frames, stand 3 frames. The frames in the air and the frame
    // before them (its speed is to the next frame) are not planted: two
    // contacts, neither sliding.
    {
        const std::vector<V3> at = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0.1, 0.2, 0}, {0.2, 0.2, 0}, {0.3, 0, 0}, {0.3, 0, 0}, {0.3, 0, 0}};
        const FootPoints step = foot_at(at);
        const std::vector<bool> p = judge::planted(judge::lowest(step, dt), height);
        EXPECT_EQ(p, (std::vector<bool>{true, true, false, false, false, true, true, true}));
        const judge::FootFigures f = judge::foot_figures({step}, {p}, dt, height, 0);
        EXPECT_EQ(f.contacts, 2u);
        EXPECT_EQ(f.frames, 5u);
        EXPECT_EQ(f.slide, 0);
        // The same frames judged on a foot that, planted, slides in its second
        // contact at 0.5 m/s (0.25 heights/s) and sinks 4 cm: 3 of 5 frames slide
        // (the last frame's speed is from the frame before), the ground is -2 %
        // in 3 of 5 frames (median and 5th percentile), the drift 0 and 0.1 m.
        std::vector<V3> rig = at;
        rig[5] = {0.3, -0.04, 0}, rig[6] = {0.35, -0.04, 0}, rig[7] = {0.4, -0.04, 0};
        const judge::FootFigures g = judge::foot_figures({foot_at(rig)}, {p}, dt, height, 0);
        EXPECT_NEAR(g.slide, 0.6, 1e-12);
        EXPECT_NEAR(g.ground_p5, -0.02, 1e-12);
        EXPECT_NEAR(g.ground_median, -0.02, 1e-12);
        EXPECT_NEAR(g.drift_max, 0.05, 1e-12);
        EXPECT_NEAR(g.drift_median, 0.025, 1e-12);
    }
    // A capture's foot: its joint and what hangs below it, End Sites too,
    // where the pose puts them (the toe's End Site turned down by the foot's
    // quarter turn about x); at rest, the offsets alone.
    {
        const std::string text =
            "HIERARCHY\nROOT Hips\n{\n  OFFSET 0 0 0\n  CHANNELS 3 Xposition Yposition Zposition\n  JOINT Foot\n  {\n"
            "    OFFSET 0 -1 0\n    CHANNELS 3 Zrotation Xrotation Yrotation\n    End Site\n    {\n      OFFSET 0 0 0.2\n    }\n  }\n}\n"
            "MOTION\nFrames: 1\nFrame Time: 0.1\n0 1 0 0 90 0\n";
        judge::Capture c;
        std::string error;
        ASSERT_TRUE(judge::read_capture(text, c, error)) << error;
        ASSERT_EQ(c.ends.size(), 1u);
        EXPECT_EQ(c.ends[0].parent, 1);
        const std::vector<V3> posed = judge::capture_foot(c, judge::capture_pose(c, 0), 1), rest = judge::capture_foot(c, judge::capture_rest(c), 1);
        ASSERT_EQ(posed.size(), 2u);
        ASSERT_EQ(rest.size(), 2u);
        const V3 want[4] = {{0, 0, 0}, {0, -0.2, 0}, {0, -1, 0}, {0, -1, 0.2}};
        const V3 got[4] = {posed[0], posed[1], rest[0], rest[1]};
        for (int k = 0; k < 4; ++k) EXPECT_LT(judge::length(got[k] - want[k]), 1e-12) << k;
    }
    // The lowest point decides: a foot whose toe dips below its heel is
    // measured at its toe, and its speed is the toe's.
    {
        FootPoints f = {{{0, 0.1, 0}, {0, 0.02, 0.2}}, {{0, 0.1, 0}, {0, 0.02, 0.25}}};
        const judge::FootLow low = judge::lowest(f, dt);
        EXPECT_EQ(low.point, (std::vector<size_t>{1, 1}));
        EXPECT_NEAR(low.height[0], 0.02, 1e-12);
        EXPECT_NEAR(low.speed[0], 0.5, 1e-12);
        EXPECT_NEAR(low.speed[1], 0.5, 1e-12);
    }
}

}  // namespace
