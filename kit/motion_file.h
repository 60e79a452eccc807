// Motion files: a track of source poses, the 216 floats zrv_pose takes, one
// per frame at a fixed frame rate. The demo's walk, `zrv motion`, `zrv render
// --motion` and the browser viewer all read and write this one format.
//
// Layout (every field little-endian; the file is exactly this long):
//
//   offset  size  field
//        0     4  magic "ZRVA"
//        4     4  uint32 version, 2 (version 1 files meant something else by
//                 a frame and are refused: see below)
//        8     4  uint32 frame_count, 1 .. kMaxMotionFrames
//       12     4  float32 frames_per_second, finite, > 0 and <= 1000
//       16     4  uint32 floats_per_frame, 216 (ZRV_SOURCE_POSE_FLOATS)
//       20     4  uint32 reserved, 0
//       24   864  frame 0: 18 joints x 12 float32 (a Mat34 each, row-major:
//                 R00 R01 R02 Tx  R10 R11 R12 Ty  R20 R21 R22 Tz), joint order
//                 of the source skeleton (kit/sample_character.h)
//      ...        frame 1 .. frame_count-1
//
// Every float is finite, and every joint's rotation block is a proper
// rotation: |R R^T - I| at most kMotionRotationTolerance in every element and
// a positive determinant. Readers check the header against the file's size
// before they allocate anything, then every value.
//
// The format's rules are the motion core's (include/zoravel_motion.h,
// zrvm_motion_*); this is its C++ spelling, with the refusals in words.
#ifndef ZORAVEL_KIT_MOTION_FILE_H
#define ZORAVEL_KIT_MOTION_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zoravel_motion.h"

namespace zkit {

constexpr char kMotionMagic[4] = {'Z', 'R', 'V', 'A'};
// Version 2: every frame gives each source joint's world rotation relative to
// the source skeleton's own rest pose. Version 1 frames were relative to
// whatever rest the producer had (a capture's aligned, a clip's not), which a
// reader cannot tell apart; they are refused with kMotionOldVersion's words.
constexpr uint32_t kMotionVersion = ZRVM_VERSION;
constexpr const char *kMotionOldVersion = "made by an older zrv motion; make it again";
constexpr uint32_t kMotionHeaderSize = ZRVM_HEADER_SIZE;
constexpr uint32_t kMotionFrameFloats = ZRVM_FRAME_FLOATS;
constexpr uint32_t kMotionFrameBytes = 4 * kMotionFrameFloats;
// About an hour at 30 frames per second; a file stays below 100 MB.
constexpr uint32_t kMaxMotionFrames = ZRVM_MAX_FRAMES;
constexpr uint64_t kMaxMotionBytes = kMotionHeaderSize + (uint64_t)kMaxMotionFrames * kMotionFrameBytes;
constexpr float kMaxMotionFps = ZRVM_MAX_FPS;
// Float32 rotations written from double precision sit within 1e-6; a block
// off by more than this was not meant as a rotation.
constexpr double kMotionRotationTolerance = ZRVM_ROTATION_TOLERANCE;

struct Motion {
    float fps = 30.0f;
    std::vector<float> poses;  // frame_count() * 216 floats

    uint32_t frame_count() const { return (uint32_t)(poses.size() / kMotionFrameFloats); }
    const float *frame(uint32_t i) const { return poses.data() + (size_t)i * kMotionFrameFloats; }
};

// A frame rate as people write it, to six significant digits: 120 and 29.97,
// not the float 120.0000458 that 1 / 0.008333 s becomes.
std::string fps_text(double fps);

// Checks frame count, frame rate and every value. Returns "" when the motion
// can be written, else one line naming the first fault (frame and joint).
std::string check_motion(const Motion &motion);

// Decodes a motion file held in memory; reads nothing past `size`. On failure
// returns false with `error` one line and `out` left empty; bytes of another
// kind are named (zkit::wrong_kind: "this is a rig blob, not a motion file").
bool parse_motion(const uint8_t *data, size_t size, Motion &out, std::string &error);

// The file's bytes for a motion that check_motion accepts (none for another).
std::vector<uint8_t> encode_motion(const Motion &motion);

// Reads and decodes a motion file through read_file; `error` starts with the path.
bool read_motion(const std::string &path, Motion &out, std::string &error);

// Checks, encodes and writes the motion whole (write_file); nothing is
// written when the motion is refused.
bool write_motion(const std::string &path, const Motion &motion, std::string &error);

}  // namespace zkit

#endif
