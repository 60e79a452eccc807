// Facing and anchors: the character is turned about +y to face the source
// skeleton's way (+z, its left on +x), told from where its left and right
// joints stand; a hand joint mapped to a whole limb gets its anchor bone at
// the limb's tip.
#include <cmath>

#include "stages.h"

namespace zimport {
namespace {

// Source joint pairs (right, left) whose nodes tell the sides apart.
const int kSidePairs[][2] = {{2, 7}, {3, 8}, {4, 9}, {5, 10}, {12, 15}, {13, 16}, {14, 17}};

const char *facing_name(int quarter) {
    static const char *const n[4] = {"+z", "-x", "-z", "+x"};  // facing that `quarter` quarter turns bring to +z
    return n[quarter & 3];
}

}  // namespace

int choose_facing(const Scene &sc, const Skeleton &sk, const std::string &option, Result &res) {
    for (int q = 0; q < 4; ++q)
        if (option == facing_name(q)) {
            if (q) note(res, std::string("facing ") + option + " (given): turned by " + std::to_string(90 * q) + " degrees about +y to face +z");
            return q;
        }
    // The left-minus-right direction of the named sides, across the floor:
    // where the mesh was bound (usually its modelling pose), else where the
    // node pose has them (a bent pose must not decide when the bind is known).
    double lx = 0, lz = 0;
    int pairs = 0;
    for (bool bind : {true, false}) {
        lx = lz = 0, pairs = 0;
        for (const auto &p : kSidePairs) {
            const int r = sk.joint_node[p[0]], l = sk.joint_node[p[1]];
            if (r < 0 || l < 0 || r == l) continue;
            const int bl = sk.bone_of[l], br = sk.bone_of[r];
            if (bind && !(sk.has_bind[bl] && sk.has_bind[br])) continue;
            const M4 &wl = bind ? sk.bind_world[bl] : sc.world[l], &wr = bind ? sk.bind_world[br] : sc.world[r];
            lx += wl.m[0][3] - wr.m[0][3];
            lz += wl.m[2][3] - wr.m[2][3];
            ++pairs;
        }
        if (pairs && std::hypot(lx, lz) > 0) break;
    }
    int q = 0;
    std::string how;
    if (pairs && std::hypot(lx, lz) > 0) {
        // Facing = left x up = (-lz, 0, lx), snapped to the nearest axis.
        const double fx = -lz, fz = lx;
        q = std::fabs(fz) >= std::fabs(fx) ? (fz >= 0 ? 0 : 2) : (fx >= 0 ? 3 : 1);
        how = "from " + std::to_string(pairs) + " left/right joint pairs";
    } else if (sc.vrm_version == 1) {
        q = 2;
        how = "VRM 0.x models face -z";
    } else {
        note(res, "facing: no left and right joints to tell it by; left as it is (--facing turns it)");
        return 0;
    }
    note(res, std::string("facing ") + facing_name(q) + " (" + how + ")" +
                  (q ? ": turned by " + std::to_string(90 * q) + " degrees about +y to face +z" : ""));
    return q;
}

void turn_scene(Scene &sc, int quarter) {
    if ((quarter & 3) == 0) return;
    const double a = 1.5707963267948966 * (quarter & 3);
    const double c = std::round(std::cos(a)), s = std::round(std::sin(a));
    M4 t = identity4();
    t.m[0][0] = c, t.m[0][2] = s, t.m[2][0] = -s, t.m[2][2] = c;
    for (Node &n : sc.nodes)
        if (n.parent < 0) n.local = mul(t, n.local);
    sc.turn = mul(t, sc.turn);
    compute_world(sc);
}

void place_anchors(const RawMesh &raw, Skeleton &sk, Result &res) {
    for (size_t b = 0; b < sk.tip_of.size(); ++b) {
        const int limb = sk.tip_of[b];
        if (limb < 0) continue;
        const double *o = sk.frame[limb].t;
        // The limb's own vertices (it is their dominant bone).
        std::vector<const double *> own;
        double c[3] = {0, 0, 0};
        for (const RawVertex &v : raw.vertices) {
            if (v.w.empty()) continue;
            const auto *best = &v.w[0];
            for (const auto &w : v.w)
                if (w.second > best->second) best = &w;
            if (best->first != limb) continue;
            own.push_back(v.p);
            for (int k = 0; k < 3; ++k) c[k] += v.p[k];
        }
        double d[3], len = 0;
        for (int k = 0; k < 3; ++k) d[k] = own.empty() ? 0 : c[k] / (double)own.size() - o[k], len += d[k] * d[k];
        len = std::sqrt(len);
        if (!(len > 0)) {
            note(res, "anchor bone " + std::to_string(b) + " stays at its limb's joint (the limb has no vertices of its own)");
            continue;
        }
        double reach = 0;
        for (const double *p : own) reach = std::max(reach, ((p[0] - o[0]) * d[0] + (p[1] - o[1]) * d[1] + (p[2] - o[2]) * d[2]) / len);
        for (int k = 0; k < 3; ++k) sk.frame[b].t[k] = o[k] + d[k] / len * reach;
        note(res, "anchor bone " + std::to_string(b) + " (joint " + std::to_string(sk.joint_of_bone[b]) + ") at the tip of bone " +
                      std::to_string(limb) + ", " + std::to_string(reach) + " model units from its joint along the limb");
    }
}

}  // namespace zimport
