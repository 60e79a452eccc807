/*
 * Wraps the motion core's retargeting calls: each function flattens a HostRest into a ZrvmHost,
 * passes rest, turns and optional current positions as flat arrays, and reports true only for
 * ZRVM_OK.
 */
#include "retarget.h"

#include "source_pose.h"

namespace zkit {

ZrvmHost core_host(const HostRest &host) {
    ZrvmHost h{};
    // Joint j's presence sets bit j of has and has_end; positions go flat at index 3*j+k.
    for (int j = 0; j < 18; ++j) {
        h.has |= host.has[j] ? 1u << j : 0u;
        h.has_end |= host.has_end[j] ? 1u << j : 0u;
        for (int k = 0; k < 3; ++k) h.pos[3 * j + k] = host.pos[j][k], h.end[3 * j + k] = host.end[j][k];
    }
    return h;
}

bool rest_alignment(const float rest[18][3], const HostRest &host, double align[18][9]) {
    const ZrvmHost h = core_host(host);
    return zrvm_rest_alignment(&rest[0][0], &h, &align[0][0]) == ZRVM_OK;
}

bool body_turns(const float rest[18][3], const HostRest &host, const double turn[18][9], const double (*now)[3],
                double out[18][9]) {
    const ZrvmHost h = core_host(host);
    // 162 is the turn array's length, 18 joints × 9; a null `now` reaches the core as null.
    return zrvm_body_rotations(&rest[0][0], &h, &turn[0][0], 162, now ? &now[0][0] : nullptr, &out[0][0]) == ZRVM_OK;
}

bool pose_from_body(const float rest[18][3], const HostRest &host, const double turn[18][9], const double (*now)[3],
                    const double root[3], float out[216]) {
    const ZrvmHost h = core_host(host);
    return zrvm_pose_from_body(&rest[0][0], &h, &turn[0][0], 162, now ? &now[0][0] : nullptr, root, out) == ZRVM_OK;
}

}  // namespace zkit
