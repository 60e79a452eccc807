// A reader of BVH motion capture: the joint hierarchy (offsets and channels)
// and the frames of channel values, with forward kinematics. Host-side only.
//
// Defensive: the text is tokenised once, every joint needs a CHANNELS line of
// known channel names (each at most once), the hierarchy is bounded in joints
// and depth, the frame count is checked against the limit of a motion file and
// against the bytes left in the file before anything is allocated for the
// values, and every value must be a finite number. Failures are one line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zimport {

constexpr size_t kMaxBvhJoints = 1024;
constexpr uint64_t kMaxBvhBytes = 256ull << 20;

struct BvhJoint {
    std::string name;
    int parent = -1;             // a lower index, -1 for the root
    double offset[3] = {0, 0, 0};
    std::vector<int> channels;   // 0..2 X/Y/Z position, 3..5 X/Y/Z rotation, in file order
    uint32_t first_channel = 0;  // index of its first value in a frame
    bool has_end = false;        // an End Site: the segment's far end
    double end[3] = {0, 0, 0};
};

struct Bvh {
    std::vector<BvhJoint> joints;  // file order: a parent before its children
    uint32_t frames = 0;
    double frame_time = 0;         // seconds
    uint32_t channel_count = 0;    // values per frame
    std::vector<double> values;    // frames * channel_count
    uint64_t ignored_values = 0;   // values after the announced frames, not read

    // World rotation (row-major 3x3) and position of every joint at frame f;
    // f = -1 is the rest pose (every channel 0). Rotation channels in degrees,
    // applied in their file order (R = R1 R2 R3); position channels add to
    // the offset.
    void pose(int64_t f, std::vector<double> &rotation9, std::vector<double> &position3) const;
};

// Parses BVH text; `name` starts error messages.
bool parse_bvh(const std::string &text, const std::string &name, Bvh &out, std::string &error);
// Reads a file through zkit::read_file, then parses it.
bool read_bvh(const std::string &path, Bvh &out, std::string &error);

}  // namespace zimport
