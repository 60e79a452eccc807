#include "retarget.h"

#include <cmath>
#include <cstring>

#include "sample_character.h"
#include "source_pose.h"

namespace zkit {

const int kSegmentTarget[18] = {1, 6, 3, 4, 5, -1, 11, 8, 9, 10, -1, -1, 13, 14, -1, 16, 17, -1};

namespace {

using V = double[3];

double length(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// v / |v| into out; false (out untouched) for a vector too short to point.
bool unit_of(const double v[3], double out[3]) {
    const double n = length(v);
    if (!(n > 1e-9)) return false;
    for (int k = 0; k < 3; ++k) out[k] = v[k] / n;
    return true;
}

void mul33(const double a[9], const double b[9], double out[9]) {
    double o[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) o[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
    std::memcpy(out, o, sizeof o);
}

void apply(const double m[9], const double v[3], double out[3]) {
    for (int r = 0; r < 3; ++r) out[r] = m[3 * r] * v[0] + m[3 * r + 1] * v[1] + m[3 * r + 2] * v[2];
}

void identity(double m[9]) {
    static const double one[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(m, one, sizeof one);
}

// The shortest turn taking unit u onto unit v (Rodrigues). Opposite
// directions have no shortest turn: the identity then.
void shortest_turn(const double u[3], const double v[3], double out[9]) {
    const double x[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double c = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    if (c < -0.999999) return identity(out);
    const double K[9] = {0, -x[2], x[1], x[2], 0, -x[0], -x[1], x[0], 0};
    double KK[9];
    mul33(K, K, KK);
    for (int k = 0; k < 9; ++k) out[k] = (k % 4 == 0) + K[k] + KK[k] / (1 + c);
}

// The first joint along j's segment that the host has, or -1.
int target_on_host(int j, const HostRest &host) {
    for (int t = kSegmentTarget[j]; t >= 0; t = kSegmentTarget[t])
        if (host.has[t]) return t;
    return -1;
}

bool is_end(int j) { return j == kRightHand || j == kLeftHand || j == kHead || j == kRightFoot || j == kLeftFoot; }

}  // namespace

void segment_directions(const float rest[18][3], const HostRest &host, double source_dir[18][3], double host_dir[18][3],
                        bool own[18]) {
    for (int j = 0; j < 18; ++j) {
        own[j] = false;
        double s[3] = {0, 0, 0}, h[3] = {0, 0, 0};
        if (!is_end(j)) {
            const int t = target_on_host(j, host);
            if (host.has[j] && t >= 0) {
                for (int k = 0; k < 3; ++k) s[k] = (double)rest[t][k] - rest[j][k], h[k] = host.pos[t][k] - host.pos[j][k];
                own[j] = true;
            }
        } else {
            const bool foot = j == kRightFoot || j == kLeftFoot;
            const int from = j == kHead ? kNeck : j - 1;  // hands: the forearm; head: the neck
            if (foot) s[2] = 1;
            else
                for (int k = 0; k < 3; ++k) s[k] = (double)rest[j][k] - rest[from][k];
            if (host.has[j] && host.has_end[j]) {
                for (int k = 0; k < 3; ++k) h[k] = host.end[j][k] - host.pos[j][k];
                if (foot) h[1] = 0;  // across the floor: the foot keeps its pitch
                own[j] = true;
            } else if (host.has[j] && j == kHead) {
                // A head with no joint above it holds the source's head's
                // attitude at rest, whatever its neck leans.
                for (int k = 0; k < 3; ++k) h[k] = s[k];
                own[j] = true;
            }
        }
        own[j] = own[j] && unit_of(s, source_dir[j]) && unit_of(h, host_dir[j]);
        if (!own[j])
            for (int k = 0; k < 3; ++k) source_dir[j][k] = host_dir[j][k] = 0;
    }
}

void rest_alignment(const float rest[18][3], const HostRest &host, double align[18][9]) {
    double s[18][3], h[18][3];
    bool own[18];
    segment_directions(rest, host, s, h, own);
    for (int j = 0; j < 18; ++j) {  // every parent has a lower index
        if (own[j]) shortest_turn(s[j], h[j], align[j]);
        else if (kSourceParent[j] >= 0) std::memcpy(align[j], align[kSourceParent[j]], sizeof align[j]);
        else identity(align[j]);
    }
}

void body_turns(const float rest[18][3], const HostRest &host, const double turn[18][9], const double (*now)[3],
                double out[18][9]) {
    double align[18][9], s[18][3], h[18][3];
    bool own[18];
    rest_alignment(rest, host, align);
    segment_directions(rest, host, s, h, own);
    for (int j = 0; j < 18; ++j) {
        if (!host.has[j]) {
            if (kSourceParent[j] >= 0) std::memcpy(out[j], out[kSourceParent[j]], sizeof out[j]);
            else identity(out[j]);
            continue;
        }
        mul33(turn[j], align[j], out[j]);
        const int t = is_end(j) ? -1 : target_on_host(j, host);
        if (now == nullptr || t < 0 || !own[j]) continue;
        // Joints between j and t turned too: bring the segment onto where it is.
        double predicted[3], actual[3], d[3], fix[9];
        for (int k = 0; k < 3; ++k) d[k] = now[t][k] - now[j][k];
        apply(out[j], s[j], predicted);
        if (!unit_of(d, actual) || !unit_of(predicted, predicted)) continue;
        shortest_turn(predicted, actual, fix);
        mul33(fix, out[j], out[j]);
    }
}

void pose_from_body(const float rest[18][3], const HostRest &host, const double turn[18][9], const double (*now)[3],
                    const double root[3], float out[216]) {
    double world[18][9];
    body_turns(rest, host, turn, now, world);
    pose_from_world_matrices(rest, world, root, out);
}

}  // namespace zkit
