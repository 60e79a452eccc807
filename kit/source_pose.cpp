#include "source_pose.h"

#include <cmath>
#include <cstring>

#include "zoravel.h"

namespace zkit {

const char *const kSourceJointNames[18] = {
    "pelvis",     "chest",          "right clavicle", "right upper arm", "right forearm", "right hand",
    "neck",       "left clavicle",  "left upper arm", "left forearm",    "left hand",     "head",
    "right thigh", "right shin",    "right foot",     "left thigh",      "left shin",     "left foot"};

namespace {

void quat_matrix(const double q_in[4], double m[9]) {
    const double n = std::sqrt(q_in[0] * q_in[0] + q_in[1] * q_in[1] + q_in[2] * q_in[2] + q_in[3] * q_in[3]);
    const double s = n > 0 ? 1.0 / n : 0.0;
    const double x = q_in[0] * s, y = q_in[1] * s, z = q_in[2] * s, w = n > 0 ? q_in[3] * s : 1.0;
    const double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                         2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                         2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
    std::memcpy(m, r, sizeof r);
}

void mul33(const double a[9], const double b[9], double out[9]) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
}

}  // namespace

void pose_from_world_matrices(const float rest[18][3], const double world[18][9], const double root[3],
                              float out[216]) {
    double pos[18][3];
    for (int j = 0; j < 18; ++j) {
        const int p = kSourceParent[j];
        for (int r = 0; r < 3; ++r) {
            if (p < 0) {
                pos[j][r] = root[r];
                continue;
            }
            double v = pos[p][r];
            for (int k = 0; k < 3; ++k) v += world[p][3 * r + k] * ((double)rest[j][k] - rest[p][k]);
            pos[j][r] = v;
        }
        float *m = out + 12 * j;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[4 * r + c] = (float)world[j][3 * r + c];
            m[4 * r + 3] = (float)pos[j][r];
        }
    }
}

void pose_from_world(const float rest[18][3], const double world_q[18][4], const double root[3], float out[216]) {
    double world[18][9];
    for (int j = 0; j < 18; ++j) quat_matrix(world_q[j], world[j]);
    pose_from_world_matrices(rest, world, root, out);
}

void pose_from_local(const float rest[18][3], const double local[18][4], const double root[3], float out[216]) {
    double world[18][9];
    for (int j = 0; j < 18; ++j) {  // every parent has a lower index
        double m[9];
        quat_matrix(local[j], m);
        if (kSourceParent[j] < 0) std::memcpy(world[j], m, sizeof m);
        else mul33(world[kSourceParent[j]], m, world[j]);
    }
    pose_from_world_matrices(rest, world, root, out);
}

bool blob_source_rest(const uint8_t *blob, size_t size, float rest[18][3]) {
    const size_t at = offsetof(RigHeader, source_rest);
    if (blob == nullptr || size < at + sizeof(float) * 54) return false;
    std::memcpy(rest, blob + at, sizeof(float) * 54);  // little-endian hosts only, as the rest of the kit
    return true;
}

}  // namespace zkit
