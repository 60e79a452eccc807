// The motion core's refusals (include/zoravel_motion.h): every call answers
// a missing pointer, a short buffer, an unknown size or flag and a value that
// is not finite with its status, and writes nothing then. (What a motion
// means is held by the kit's, the importer's and the cross-host tests.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "zoravel_motion.h"

namespace {

using ztest::first_touched;
using ztest::sentinel_array;

// A sound set of arguments for every motion call, 18 joints in all: identity rotations, rest
// positions rising along y by 0.1 per joint, a host that has every joint, and a rig whose size
// matches its struct. Each case spoils one piece of a fresh copy.
struct Inputs {
    float rest[54] = {};
    // Sized per joint: 72 is 18 quaternions of 4, 162 is 18 matrices of 9, 54 is 18 positions of
    // 3.
    double quats[72] = {}, matrices[162] = {}, now[54] = {}, root[3] = {0, 1, 0};
    ZrvmHost host{};
    ZrvmRig rig{};
    // One frame of 216 floats, 12 per joint.
    float frame[216] = {};
    Inputs() {
        for (int j = 0; j < 18; ++j) {
            rest[3 * j + 1] = (float)j * 0.1f;
            // Component 3 set to 1 makes each quaternion the identity.
            quats[4 * j + 3] = 1;
            // Offsets 0, 4 and 8 are the diagonal of a 3x3 block; offsets 0, 5 and 10 are the
            // diagonal of a block of 3 rows by 4.
            for (int k = 0; k < 3; ++k) matrices[9 * j + 4 * k] = 1, frame[12 * j + 5 * k] = 1;
            host.pos[3 * j + 1] = j * 0.1;
        }
        // Bits 0 to 17, one per joint; any bit from 18 up names a joint the cases expect refused.
        host.has = (1u << 18) - 1;
        // A smaller size is refused as an older header, as the case setting it to 8 shows.
        rig.size = sizeof rig;
        std::memcpy(rig.source_rest, rest, sizeof rest);
    }
};

// Each case gets fresh Inputs, spoils one thing, then calls with 216 sentinel floats as output: a
// refusal must leave every sentinel, a success must change at least one.
TEST(MotionCore, EveryCallRefusesBadArgumentsAndWritesNothing) {
    const double nan = std::nan("");
    struct Case {
        const char *what;
        int32_t want;
        std::function<void(Inputs &)> spoil;
        std::function<int32_t(Inputs &, float *)> call;
    };
    using In = Inputs;
    // These lambdas pass the sound arguments; a case that swaps an argument for null or a wrong
    // count brings its own lambda.
    auto local = [](In &i, float *o) { return zrvm_pose_from_local(i.rest, i.quats, i.root, o); };
    auto world = [](In &i, float *o) { return zrvm_pose_from_world(i.rest, i.quats, i.root, o); };
    auto matrices = [](In &i, float *o) { return zrvm_pose_from_matrices(i.rest, i.matrices, i.root, o); };
    auto body = [](In &i, float *o) { return zrvm_pose_from_body(i.rest, &i.host, i.quats, 72, i.now, i.root, o); };
    auto play = [](In &i, float *o) { return zrvm_play_frame(&i.rig, i.frame, 216, o); };
    auto none = [](In &) {};
    // Indices are per joint: 4 * 16 + 3 is the last component of joint 16's quaternion, and 48 = 3
    // * 16 is joint 16's x in now and host.pos, so the garbage case spoils only the joint whose
    // bit 16 it clears.
    const std::vector<Case> cases = {
        {"local, sound", ZRVM_OK, none, local},
        {"local, no rest", ZRVM_ERR_ARGS, none, [](In &i, float *o) { return zrvm_pose_from_local(nullptr, i.quats, i.root, o); }},
        {"local, quaternion of length 0", ZRVM_ERR_VALUE, [](In &i) { i.quats[4 * 7 + 3] = 0; }, local},
        {"local, quaternion too long to normalise", ZRVM_ERR_VALUE, [](In &i) { i.quats[4 * 2] = 1e200; }, local},
        {"world, NaN in a quaternion", ZRVM_ERR_VALUE, [nan](In &i) { i.quats[5] = nan; }, world},
        {"world, rest not finite", ZRVM_ERR_VALUE, [](In &i) { i.rest[40] = INFINITY; }, world},
        {"matrices, root not finite", ZRVM_ERR_VALUE, [nan](In &i) { i.root[2] = nan; }, matrices},
        {"matrices, no output", ZRVM_ERR_ARGS, none, [](In &i, float *) { return zrvm_pose_from_matrices(i.rest, i.matrices, i.root, nullptr); }},
        {"body, sound", ZRVM_OK, none, body},
        {"body, turns neither 72 nor 162", ZRVM_ERR_ARGS, none,
         [](In &i, float *o) { return zrvm_pose_from_body(i.rest, &i.host, i.quats, 71, i.now, i.root, o); }},
        {"body, a joint past 17", ZRVM_ERR_ARGS, [](In &i) { i.host.has |= 1u << 18; }, body},
        {"body, an end past 17", ZRVM_ERR_ARGS, [](In &i) { i.host.has_end |= 1u << 20; }, body},
        {"body, a rest position not finite", ZRVM_ERR_VALUE, [nan](In &i) { i.host.pos[9] = nan; }, body},
        {"body, an end not finite", ZRVM_ERR_VALUE, [](In &i) { i.host.has_end = 1u << 11, i.host.end[34] = INFINITY; }, body},
        {"body, a position now not finite", ZRVM_ERR_VALUE, [nan](In &i) { i.now[20] = nan; }, body},
        {"body, a turn of length 0", ZRVM_ERR_VALUE, [](In &i) { i.quats[4 * 16 + 3] = 0; }, body},
        // What the host lacks is not read: garbage there is no fault.
        {"body, garbage where the host has no joint", ZRVM_OK,
         [nan](In &i) { i.host.has &= ~(1u << 16), i.quats[4 * 16 + 3] = 0, i.now[48] = nan, i.host.pos[48] = nan; }, body},
        {"body, no host", ZRVM_ERR_ARGS, none, [](In &i, float *o) { return zrvm_pose_from_body(i.rest, nullptr, i.quats, 72, i.now, i.root, o); }},
        {"play, sound", ZRVM_OK, none, play},
        {"play, rig size of an older header", ZRVM_ERR_ARGS, [](In &i) { i.rig.size = 8; }, play},
        {"play, unknown flag", ZRVM_ERR_ARGS, [](In &i) { i.rig.flags = 1; }, play},
        {"play, frame not 216 values", ZRVM_ERR_ARGS, none, [](In &i, float *o) { return zrvm_play_frame(&i.rig, i.frame, 215, o); }},
        {"play, frame value not finite", ZRVM_ERR_VALUE, [](In &i) { i.frame[100] = NAN; }, play},
        {"play, rig rest not finite", ZRVM_ERR_VALUE, [](In &i) { i.rig.source_rest[0] = -INFINITY; }, play},
    };
    // Inputs is rebuilt per case so that no spoil leaks into the next case.
    for (const Case &c : cases) {
        Inputs in;
        c.spoil(in);
        std::vector<float> out = sentinel_array(216);
        EXPECT_EQ(c.call(in, out.data()), c.want) << c.what;
        // first_touched over the whole output gives -1 when no sentinel was changed.
        if (c.want != ZRVM_OK) EXPECT_EQ(first_touched(out, 0, out.size()), -1) << c.what << ": written on refusal";
        else EXPECT_NE(first_touched(out, 0, out.size()), -1) << c.what;
    }
}

TEST(MotionCore, AlignmentAndRotationsRefuseAsThePoseDoes) {
    Inputs in;
    double out[162];
    // -7 marks every slot, so the check after the four refusals shows that none of them wrote.
    for (double &v : out) v = -7;
    in.host.has |= 1u << 25;
    EXPECT_EQ(zrvm_rest_alignment(in.rest, &in.host, out), ZRVM_ERR_ARGS);
    EXPECT_EQ(zrvm_rest_alignment(in.rest, &in.host, nullptr), ZRVM_ERR_ARGS);
    in.host.has = (1u << 18) - 1;
    // NaN at offset 3 is joint 1's x; the rotations call below is refused for it too.
    in.rest[3] = NAN;
    EXPECT_EQ(zrvm_rest_alignment(in.rest, &in.host, out), ZRVM_ERR_VALUE);
    EXPECT_EQ(zrvm_body_rotations(in.rest, &in.host, in.matrices, 162, nullptr, out), ZRVM_ERR_VALUE);
    for (double v : out) EXPECT_EQ(v, -7);
    // Only joints 0 to 17 have a target; joint 0's is 1, and -1 and 18 give -1.
    EXPECT_EQ(zrvm_segment_target(-1), -1);
    EXPECT_EQ(zrvm_segment_target(18), -1);
    EXPECT_EQ(zrvm_segment_target(0), 1);
    EXPECT_EQ(zrvm_revision(), ZRVM_REVISION);
}

// The file calls: short and missing buffers, and a refused motion written nowhere.
TEST(MotionCore, MotionFileCallsRefuseShortBuffers) {
    Inputs in;
    ZrvmMotionInfo info;
    // Room for the header and one frame of 216 four-byte floats, filled with 0xa5 so that a write
    // shows.
    std::vector<uint8_t> file(ZRVM_HEADER_SIZE + 4 * 216, 0xa5);
    // One byte short is refused, and the first byte keeps its fill.
    EXPECT_EQ(zrvm_motion_write(in.frame, 1, 30, file.data(), file.size() - 1, &info), ZRVM_ERR_ARGS);
    EXPECT_EQ(file[0], 0xa5);
    EXPECT_EQ(zrvm_motion_write(in.frame, 1, 30, file.data(), file.size(), nullptr), ZRVM_ERR_ARGS);
    EXPECT_EQ(zrvm_motion_write(in.frame, 1, 30, file.data(), file.size(), &info), ZRVM_OK);
    // The size reported is exactly header plus one frame.
    EXPECT_EQ(info.file_size, file.size());
    std::vector<float> poses = sentinel_array(216);
    // A pose count of 215, or no pose buffer, is refused with the sentinels left as they were.
    EXPECT_EQ(zrvm_motion_read(file.data(), file.size(), poses.data(), 215, &info), ZRVM_ERR_ARGS);
    EXPECT_EQ(zrvm_motion_read(file.data(), file.size(), nullptr, 216, &info), ZRVM_ERR_ARGS);
    EXPECT_EQ(first_touched(poses, 0, poses.size()), -1);
    EXPECT_EQ(zrvm_motion_read(file.data(), file.size(), poses.data(), 216, &info), ZRVM_OK);
    EXPECT_EQ(std::memcmp(poses.data(), in.frame, sizeof in.frame), 0);
    // No bytes at all count as a short file, not as bad arguments.
    EXPECT_EQ(zrvm_motion_header(nullptr, 0, &info), ZRVM_ERR_MOTION_SHORT);
    EXPECT_EQ(zrvm_motion_header(file.data(), file.size(), nullptr), ZRVM_ERR_ARGS);
    EXPECT_EQ(zrvm_motion_check(nullptr, 1, 30, &info), ZRVM_ERR_ARGS);
    // A NaN rate has its own status, apart from bad arguments.
    EXPECT_EQ(zrvm_motion_check(in.frame, 1, NAN, &info), ZRVM_ERR_MOTION_RATE);
}

}  // namespace
