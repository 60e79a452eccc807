// Checks stage: the written blob is held against the rest mesh it came from
// through the library itself.
#include <cmath>

#include "source_pose.h"
#include "stages.h"
#include "zoravel.h"

namespace zimport {

void self_check(const zkit::Rig &rig, const std::vector<uint8_t> &blob, const Source &src, const zkit::HostRest &host,
                double height, Result &res) {
    const int32_t st = zrv_validate(blob.data(), (uint32_t)blob.size());
    if (st != 0) fail("self-check: the rig blob does not validate (status " + std::to_string(st) + ")");
    // The character's own rest made into a source pose as zrv motion makes
    // every frame (the rest alignment, then the source's rest rotations):
    // it must give back the rest mesh, limbs turned back from the source's.
    float rest[18][3];
    source_rest_floats(src, rest);
    double still[18][9], world[18][9];
    for (auto &m : still)
        for (int k = 0; k < 9; ++k) m[k] = k % 4 == 0;
    zkit::body_turns(rest, host, still, nullptr, world);
    for (int j = 0; j < 18; ++j) {
        double w[9];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                w[3 * r + c] = world[j][3 * r] * src.rot[j][0][c] + world[j][3 * r + 1] * src.rot[j][1][c] +
                               world[j][3 * r + 2] * src.rot[j][2][c];
        std::copy(w, w + 9, world[j]);
    }
    const double root[3] = {src.pos[0][0], src.pos[0][1], src.pos[0][2]};
    std::vector<float> pose(216, 0.0f);
    zkit::pose_from_world_matrices(rest, world, root, pose.data());
    std::vector<float> bones(12 * rig.bones.size()), verts(6 * rig.vertices.size());
    const double tol = 1e-4 * height;
    for (int flags : {ZRV_FLAG_BIND_POSE, 0}) {
        const int32_t e = zrv_evaluate(blob.data(), (uint32_t)blob.size(), pose.data(), flags, bones.data(),
                                       (uint32_t)bones.size(), verts.data(), (uint32_t)verts.size());
        if (e != 0) fail("self-check: zrv_evaluate returned " + std::to_string(e));
        double worst = 0;
        for (size_t i = 0; i < rig.vertices.size(); ++i)
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs((double)verts[6 * i + c] - rig.vertices[i].position[c]));
        const char *what = flags ? "the bind pose" : "its own rest as a motion frame";
        if (worst > tol)
            fail("self-check: " + std::string(what) + " moves a vertex by " + std::to_string(worst) +
                 ", more than 1e-4 of the height");
        note(res, std::string("self-check: ") + what + " reproduces the rest mesh within " + std::to_string(worst));
    }
}

}  // namespace zimport
