// The two rigs the benchmarks time, made the same way by every benchmark
// program (bench_core, count_calls):
//   largest: version 3, 256 bones, 8192 vertices with 4 weights each, 64 parts
//            of 256 indices, 16 382 triangles;
//   typical: version 3, 40 bones, 3000 vertices with 2 or 3 weights, 19 parts.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "rig_writer.h"

namespace zbench {

struct RigSize {
    uint32_t bones, vertices, min_weights, max_weights, parts, part_size;
};

const RigSize kLargest = {256, 8192, 4, 4, 64, 256};
const RigSize kTypical = {40, 3000, 2, 3, 19, 158};

// A plausible character: a bone tree with short branches, 18 bones driven by
// the source joints, non-trivial rest transforms and corrections, vertices on
// neighbouring bones, and a triangle strip over the vertices.
inline zkit::Rig make_rig(const RigSize &size) {
    std::mt19937 rng(1234 + size.bones);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    zkit::Rig rig;
    rig.version = 3;
    rig.source_scale = 1.25f;
    for (int j = 0; j < 18; ++j) rig.source_rest[j][1] = (float)j;
    for (uint32_t i = 0; i < size.bones; ++i) {
        zkit::Bone b;
        b.parent = i == 0 ? -1 : (int32_t)(i - 1 - rng() % (i < 4 ? i : 4));
        b.source_joint = i < 18 ? (int32_t)i : -1;
        b.rest_world = zkit::rotation34(unit(rng), unit(rng), 1, unit(rng), 0, (float)i * 0.1f, 0);
        b.rest_local = zkit::rotation34(unit(rng), 1, unit(rng), 0.3f * unit(rng), 0, 0.1f, 0);
        b.correction = zkit::rotation33(1, unit(rng), unit(rng), 0.1f * unit(rng));
        b.inverse_bind = zkit::rigid_inverse(b.rest_world);
        rig.bones.push_back(b);
    }
    for (uint32_t v = 0; v < size.vertices; ++v) {
        zkit::Vertex vx;
        for (float &p : vx.position) p = 2.0f * unit(rng);
        vx.normal[0] = unit(rng), vx.normal[1] = unit(rng), vx.normal[2] = 1.0f;
        uint32_t count = size.min_weights + (uint32_t)(rng() % (size.max_weights - size.min_weights + 1));
        vx.first_weight = (uint32_t)rig.weights.size();
        vx.weight_count = count;
        // Weights in 1/64 steps add up to exactly 1.
        uint32_t left = 64;
        uint32_t home = (uint32_t)(rng() % size.bones);
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t share = k + 1 == count ? left : 1 + (uint32_t)(rng() % (left - (count - k - 1)) / 2);
            left -= share;
            rig.weights.push_back(zkit::Weight{(home + k) % size.bones, (float)share / 64.0f});
        }
        rig.vertices.push_back(vx);
    }
    rig.parts.resize(size.parts);
    for (uint32_t p = 0; p < size.parts; ++p)
        for (uint32_t k = 0; k < size.part_size; ++k)
            rig.parts[p].push_back((p * (size.vertices / size.parts) + k) % size.vertices);
    for (uint32_t v = 0; v + 2 < size.vertices; ++v) rig.triangles.push_back(zkit::Triangle{{v, v + 1, v + 2}});
    return rig;
}

inline std::vector<float> make_source_pose() {
    std::vector<float> pose = zkit::rest_source_pose();
    for (int j = 0; j < 18; ++j) {
        zkit::Mat34 r = zkit::rotation34(1, 0.5f * (float)j, 1, 0.05f * (float)j, 0.01f * (float)j,
                                         (float)j, 0);
        for (int e = 0; e < 12; ++e) pose[12 * j + e] = r.m[e];
    }
    return pose;
}

}  // namespace zbench
