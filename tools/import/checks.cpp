// Checks stage: the written blob, posed through the library itself, against
// the model's own skinning of the same pose, computed here from the scene the
// reader filled (node transforms, inverse binds, vertices, weights): not from
// the rest mesh or the bones the earlier stages made, so a bone or a vertex
// in the wrong space shows.
#include <cmath>
#include <map>

#include "source_pose.h"
#include "stages.h"
#include "zoravel.h"

namespace zimport {
namespace {

using Cell = std::array<long long, 3>;

// A rigid frame and what of a joint's transform it leaves over (scale, shear).
struct Split {
    Frame f;
    M4 rest = identity4();  // inverse(f) * full transform
};
M4 to_m4(const Frame &f) {
    M4 m = identity4();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m.m[i][j] = f.r[i][j];
        m.m[i][3] = f.t[i];
    }
    return m;
}
Split split(const M4 &g) {
    Split s;
    nearest_rotation(g, s.f.r);
    for (int i = 0; i < 3; ++i) s.f.t[i] = g.m[i][3];
    s.rest = mul(to_m4(inverse(s.f)), g);
    return s;
}

// A turn for each source joint, different for each, far from the rest.
void test_turn(int j, double r[3][3]) {
    double a[3] = {1.0, (double)(j % 3) - 1.0, 0.5 + (j % 2)};
    const double n = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    for (double &x : a) x /= n;
    const double th = 0.3 + 0.05 * j, c = std::cos(th), s = std::sin(th);
    const double K[3][3] = {{0, -a[2], a[1]}, {a[2], 0, -a[0]}, {-a[1], a[0], 0}};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) {
            double kk = 0;
            for (int m = 0; m < 3; ++m) kk += K[i][m] * K[m][k];
            r[i][k] = (i == k) + s * K[i][k] + (1 - c) * kk;
        }
}

// The model's own linear-blend skinning, from the scene: every vertex the
// import reads at rest; turned, each vertex moved by its own weights' blend
// of how its joints moved from the rest (every driven joint's bone turned by
// test_turn, its children carried along as the rig carries them). Where the
// rest is the bind pose (the node pose of almost every file, and always with
// --rest bind) that is the model's own skinning of the turned pose; a rest
// bent away from the bind pose has only its rest mesh to move.
struct ModelSkinning {
    const Scene &sc;
    const Skeleton &sk;
    bool rest_bind;
    std::vector<M4> full;      // per node: the joint's rest transform (with scale)
    std::vector<Split> parts;  // per node
    std::vector<int> joint;    // per node: the source joint turning it, -1

    ModelSkinning(const Scene &s, const Skeleton &k, bool bind) : sc(s), sk(k), rest_bind(bind) {
        const size_t n = sc.nodes.size();
        full = sc.world;
        if (rest_bind) {
            std::vector<char> done(n, 0);
            for (size_t si = 0; si < sc.skins.size(); ++si) {
                if (!sk.skin_used[si]) continue;
                for (size_t q = 0; q < sc.skins[si].joints.size(); ++q) {
                    const int node = sc.skins[si].joints[q];
                    if (done[node]) continue;
                    M4 bind;
                    inverse_affine(sc.skins[si].inverse_bind[q], bind);
                    full[node] = mul(sk.bind_space[si], bind);
                    done[node] = 1;
                }
            }
        }
        parts.resize(n);
        for (size_t i = 0; i < n; ++i) parts[i] = split(full[i]);
        joint.assign(n, -1);
        for (size_t b = 0; b < sk.bone_node.size(); ++b)
            if (sk.bone_of[sk.bone_node[b]] == (int)b) joint[sk.bone_node[b]] = sk.joint_of_bone[b];  // anchors: no vertices
    }

    // Posed rigid frame of each bone node, parents first.
    std::vector<Frame> pose(bool turned) const {
        std::vector<Frame> posed(sc.nodes.size());
        const int root = sk.joint_node[0];  // it stays where it rests: the test poses keep joint 0 in place
        for (size_t b = 0; b < sk.bone_node.size(); ++b) {
            const int node = sk.bone_node[b];
            if (sk.bone_of[node] != (int)b) continue;  // an anchor bone: no vertices
            const Frame &rest = parts[node].f;
            const int pb = sk.bone_parent[b];
            Frame f = rest;
            if (pb >= 0) {
                const int pn = sk.bone_node[pb];
                f = compose(posed[pn], compose(inverse(parts[pn].f), rest));
            }
            if (node == root) std::copy(rest.t, rest.t + 3, f.t);
            if (turned && joint[node] >= 0) {
                double q[3][3];
                test_turn(joint[node], q);
                for (int i = 0; i < 3; ++i)
                    for (int k = 0; k < 3; ++k) f.r[i][k] = q[i][0] * rest.r[0][k] + q[i][1] * rest.r[1][k] + q[i][2] * rest.r[2][k];
            }
            posed[node] = f;
        }
        return posed;
    }

    // Every vertex the import reads, in model units of the turned scene.
    std::vector<V3> vertices(bool turned) const {
        const std::vector<Frame> posed = pose(turned);
        // A joint's move from its rest: its posed frame times its rest frame's inverse.
        auto moved = [&](int node) { return mul(to_m4(posed[node]), to_m4(inverse(parts[node].f))); };
        std::vector<V3> out;
        for (int ni : sc.order) {
            const Node &node = sc.nodes[ni];
            if (node.mesh < 0) continue;
            std::vector<M4> skin_m, move;
            M4 rigid = identity4();
            if (node.skin >= 0) {
                if (!sk.skin_used[node.skin]) continue;
                const Skin &skin = sc.skins[node.skin];
                for (size_t q = 0; q < skin.joints.size(); ++q) {
                    skin_m.push_back(mul(full[skin.joints[q]], skin.inverse_bind[q]));
                    move.push_back(moved(skin.joints[q]));
                }
            } else {
                int p = sk.bone_of[ni] >= 0 ? ni : node.parent;
                while (p >= 0 && sk.bone_of[p] < 0 && !sk.other_joint[p]) p = sc.nodes[p].parent;
                if (p < 0 || sk.bone_of[p] < 0) continue;  // left out by the import
                rigid = mul(mul(to_m4(posed[p]), to_m4(inverse(parts[p].f))), sc.world[ni]);
            }
            for (const Primitive &prim : sc.meshes[node.mesh].primitives) {
                if (!prim.skip.empty()) continue;
                for (size_t i = 0; i < prim.count; ++i) {
                    const double *v = &prim.position[3 * i];
                    if (skin_m.empty()) {
                        out.push_back(point(rigid, v));
                        continue;
                    }
                    double sum = 0;
                    for (size_t c = 0; c < prim.influences; ++c) sum += prim.weight[prim.influences * i + c];
                    // (joint, weight) of the vertex; no weight: bound to the skin's first joint, as the import does
                    std::vector<std::pair<uint32_t, double>> ws;
                    for (size_t c = 0; c < prim.influences && sum > 1e-9; ++c)
                        if (prim.weight[prim.influences * i + c] != 0)
                            ws.push_back({prim.joint[prim.influences * i + c], prim.weight[prim.influences * i + c] / sum});
                    if (ws.empty()) ws.push_back({0, 1.0});
                    V3 r{0, 0, 0}, p{0, 0, 0};
                    for (const auto &w : ws) {
                        const V3 a = point(skin_m[w.first], v);
                        for (int k = 0; k < 3; ++k) r[k] += w.second * a[k];
                    }
                    for (const auto &w : ws) {
                        const V3 a = point(move[w.first], r.data());
                        for (int k = 0; k < 3; ++k) p[k] += w.second * a[k];
                    }
                    out.push_back(p);
                }
            }
        }
        return out;
    }
};

}  // namespace

void self_check(const Scene &sc, const Skeleton &sk, const Placing &pl, const zkit::Rig &rig, bool simplified,
                const std::vector<uint8_t> &blob, const Source &src, const zkit::HostRest &host, double height, Result &res) {
    const int32_t st = zrv_validate(blob.data(), (uint32_t)blob.size());
    if (st != 0) fail("self-check: the rig blob does not validate (status " + std::to_string(st) + ")");
    const ModelSkinning model(sc, sk, pl.rest_bind);
    auto placed = [&](std::vector<V3> v) {
        for (V3 &p : v) {
            p[1] += pl.lift;
            for (double &x : p) x *= pl.scale;
        }
        return v;
    };
    const std::vector<V3> rest = placed(model.vertices(false));
    // Single precision holds a character far from the origin to a few of its
    // units in the last place, whatever its height.
    double reach = 0;
    for (const V3 &p : rest)
        for (double x : p) reach = std::max(reach, std::fabs(x));
    const double ulps = 8 * 1.1920929e-7 * reach, tol = 1e-4 * height + ulps, close_by = 2e-5 * height + ulps;
    // Each file vertex against the rig's vertices at its rest position
    // (welding merged equal ones; a seam keeps several, the closest counts).
    std::map<Cell, std::vector<uint32_t>> by_cell;
    auto cell = [&](const double *p) { return Cell{std::llround(p[0] / close_by), std::llround(p[1] / close_by), std::llround(p[2] / close_by)}; };
    for (uint32_t i = 0; i < rig.vertices.size(); ++i) {
        const double p[3] = {rig.vertices[i].position[0], rig.vertices[i].position[1], rig.vertices[i].position[2]};
        by_cell[cell(p)].push_back(i);
    }
    std::vector<std::vector<uint32_t>> match(rest.size());
    std::vector<char> claimed(rig.vertices.size(), 0);
    size_t unmatched = 0;
    for (size_t v = 0; v < rest.size(); ++v) {
        const Cell c = cell(rest[v].data());
        for (long long dx = -1; dx <= 1; ++dx)
            for (long long dy = -1; dy <= 1; ++dy)
                for (long long dz = -1; dz <= 1; ++dz) {
                    auto it = by_cell.find({c[0] + dx, c[1] + dy, c[2] + dz});
                    if (it == by_cell.end()) continue;
                    for (uint32_t i : it->second) {
                        double d = 0;
                        for (int k = 0; k < 3; ++k) d = std::max(d, std::fabs(rig.vertices[i].position[k] - rest[v][k]));
                        if (d <= close_by) match[v].push_back(i), claimed[i] = 1;
                    }
                }
        unmatched += match[v].empty();
    }
    size_t unclaimed = 0;
    for (char c : claimed) unclaimed += !c;
    if (unclaimed || (unmatched && !simplified))
        fail("self-check: " + std::to_string(unclaimed ? unclaimed : unmatched) + (unclaimed ? " rig vertices lie" : " file vertices lie") +
             " where the model's own skinning puts no " + (unclaimed ? "file vertex" : "rig vertex") + " at rest");

    // The character's own rest, or every joint turned by test_turn since its
    // rest, made into a source pose as zrv motion makes every frame (the rest
    // alignment, then the source's rest rotations).
    std::vector<float> pose(216, 0.0f);
    auto source_pose = [&](bool turned) {
        float rest_f[18][3];
        source_rest_floats(src, rest_f);
        double turns[18][9], world[18][9];
        for (int j = 0; j < 18; ++j) {
            double q[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
            if (turned) test_turn(j, q);
            for (int k = 0; k < 9; ++k) turns[j][k] = q[k / 3][k % 3];
        }
        zkit::body_turns(rest_f, host, turns, nullptr, world);
        for (int j = 0; j < 18; ++j) {
            double w[9];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    w[3 * r + c] = world[j][3 * r] * src.rot[j][0][c] + world[j][3 * r + 1] * src.rot[j][1][c] + world[j][3 * r + 2] * src.rot[j][2][c];
            std::copy(w, w + 9, world[j]);
        }
        const double root[3] = {src.pos[0][0], src.pos[0][1], src.pos[0][2]};
        zkit::pose_from_world_matrices(rest_f, world, root, pose.data());
    };
    std::vector<float> bones(12 * rig.bones.size()), verts(6 * rig.vertices.size());
    const std::vector<V3> turned = placed(model.vertices(true));
    const struct {
        const char *what;
        int flags;
        bool turned;
    } poses[] = {{"by the bind pose flag", ZRV_FLAG_BIND_POSE, false},
                 {"with its own rest as a motion frame", 0, false},
                 {"with every driven joint turned", 0, true}};
    std::string within;
    for (const auto &p : poses) {
        source_pose(p.turned);
        const int32_t e = zrv_evaluate(blob.data(), (uint32_t)blob.size(), pose.data(), p.flags, bones.data(), (uint32_t)bones.size(),
                                       verts.data(), (uint32_t)verts.size());
        if (e != 0) fail("self-check: zrv_evaluate returned " + std::to_string(e));
        const std::vector<V3> &want = p.turned ? turned : rest;
        double worst = 0;
        for (size_t v = 0; v < want.size(); ++v) {
            if (match[v].empty()) continue;
            double best = INFINITY;
            for (uint32_t i : match[v]) {
                double d = 0;
                for (int k = 0; k < 3; ++k) d = std::max(d, std::fabs((double)verts[6 * i + k] - want[v][k]));
                best = std::min(best, d);
            }
            worst = std::max(worst, best);
        }
        if (!(worst <= tol))
            fail("self-check: posed " + std::string(p.what) + ", the rig puts a vertex " + std::to_string(worst) +
                 " from where the model's own skinning puts it, more than 1e-4 of the height (" + std::to_string(tol) + ")");
        within += (within.empty() ? "" : ", ") + std::string(p.what) + " within " + std::to_string(worst);
    }
    note(res, "self-check: the rig posed through the library against the model's own skinning (its node transforms, "
              "inverse binds and weights) at " + std::to_string(rest.size() - unmatched) + " file vertices: " + within);
}

}  // namespace zimport
