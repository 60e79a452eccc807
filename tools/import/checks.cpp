// Checks stage: the written blob is held against the rest mesh it came from
// through the library itself.
#include <cmath>

#include "stages.h"
#include "zoravel.h"

namespace zimport {

void self_check(const zkit::Rig &rig, const std::vector<uint8_t> &blob, const Source &src, bool aligned, double height,
                Result &res) {
    const int32_t st = zrv_validate(blob.data(), (uint32_t)blob.size());
    if (st != 0) fail("self-check: the rig blob does not validate (status " + std::to_string(st) + ")");
    std::vector<float> pose(216, 0.0f);
    for (int j = 0; j < 18; ++j)
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) pose[12 * j + 4 * r + c] = (float)src.rot[j][r][c];
            pose[12 * j + 4 * r + 3] = (float)src.pos[j][r];
        }
    std::vector<float> bones(12 * rig.bones.size()), verts(6 * rig.vertices.size());
    const double tol = 1e-4 * height;
    for (int flags : {ZRV_FLAG_BIND_POSE, 0}) {
        if (flags == 0 && aligned) {
            note(res, "self-check: the source at rest turns the aligned limbs, so only the bind pose is compared");
            continue;
        }
        const int32_t e = zrv_evaluate(blob.data(), (uint32_t)blob.size(), pose.data(), flags, bones.data(),
                                       (uint32_t)bones.size(), verts.data(), (uint32_t)verts.size());
        if (e != 0) fail("self-check: zrv_evaluate returned " + std::to_string(e));
        double worst = 0;
        for (size_t i = 0; i < rig.vertices.size(); ++i)
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs((double)verts[6 * i + c] - rig.vertices[i].position[c]));
        if (worst > tol)
            fail("self-check: " + std::string(flags ? "the bind pose" : "the source at rest") + " moves a vertex by " +
                 std::to_string(worst) + ", more than 1e-4 of the height");
        note(res, std::string("self-check: ") + (flags ? "bind pose" : "source at rest") + " reproduces the rest mesh within " +
                      std::to_string(worst));
    }
}

}  // namespace zimport
