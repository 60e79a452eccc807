// kit/motion_file and kit/source_pose: motion files round-trip bit for bit,
// hand-made bad files are refused with one line naming the fault (before any
// allocation the header does not vouch for), the shipped sample walk is the
// procedural one, and the pose builders put joints where hand-worked
// rotations send them.
#include <gtest/gtest.h>

#include <functional>
#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_io.h"
#include "motion_file.h"
#include "sample_character.h"
#include "source_pose.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

zkit::Motion two_frame_walk() {
    float rest[18][3];
    zkit::sample_source_rest(rest);
    zkit::Motion m = zkit::sample_walk(rest);
    m.poses.resize(2 * zkit::kMotionFrameFloats);
    return m;
}

void put_u32(Bytes &b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = (uint8_t)(v >> (8 * k));
}
void put_f32(Bytes &b, size_t at, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    put_u32(b, at, u);
}
// Offset of float k of joint j in frame f.
size_t at(uint32_t f, int j, int k) { return zkit::kMotionHeaderSize + 4 * (216 * (size_t)f + 12 * j + k); }

TEST(MotionFile, RoundTripsBitForBit) {
    const zkit::Motion m = two_frame_walk();
    ASSERT_EQ(zkit::check_motion(m), "");
    const Bytes bytes = zkit::encode_motion(m);
    ASSERT_EQ(bytes.size(), 24u + 2 * 864u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "ZRVA");
    zkit::Motion back;
    std::string error;
    ASSERT_TRUE(zkit::parse_motion(bytes.data(), bytes.size(), back, error)) << error;
    EXPECT_EQ(back.fps, m.fps);
    ASSERT_EQ(back.poses.size(), m.poses.size());
    EXPECT_EQ(std::memcmp(back.poses.data(), m.poses.data(), 4 * m.poses.size()), 0);
}

TEST(MotionFile, RefusesHandMadeBadFiles) {
    const Bytes good = zkit::encode_motion(two_frame_walk());
    struct Case {
        const char *what;
        std::function<void(Bytes &)> spoil;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"empty", [](Bytes &b) { b.clear(); }, "0 bytes, shorter than the 24-byte header"},
        {"header cut", [](Bytes &b) { b.resize(23); }, "shorter than the 24-byte header"},
        {"magic", [](Bytes &b) { b[3] = 'X'; }, "does not start with ZRVA"},
        // Files of other kinds are named, with the command that makes a motion.
        {"a rig blob's magic", [](Bytes &b) { b[3] = '2'; }, "this is a rig blob, not a motion file"},
        {"BVH motion capture",
         [](Bytes &b) {
             const std::string capture = "HIERARCHY\nROOT Hips\n{\n OFFSET 0 0 0\n}\n";
             b.assign(capture.begin(), capture.end());
         },
         "this is BVH motion capture; make a motion file with zrv motion"},
        {"version 1 (an older meaning of a frame)", [](Bytes &b) { put_u32(b, 4, 1); },
         "version 1: made by an older zrv motion; make it again"},
        {"version 3", [](Bytes &b) { put_u32(b, 4, 3); }, "version 3, this reader knows 2"},
        {"zero frames", [](Bytes &b) { put_u32(b, 8, 0); }, "frame count 0"},
        // A header announcing four billion frames over a small file: refused
        // from the header, nothing allocated for the frames.
        {"huge frame count", [](Bytes &b) { put_u32(b, 8, 0xffffffffu); }, "frame count 4294967295"},
        {"one frame more than the file holds", [](Bytes &b) { put_u32(b, 8, 3); }, "(truncated)"},
        {"truncated by one byte", [](Bytes &b) { b.pop_back(); }, "(truncated)"},
        {"trailing byte", [](Bytes &b) { b.push_back(0); }, "(trailing bytes)"},
        {"frame rate NaN", [](Bytes &b) { put_f32(b, 12, NAN); }, "frame rate"},
        {"frame rate 0", [](Bytes &b) { put_f32(b, 12, 0); }, "frame rate"},
        {"frame rate above 1000", [](Bytes &b) { put_f32(b, 12, 2000.0001f); }, ": frame rate 2000 is not within"},
        {"floats per frame", [](Bytes &b) { put_u32(b, 16, 215); }, "215 floats per frame"},
        {"reserved word", [](Bytes &b) { put_u32(b, 20, 1); }, "reserved word"},
        {"infinite translation", [](Bytes &b) { put_f32(b, at(1, 0, 3), INFINITY); }, "frame 1 joint 0: a value is not finite"},
        {"NaN in a rotation", [](Bytes &b) { put_f32(b, at(0, 17, 5), NAN); }, "frame 0 joint 17: a value is not finite"},
        {"rotation scaled by 1.01",
         [](Bytes &b) {
             put_f32(b, at(1, 3, 0), 1.01f), put_f32(b, at(1, 3, 1), 0), put_f32(b, at(1, 3, 2), 0);
             put_f32(b, at(1, 3, 4), 0), put_f32(b, at(1, 3, 5), 1), put_f32(b, at(1, 3, 6), 0);
             put_f32(b, at(1, 3, 8), 0), put_f32(b, at(1, 3, 9), 0), put_f32(b, at(1, 3, 10), 1);
         },
         "frame 1 joint 3: rotation block is not a rotation"},
        {"mirror",
         [](Bytes &b) {
             for (int k = 0; k < 12; ++k) put_f32(b, at(0, 8, k), 0);
             put_f32(b, at(0, 8, 0), -1), put_f32(b, at(0, 8, 5), 1), put_f32(b, at(0, 8, 10), 1);
         },
         "frame 0 joint 8: rotation block is not a rotation"},
    };
    for (const Case &c : cases) {
        Bytes bad = good;
        c.spoil(bad);
        zkit::Motion out;
        out.poses.assign(5, 1.0f);
        std::string error;
        EXPECT_FALSE(zkit::parse_motion(bad.data(), bad.size(), out, error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.what;
        EXPECT_TRUE(out.poses.empty()) << c.what;
    }
}

// Files on disk: read_motion reads the header first and refuses what it
// announces wrongly; write_motion writes nothing for a motion it refuses.
TEST(MotionFile, ReadsAndWritesFiles) {
    const fs::path dir = fs::temp_directory_path() / ("zoravel_motion_" + std::to_string((long)getpid()));
    fs::create_directories(dir);
    const zkit::Motion m = two_frame_walk();
    std::string error;
    const std::string path = (dir / "walk.zrvm").string();
    ASSERT_TRUE(zkit::write_motion(path, m, error)) << error;
    zkit::Motion back;
    ASSERT_TRUE(zkit::read_motion(path, back, error)) << error;
    EXPECT_EQ(back.poses, m.poses);

    Bytes bytes = zkit::encode_motion(m);
    put_u32(bytes, 8, 1);  // says one frame, holds two
    const std::string longer = (dir / "longer.zrvm").string();
    ASSERT_TRUE(zkit::write_file(longer, bytes.data(), bytes.size(), error));
    EXPECT_FALSE(zkit::read_motion(longer, back, error));
    EXPECT_EQ(error.rfind(longer, 0), 0u) << error;
    put_u32(bytes, 8, 9);  // says nine
    ASSERT_TRUE(zkit::write_file(longer, bytes.data(), bytes.size(), error));
    EXPECT_FALSE(zkit::read_motion(longer, back, error));
    EXPECT_NE(error.find("(truncated)"), std::string::npos) << error;
    EXPECT_FALSE(zkit::read_motion((dir / "missing.zrvm").string(), back, error));
    EXPECT_FALSE(zkit::read_motion(dir.string(), back, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;

    zkit::Motion bad = m;
    bad.poses[216 + 12 * 4 + 7] = NAN;
    const std::string refused = (dir / "refused.zrvm").string();
    EXPECT_FALSE(zkit::write_motion(refused, bad, error));
    EXPECT_NE(error.find("frame 1 joint 4"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(refused));
    bad.poses.pop_back();
    EXPECT_FALSE(zkit::write_motion(refused, bad, error));
    EXPECT_FALSE(fs::exists(refused));
    fs::remove_all(dir);
}

// The shipped sample walk is the procedural one, bit for bit, so the demo,
// zrv render and the browser viewer play the same motion.
TEST(MotionFile, ShippedSampleWalkIsTheProceduralWalk) {
    zkit::Motion shipped;
    std::string error;
    ASSERT_TRUE(zkit::read_motion(ZRV_TOOLS_DATA "/sample_walk.zrvm", shipped, error)) << error;
    float rest[18][3];
    zkit::sample_source_rest(rest);
    const zkit::Motion walk = zkit::sample_walk(rest);
    EXPECT_EQ(zkit::encode_motion(shipped), zkit::encode_motion(walk));
    EXPECT_EQ(shipped.frame_count(), zkit::kSampleWalkFrames);
    const std::vector<float> last = zkit::sample_motion(rest, 1.4, zkit::kSampleReach);
    EXPECT_EQ(std::memcmp(last.data(), shipped.frame(42), 864), 0);
}

// Hand-worked: the pelvis turned a quarter about +y carries the chest with it
// ((x, y, z) -> (z, y, -x)); a local quarter turn about +z at the right upper
// arm turns the arm segment and every joint below it, the world rotation of
// the forearm being that quarter turn too.
TEST(SourcePose, BuildersPlaceJointsAsHandWorked) {
    float rest[18][3];
    zkit::sample_source_rest(rest);
    const double h = std::sqrt(0.5);
    double local[18][4] = {};
    for (auto &q : local) q[3] = 1;
    local[zkit::kPelvis][1] = h, local[zkit::kPelvis][3] = h;
    const double root[3] = {1, 2, 3};
    float pose[216];
    zkit::pose_from_local(rest, local, root, pose);
    const float *pelvis = pose, *chest = pose + 12 * zkit::kChest;
    const float ry[9] = {0, 0, 1, 0, 1, 0, -1, 0, 0};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(pelvis[4 * r + c], ry[3 * r + c], 1e-7);
            EXPECT_NEAR(chest[4 * r + c], ry[3 * r + c], 1e-7);
        }
    EXPECT_EQ(pelvis[3], 1.0f);
    EXPECT_EQ(pelvis[7], 2.0f);
    EXPECT_EQ(pelvis[11], 3.0f);
    const double d[3] = {(double)rest[1][0] - rest[0][0], (double)rest[1][1] - rest[0][1], (double)rest[1][2] - rest[0][2]};
    EXPECT_NEAR(chest[3], 1 + d[2], 1e-6);
    EXPECT_NEAR(chest[7], 2 + d[1], 1e-6);
    EXPECT_NEAR(chest[11], 3 - d[0], 1e-6);

    // Local quarter turn about +z at the right upper arm, no other rotation;
    // the same as world rotations: the arm and the forearm turned, the rest not.
    for (auto &q : local) q[0] = q[1] = q[2] = 0, q[3] = 1;
    local[zkit::kRightUpperArm][2] = h, local[zkit::kRightUpperArm][3] = h;
    const double at_rest[3] = {rest[0][0], rest[0][1], rest[0][2]};
    float from_local[216], from_world[216];
    zkit::pose_from_local(rest, local, at_rest, from_local);
    double world[18][4] = {};
    for (int j = 0; j < 18; ++j) {
        world[j][3] = 1;
        if (j == zkit::kRightUpperArm || j == zkit::kRightForearm || j == zkit::kRightHand)
            world[j][2] = h, world[j][3] = h;
    }
    zkit::pose_from_world(rest, world, at_rest, from_world);
    for (int k = 0; k < 216; ++k) EXPECT_NEAR(from_local[k], from_world[k], 1e-7) << k;
    // The forearm joint: upper arm + Rz(90) (rest segment): (x, y) -> (-y, x).
    const int a = zkit::kRightUpperArm, f = zkit::kRightForearm;
    EXPECT_NEAR(from_local[12 * f + 3], rest[a][0] - (rest[f][1] - rest[a][1]), 1e-6);
    EXPECT_NEAR(from_local[12 * f + 7], rest[a][1] + (rest[f][0] - rest[a][0]), 1e-6);
    // Every joint off the arm stands at rest.
    const std::vector<float> standing = zkit::sample_rest_pose(rest);
    for (int j : {0, 1, 2, 6, 7, 8, 11, 12, 17})
        for (int k = 0; k < 12; ++k) EXPECT_NEAR(from_local[12 * j + k], standing[12 * j + k], 1e-7) << j << " " << k;
}

// The world-matrix builder reproduces the walk's own joint positions from
// its rotations and root alone (forward kinematics along kSourceParent), and
// joint names and the blob's rest agree with the sample skeleton.
TEST(SourcePose, WorldBuilderMatchesTheWalkAndBlobRest) {
    float rest[18][3];
    zkit::sample_source_rest(rest);
    const std::vector<float> frame = zkit::sample_motion(rest, 0.7, zkit::kSampleReach);
    double world[18][9];
    for (int j = 0; j < 18; ++j)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) world[j][3 * r + c] = frame[12 * j + 4 * r + c];
    const double root[3] = {frame[3], frame[7], frame[11]};
    float built[216];
    zkit::pose_from_world_matrices(rest, world, root, built);
    for (int k = 0; k < 216; ++k) EXPECT_NEAR(built[k], frame[k], 2e-6) << k;

    const std::vector<uint8_t> blob = zkit::write(zkit::sample_character(3)).bytes;
    float from_blob[18][3];
    ASSERT_TRUE(zkit::blob_source_rest(blob.data(), blob.size(), from_blob));
    EXPECT_EQ(std::memcmp(from_blob, rest, sizeof rest), 0);
    EXPECT_FALSE(zkit::blob_source_rest(blob.data(), 100, from_blob));
    EXPECT_STREQ(zkit::kSourceJointNames[zkit::kRightHand], "right hand");
    EXPECT_STREQ(zkit::kSourceJointNames[zkit::kLeftFoot], "left foot");
}

}  // namespace
