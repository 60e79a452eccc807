// Motions from the sources a new user brings: a game's IQM animation file
// that carries poses but no joints, played on the model it was made for; a
// capture whose root lays the actor on its side, and the turns --up and
// --facing give a capture; clips whose last key, kept as a single float,
// lies a rounding short of a whole frame; and a file of two characters whose
// top joints share a name.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "file_io.h"
#include "motion_import.h"
#include "stages.h"

namespace {

using namespace zimport;

const std::string kFixit = "/usr/share/assimp/models/IQM/mrfixit.iqm";

std::vector<uint8_t> file_bytes(const std::string &path) {
    std::vector<uint8_t> b;
    std::string error;
    EXPECT_TRUE(zkit::read_file(path, 1u << 30, b, error)) << error;
    return b;
}

std::string scratch_file(const std::string &name, const std::vector<uint8_t> &bytes) {
    const std::string path = (std::filesystem::temp_directory_path() / ("zrv_sources_" + name)).string();
    std::string error;
    EXPECT_TRUE(zkit::write_file(path, bytes.data(), bytes.size(), error)) << error;
    return path;
}

// IQM header fields, by their place after the 16-byte magic.
enum Field { kNumMeshes = 5, kOfsMeshes, kNumArrays, kNumVertexes, kOfsArrays, kNumTriangles, kOfsTriangles, kOfsAdjacency,
             kNumJoints, kOfsJoints, kNumPoses, kOfsPoses, kOfsBounds = 22 };
uint32_t get32(const std::vector<uint8_t> &b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24; }
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = (uint8_t)(v >> 8 * k);
}
size_t field(Field f) { return 16 + 4 * (size_t)f; }

MotionResult motion_or_fail(const Scene &sc, const MotionOptions &o = {}) {
    MotionResult r;
    std::string error;
    EXPECT_TRUE(model_motion(sc, "", o, r, error)) << error;
    return r;
}

// ------------------------------------------------------------ animation files without joints
// Mr. Fixit's idle with its joints, meshes and bounds taken out (poses,
// frames, animation and names left in place) is what a game ships beside its
// model: alone it is refused naming --skeleton; on Mr. Fixit it plays as Mr.
// Fixit plays his own idle, bit for bit; on another model, or with a pose
// hung elsewhere, it is refused naming the first disagreement.
TEST(MotionSources, AnIqmAnimationFileWithoutJointsPlaysOnTheJointsOfItsModel) {
    if (!std::filesystem::exists(kFixit)) GTEST_SKIP() << "assimp-testmodels is not installed";
    const std::vector<uint8_t> whole_bytes = file_bytes(kFixit);
    std::vector<uint8_t> anim = whole_bytes;
    for (Field f : {kNumMeshes, kOfsMeshes, kNumArrays, kNumVertexes, kOfsArrays, kNumTriangles, kOfsTriangles, kOfsAdjacency,
                    kNumJoints, kOfsJoints, kOfsBounds})
        put32(anim, field(f), 0);
    const std::string anim_path = scratch_file("idle.iqm", anim);
    std::string error;

    Scene whole, alone, on;
    ASSERT_TRUE(read_model_scene(kFixit, whole, error)) << error;
    const MotionResult expected = motion_or_fail(whole);
    ASSERT_EQ(expected.motion.frame_count(), 126u);

    ASSERT_TRUE(read_model_scene(anim_path, alone, error)) << error;  // an import needs no clip; a motion does
    MotionResult r;
    EXPECT_FALSE(model_motion(alone, "", {}, r, error));
    EXPECT_NE(error.find("1 animation(s) of 75 poses but no joints to play them on"), std::string::npos) << error;
    EXPECT_NE(error.find("--skeleton MODEL"), std::string::npos) << error;

    ASSERT_TRUE(read_animation_scene(anim_path, kFixit, on, error)) << error;
    ASSERT_EQ(on.clips.size(), 1u);
    const MotionResult got = motion_or_fail(on);
    EXPECT_EQ(got.motion.frame_count(), expected.motion.frame_count());
    EXPECT_TRUE(got.motion.poses == expected.motion.poses) << "the idle on its model differs from the model's own idle";

    // Refusals: the first disagreement, in the words of the option.
    std::vector<uint8_t> rehung = anim;
    const size_t pose5 = get32(anim, field(kOfsPoses)) + 88 * 5;
    ASSERT_NE((int32_t)get32(anim, pose5), -1);
    put32(rehung, pose5, 0xffffffffu);  // pose 5 made a root
    const struct {
        const char *what;
        std::string anim, model, says;
    } refused[] = {
        {"another model", anim_path, ZRV_TEST_DATA "/minetest/character.glb", "75 poses for the model's 6 joints"},
        {"a pose hung elsewhere", scratch_file("rehung.iqm", rehung), kFixit,
         "pose 5: its parent -1 differs from the model's joint 5 'Hips', whose parent is 0"},
        {"a file with its own joints", kFixit, kFixit, "the file has its own 75 joints"},
        {"not IQM", ZRV_TEST_DATA "/minetest/character.glb", kFixit, "this is no IQM file"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        Scene sc;
        EXPECT_FALSE(read_animation_scene(c.anim, c.model, sc, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_TRUE(sc.clips.empty() && sc.nodes.empty());
    }
}

// ------------------------------------------------------------ a capture's attitude
// A small Y-up capture: hips, a spine to the head, arms and legs; the root
// turns about y and walks, the limbs swing, the spine stays straight, so the
// pelvis -> head direction is the rest's in every frame. `tilt` degrees about
// x are added to the root in every frame (its positions turned alike): at 80
// the actor lies along +z, at 30 it leans.
std::string capture(double tilt) {
    const double pi = 3.14159265358979323846, a = tilt * pi / 180;
    std::string t =
        "HIERARCHY\nROOT Hips\n{\n OFFSET 0 0 0\n CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n"
        " JOINT Spine\n {\n  OFFSET 0 10 0\n  CHANNELS 3 Zrotation Xrotation Yrotation\n"
        "  JOINT Neck\n  {\n   OFFSET 0 15 0\n   CHANNELS 3 Zrotation Xrotation Yrotation\n"
        "   JOINT Head\n   {\n    OFFSET 0 5 0\n    CHANNELS 3 Zrotation Xrotation Yrotation\n    End Site\n    {\n     OFFSET 0 6 0\n    }\n   }\n  }\n";
    for (const char *side : {"Left", "Right"}) {
        const double x = side[0] == 'L' ? 1 : -1;
        char arm[600];
        std::snprintf(arm, sizeof arm,
                      "  JOINT %sShoulder\n  {\n   OFFSET %g 13 0\n   CHANNELS 3 Zrotation Xrotation Yrotation\n"
                      "   JOINT %sArm\n   {\n    OFFSET %g 0 0\n    CHANNELS 3 Zrotation Xrotation Yrotation\n"
                      "    JOINT %sForeArm\n    {\n     OFFSET 0 -10 0\n     CHANNELS 3 Zrotation Xrotation Yrotation\n"
                      "     JOINT %sHand\n     {\n      OFFSET 0 -9 0\n      CHANNELS 3 Zrotation Xrotation Yrotation\n"
                      "      End Site\n      {\n       OFFSET 0 -3 0\n      }\n     }\n    }\n   }\n  }\n",
                      side, 2 * x, side, 5 * x, side, side);
        t += arm;
    }
    t += " }\n";
    for (const char *side : {"Left", "Right"}) {
        char leg[600];
        std::snprintf(leg, sizeof leg,
                      " JOINT %sUpLeg\n {\n  OFFSET %g -2 0\n  CHANNELS 3 Zrotation Xrotation Yrotation\n"
                      "  JOINT %sLeg\n  {\n   OFFSET 0 -18 0\n   CHANNELS 3 Zrotation Xrotation Yrotation\n"
                      "   JOINT %sFoot\n   {\n    OFFSET 0 -18 0\n    CHANNELS 3 Zrotation Xrotation Yrotation\n"
                      "    End Site\n    {\n     OFFSET 0 -2 5\n    }\n   }\n  }\n }\n",
                      side, side[0] == 'L' ? 4.0 : -4.0, side, side);
        t += leg;
    }
    const int frames = 12;
    t += "}\nMOTION\nFrames: " + std::to_string(frames) + "\nFrame Time: 0.0333333\n";
    for (int f = 0; f < frames; ++f) {
        const double p[3] = {3.0 * f, 40, 1.5 * f}, y = p[1] * std::cos(a) - p[2] * std::sin(a), z = p[1] * std::sin(a) + p[2] * std::cos(a);
        char line[200];
        std::snprintf(line, sizeof line, "%.17g %.17g %.17g 0 %.17g %d", p[0], y, z, tilt, 7 * f);
        t += line;
        // Spine, neck, head straight; each arm and leg joint swings.
        t += " 0 0 0 0 0 0 0 0 0";
        for (int limb = 0; limb < 4; ++limb) {
            const int joints = limb < 2 ? 4 : 3;
            for (int j = 0; j < joints; ++j)
                t += " " + std::to_string(3 * f + 5 * j - 2 * limb) + " " + std::to_string(2 * f - 4 * j) + " " + std::to_string(f + limb);
        }
        t += "\n";
    }
    return t;
}

using M3 = std::array<double, 9>;
M3 about(int axis, double degrees) {
    const double a = degrees * 3.14159265358979323846 / 180, c = std::cos(a), s = std::sin(a);
    M3 r = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const int p = (axis + 1) % 3, q = (axis + 2) % 3;
    r[3 * p + p] = c, r[3 * p + q] = -s, r[3 * q + p] = s, r[3 * q + q] = c;
    return r;
}

// Every case is the upright capture turned as a whole by `turn` (source axes,
// about the floor's origin): each joint's world rotation and every joint's
// place, frame by frame.
TEST(MotionSources, ACaptureIsStoodUpAndTurnedAsAskedAndAnUprightOneIsKept) {
    Bvh upright;
    std::string error;
    ASSERT_TRUE(parse_bvh(capture(0), "upright.bvh", upright, error)) << error;
    MotionResult base;
    ASSERT_TRUE(bvh_motion(upright, {}, base, error)) << error;
    SourceSkeleton src;
    ASSERT_TRUE(read_source_skeleton("", src, error)) << error;
    const struct {
        double tilt;
        const char *up, *facing;
        M3 turn;
        const char *says;
    } cases[] = {
        {0, "auto", "auto", about(0, 0), "0 degrees from the hierarchy's up +y: kept"},
        {30, "auto", "auto", about(0, 30), "30 degrees from the hierarchy's up +y: kept"},
        {80, "auto", "auto", about(0, 0), "80 degrees from the hierarchy's up +y: stood up"},
        {0, "+z", "auto", about(0, -90), "--up +z: the file's +z turned onto the hierarchy's up +y (90 degrees)"},
        {0, "auto", "+x", about(1, -90), "--facing +x: turned 90 degrees about up"},
        {80, "auto", "-x", about(1, 90), "--facing -x: turned 90 degrees about up"},
        {0, "-y", "auto", about(0, 180), "--up -y"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.tilt) + " --up " + c.up + " --facing " + c.facing);
        Bvh b;
        ASSERT_TRUE(parse_bvh(capture(c.tilt), "tilted.bvh", b, error)) << error;
        MotionOptions o;
        o.up = c.up, o.facing = c.facing;
        MotionResult r;
        ASSERT_TRUE(bvh_motion(b, o, r, error)) << error;
        std::string said;
        for (const std::string &l : r.report) said += l + "\n";
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        ASSERT_EQ(r.motion.frame_count(), base.motion.frame_count());
        double worst = 0;
        for (size_t f = 0; f < base.motion.frame_count(); ++f)
            for (int j = 0; j < 18; ++j) {
                const float *want = &base.motion.poses[216 * f + 12 * (size_t)j], *got = &r.motion.poses[216 * f + 12 * (size_t)j];
                for (int row = 0; row < 3; ++row) {
                    for (int col = 0; col < 3; ++col) {
                        double turned = 0;
                        for (int k = 0; k < 3; ++k) turned += c.turn[3 * row + k] * want[4 * k + col];
                        worst = std::max(worst, std::fabs(turned - got[4 * row + col]));
                    }
                    double place = row == 1 ? src.ground : 0;  // turned about the floor's origin
                    for (int k = 0; k < 3; ++k) place += c.turn[3 * row + k] * (want[4 * k + 3] - (k == 1 ? src.ground : 0));
                    worst = std::max(worst, std::fabs(place - got[4 * row + 3]) / (src.pos[0][1] - src.ground));
                }
            }
        EXPECT_LT(worst, 1e-5);
    }
    // A facing along the up axis cannot be turned to.
    MotionOptions o;
    o.facing = "+y";
    MotionResult r;
    EXPECT_FALSE(bvh_motion(upright, o, r, error));
    EXPECT_NE(error.find("--facing +y lies along the up axis"), std::string::npos) << error;
}

// ------------------------------------------------------------ every frame
// Mr. Fixit's idle with its keys moved to end at D seconds, kept as a float
// as glTF and IQM keep them: frames 0 .. D at 30 per second, the last key a
// frame of its own when D is a whole number of frames (0.7 s as a float is
// 20.9999994 frames; a 24-frame action at 30 per second ends at 23/30 s), and
// that frame plays the last key.
TEST(MotionSources, EveryFrameOfAClipIsKeptUpToItsLastKey) {
    if (!std::filesystem::exists(kFixit)) GTEST_SKIP() << "assimp-testmodels is not installed";
    Scene fixit;
    std::string error;
    ASSERT_TRUE(read_model_scene(kFixit, fixit, error)) << error;
    ASSERT_EQ(fixit.clips.size(), 1u);
    const struct {
        float end;
        uint32_t frames;
    } cases[] = {{0.7f, 22}, {23.0f / 30, 24}, {0.75f, 23}, {1.0f, 31}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.end);
        Scene sc = fixit;
        Clip &clip = sc.clips[0];
        const double last = clip.end;
        for (ClipChannel &ch : clip.channels)
            for (double &t : ch.times) t = (double)(float)(t / last * c.end);
        clip.end = c.end;
        const MotionResult r = motion_or_fail(sc);
        EXPECT_EQ(r.motion.frame_count(), c.frames);
        // Two frames at just under 1 / D per second: the first key and the last.
        MotionOptions two;
        two.fps = 1 / (double)c.end * (1 - 1e-9);
        const MotionResult ends = motion_or_fail(sc, two);
        ASSERT_EQ(ends.motion.frame_count(), 2u);
        EXPECT_TRUE(std::equal(ends.motion.poses.end() - 216, ends.motion.poses.end(), r.motion.poses.end() - 216) ==
                    (c.frames == 22 || c.frames == 24 || c.frames == 31))
            << "the last frame plays the last key exactly when it falls on one";
    }
}

// ------------------------------------------------------------ several characters
// Mr. Fixit twice, under roots 'A' and 'B': both top joints have one name, so
// each is named by its path; --skin takes a path, the bare name is refused as
// ambiguous, and the motion says which character it played.
Scene twice(const Scene &one) {
    Scene two = one;
    two.nodes.clear(), two.order.clear(), two.world.clear(), two.skins.clear(), two.meshes.clear(), two.clips.clear();
    const int n = (int)one.nodes.size();
    for (const char *root : {"A", "B"}) {
        Node r;
        r.name = root;
        two.order.push_back((int)two.nodes.size());
        two.nodes.push_back(r);
    }
    for (int copy = 0; copy < 2; ++copy) {
        const int shift = 2 + copy * n;
        for (const Node &src : one.nodes) {
            Node c = src;
            c.parent = src.parent >= 0 ? src.parent + shift : copy;
            if (src.parent < 0) two.nodes[copy].children.push_back(shift + (int)(&src - one.nodes.data()));
            for (int &ch : c.children) ch += shift;
            if (c.skin >= 0) c.skin += copy * (int)one.skins.size();
            if (c.mesh >= 0) c.mesh += copy * (int)one.meshes.size();
            two.nodes.push_back(c);
        }
        for (int i : one.order) two.order.push_back(i + shift);
        for (Skin s : one.skins) {
            for (int &j : s.joints) j += shift;
            two.skins.push_back(s);
        }
        two.meshes.insert(two.meshes.end(), one.meshes.begin(), one.meshes.end());
    }
    Clip both = one.clips[0];
    for (const ClipChannel &ch : one.clips[0].channels) {
        both.channels.push_back(ch);
        both.channels.back().node += 2 + n;
    }
    for (ClipChannel &ch : both.channels) ch.node += ch.node < n ? 2 : 0;
    two.clips.push_back(both);
    compute_world(two);
    return two;
}

TEST(MotionSources, CharactersSharingATopJointNameAreToldApartByTheirPath) {
    if (!std::filesystem::exists(kFixit)) GTEST_SKIP() << "assimp-testmodels is not installed";
    Scene one;
    std::string error;
    ASSERT_TRUE(read_model_scene(kFixit, one, error)) << error;
    const std::vector<Character> alone = find_characters(one);
    ASSERT_EQ(alone.size(), 1u);
    const std::string top = one.nodes[(size_t)alone[0].top].name;
    const Scene two = twice(one);
    const std::vector<Character> cs = find_characters(two);
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(character_name(two, cs, 0), "A/" + top);
    EXPECT_EQ(character_name(two, cs, 1), "B/" + top);
    EXPECT_EQ(character_name(one, alone, 0), top);  // a name of its own stays bare
    const struct {
        std::string skin, says, tail;  // the report's line, or the error when `played` is false
        bool played;
    } cases[] = {
        {"", "character 0 'A/" + top + "' (skin 0, 75 joints, ", " of 2, the largest (--skin N or NAME chooses another)", true},
        {"B/" + top, "character 1 'B/" + top + "' (skin 1, 75 joints, ", " of 2 (--skin)", true},
        {"1", "character 1 'B/" + top + "' (skin 1, 75 joints, ", " of 2 (--skin)", true},
        {top, "--skin " + top + ": 2 characters have that name; give the name listed or the number: 0 'A/" + top, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.skin);
        MotionOptions o;
        o.skin = c.skin;
        MotionResult r;
        ASSERT_EQ(model_motion(two, "", o, r, error), c.played) << error;
        const std::string &said = c.played ? r.character : error;
        EXPECT_EQ(said.find(c.says), c.played ? 0 : said.find(c.says)) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_EQ(said.substr(said.size() - std::min(said.size(), c.tail.size())), c.tail) << said;
        if (c.played) EXPECT_EQ(r.motion.frame_count(), 126u);
    }
}

}  // namespace
