// Sampling a scene's animation clips: node local transforms at any time.
#include <algorithm>
#include <cmath>

#include "scene.h"

namespace zimport {
namespace {

// Value of a channel at time t: linear between keys (rotations by normalised
// linear blend along the shorter arc), the earlier key for step channels,
// clamped outside the keys.
void sample(const ClipChannel &c, double t, double *out) {
    const size_t n = c.times.size(), w = c.path == ClipChannel::kRotation ? 4 : 3;
    const size_t hi = (size_t)(std::upper_bound(c.times.begin(), c.times.end(), t) - c.times.begin());
    if (hi == 0 || hi == n || c.step) {
        const size_t k = hi == 0 ? 0 : hi - 1;
        std::copy(&c.values[w * k], &c.values[w * k] + w, out);
        return;
    }
    const size_t lo = hi - 1;
    const double span = c.times[hi] - c.times[lo], u = span > 0 ? (t - c.times[lo]) / span : 0;
    const double *a = &c.values[w * lo], *b = &c.values[w * hi];
    if (w == 3) {
        for (int k = 0; k < 3; ++k) out[k] = a[k] + (b[k] - a[k]) * u;
        return;
    }
    double dot = 0;
    for (int k = 0; k < 4; ++k) dot += a[k] * b[k];
    const double sign = dot < 0 ? -1 : 1;
    // Spherical interpolation where the keys differ, linear where they nearly agree.
    const double cs = std::min(1.0, std::fabs(dot));
    double wa = 1 - u, wb = u;
    if (cs < 0.9995) {
        const double th = std::acos(cs), sn = std::sin(th);
        wa = std::sin((1 - u) * th) / sn, wb = std::sin(u * th) / sn;
    }
    double len = 0;
    for (int k = 0; k < 4; ++k) out[k] = wa * a[k] + wb * sign * b[k], len += out[k] * out[k];
    len = std::sqrt(len);
    for (int k = 0; k < 4; ++k) out[k] = len > 0 ? out[k] / len : (k == 3);
}

}  // namespace

void clip_locals(const Scene &sc, const Clip &clip, double t, std::vector<M4> &local) {
    std::vector<double> trs(10 * sc.nodes.size());
    std::vector<char> animated(sc.nodes.size(), 0);
    for (size_t i = 0; i < sc.nodes.size(); ++i) {
        const Node &n = sc.nodes[i];
        std::copy(n.t, n.t + 3, &trs[10 * i]);
        std::copy(n.q, n.q + 4, &trs[10 * i + 3]);
        std::copy(n.s, n.s + 3, &trs[10 * i + 7]);
    }
    for (const ClipChannel &c : clip.channels) {
        const size_t at = 10 * (size_t)c.node + (c.path == ClipChannel::kTranslation ? 0 : c.path == ClipChannel::kRotation ? 3 : 7);
        sample(c, t, &trs[at]);
        animated[c.node] = 1;
    }
    local.resize(sc.nodes.size());
    for (size_t i = 0; i < sc.nodes.size(); ++i) {
        if (!animated[i]) {
            local[i] = sc.nodes[i].local;  // a root already carries the scene's turn
            continue;
        }
        local[i] = mul(sc.nodes[i].clip_base, from_trs(&trs[10 * i], &trs[10 * i + 3], &trs[10 * i + 7]));
        if (sc.nodes[i].parent < 0) local[i] = mul(sc.turn, local[i]);  // turned as the rest was
    }
}

void world_from_locals(const Scene &sc, const std::vector<M4> &local, std::vector<M4> &world) {
    world.assign(sc.nodes.size(), identity4());
    for (int i : sc.order) {
        const int p = sc.nodes[i].parent;
        world[i] = p >= 0 ? mul(world[p], local[i]) : local[i];
    }
}

}  // namespace zimport
