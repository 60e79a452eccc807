// Source poses the importer's tests build from a rig blob alone, without the
// importer's own alignment code: the pose that puts every driven bone at its
// bind frame (the character's own rest as a motion frame means it).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "rig_view.h"
#include "zoravel.h"

namespace ztest {

// Per source joint the rotation that brings the bone it drives to its bind
// frame: the bind rotation (the inverse bind's rotation transposed) times
// the bone's rest_world rotation transposed; the identity for joints that
// drive no bone. Joint positions: the rig's source_rest.
inline std::vector<float> own_rest_pose(const std::vector<uint8_t> &blob) {
    const zview::RigView rig = zview::read_rig(blob.data());
    std::vector<float> pose(216, 0.0f);
    for (int j = 0; j < 18; ++j) {
        pose[12 * j] = pose[12 * j + 5] = pose[12 * j + 10] = 1;
        for (int c = 0; c < 3; ++c) pose[12 * j + 4 * c + 3] = rig.source_rest[j][c];
    }
    for (uint32_t b = 0; b < rig.bone_count; ++b) {
        const int j = rig.source_joint[b];
        if (j < 0) continue;
        BoneRecord rec;
        std::memcpy(&rec, blob.data() + rig.bones_offset + sizeof rec * b, sizeof rec);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                double v = 0;  // (B^T W^T)(r, c) = sum_k B(k, r) W(c, k)
                for (int k = 0; k < 3; ++k) v += (double)rec.inverse_bind[4 * k + r] * rec.rest_world[4 * c + k];
                pose[12 * j + 4 * r + c] = (float)v;
            }
    }
    return pose;
}

}  // namespace ztest
