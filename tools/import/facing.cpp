// Orientation and anchors. The character is turned, by one of the 24
// rotations that take axes onto axes, to stand up along +y and face +z with
// its left on +x, as the source skeleton does. Up and front are told from the
// rest skeleton in the pose and space the rest mesh is built in (so a file
// lying down or upside down stands up too); after the rig is built, an
// independent look at the rig itself says whether the result agrees. A hand
// joint mapped to a whole limb gets its anchor bone at the limb's tip.
#include <cmath>

#include "stages.h"

namespace zimport {
namespace {

// Source joint pairs (right, left) whose nodes tell the sides apart.
const int kSidePairs[][2] = {{2, 7}, {3, 8}, {4, 9}, {5, 10}, {12, 15}, {13, 16}, {14, 17}};

V3 add3(const V3 &a, const V3 &b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// The coordinate axis nearest to `v` among those square to `across` (any
// axis when `across` is zero); zero when `v` has nothing off `across`.
V3 snap(const V3 &v, const V3 &across = {0, 0, 0}) {
    V3 best{0, 0, 0};
    double most = 0;
    for (int k = 0; k < 3; ++k) {
        if (across[k] != 0) continue;
        if (std::fabs(v[k]) > most) most = std::fabs(v[k]), best = V3{0, 0, 0}, best[k] = v[k] > 0 ? 1 : -1;
    }
    return most > 1e-9 * std::max(1.0, norm(v)) ? best : V3{0, 0, 0};
}

// "+z" -> (0, 0, 1); zero for anything else.
V3 axis_of(const std::string &s) {
    V3 a{0, 0, 0};
    if (s.size() == 2 && (s[0] == '+' || s[0] == '-') && s[1] >= 'x' && s[1] <= 'z') a[s[1] - 'x'] = s[0] == '+' ? 1 : -1;
    return a;
}

}  // namespace

std::string axis_name(const V3 &a) {
    for (int k = 0; k < 3; ++k)
        if (a[k] != 0) return std::string(a[k] > 0 ? "+" : "-") + "xyz"[k];
    return "none";
}

Orientation choose_orientation(const Scene &sc, const Skeleton &sk, const std::string &facing, const std::string &up_option) {
    Orientation o;
    const int *jn = sk.joint_node;
    auto has = [&](int j) { return jn[j] >= 0 && sk.bone_of[jn[j]] >= 0; };
    auto at = [&](int j) {
        const double *t = sk.frame[sk.bone_of[jn[j]]].t;
        return V3{t[0], t[1], t[2]};
    };
    // Up: pelvis to head (neck, chest), else to where the arms meet on the
    // spine, else from the feet to the pelvis.
    V3 up_seen{0, 0, 0};
    if (has(0)) {
        for (int j : {11, 6, 1})
            if (norm(up_seen) == 0 && has(j) && jn[j] != jn[0] && norm(sub(at(j), at(0))) > 0)
                up_seen = sub(at(j), at(0)), o.up_how = std::string("the ") + (j == 11 ? "head" : j == 6 ? "neck" : "chest") + " above the pelvis";
        for (const auto &p : {std::pair<int, int>{3, 8}, {2, 7}, {5, 10}}) {
            if (norm(up_seen) > 0 || !has(p.first) || !has(p.second)) continue;
            std::vector<char> above(sk.bone_node.size(), 0);
            for (int b = sk.bone_of[jn[p.first]]; b >= 0; b = sk.bone_parent[b]) above[b] = 1;
            int meet = sk.bone_of[jn[p.second]];
            while (meet >= 0 && !above[meet]) meet = sk.bone_parent[meet];
            if (meet < 0 || sk.bone_node[meet] == jn[0] || meet == sk.bone_of[jn[p.first]] || meet == sk.bone_of[jn[p.second]]) continue;
            const V3 d = sub(sk.frame[meet].t, at(0).data());
            if (norm(d) > 0) up_seen = d, o.up_how = "the arms' meeting point above the pelvis";
        }
        for (const auto &p : {std::pair<int, int>{14, 17}, {13, 16}})
            if (norm(up_seen) == 0 && has(p.first) && has(p.second)) {
                const V3 d = sub(at(0), scaled(add3(at(p.first), at(p.second)), 0.5));
                if (norm(d) > 0) up_seen = d, o.up_how = std::string("the pelvis above the ") + (p.first == 14 ? "feet" : "knees");
            }
    }
    // Left: the left joints less the right ones.
    V3 left_seen{0, 0, 0};
    int pairs = 0;
    for (const auto &p : kSidePairs) {
        if (!has(p[0]) || !has(p[1]) || jn[p[0]] == jn[p[1]]) continue;
        left_seen = add3(left_seen, sub(at(p[1]), at(p[0])));
        ++pairs;
    }

    const V3 up_given = axis_of(up_option), front_given = axis_of(facing);
    if (up_option != "auto" && norm(up_given) == 0) fail("--up must be auto, +x, -x, +y, -y, +z or -z");
    if (facing != "auto" && norm(front_given) == 0) fail("--facing must be auto, +z, -z, +x, -x, +y or -y");
    if (norm(up_given) > 0 && norm(front_given) > 0 && dot(up_given, front_given) != 0)
        fail("--facing " + facing + " and --up " + up_option + " lie along one axis");
    V3 up = up_given, front = front_given, left{0, 0, 0};
    if (norm(up) > 0) {
        o.up_how = "given";
    } else {
        up = snap(up_seen, front);
        if (norm(up) == 0) {
            // Nothing tells up: the file's +y, or the axis nearest to it square to a given front.
            up = snap(V3{0.001, 1, 0.01}, front);
            o.up_how = "kept: nothing tells it (no head, neck, chest or feet mapped); --up turns it";
        }
    }
    if (norm(front) > 0) {
        o.front_how = "given";
        left = cross(up, front);
    } else {
        left = snap(left_seen, up);
        if (norm(left) > 0) {
            o.front_how = "from " + std::to_string(pairs) + " left/right joint pair" + (pairs == 1 ? "" : "s");
        } else if (sc.vrm_version == 1 && up[2] == 0) {
            left = cross(up, V3{0, 0, -1});  // VRM 0.x models face -z
            o.front_how = "VRM 0.x models face -z";
        } else {
            // No sides: the smallest turn that stands it up.
            double best = -4;
            for (int k = 0; k < 3; ++k)
                for (double s : {1.0, -1.0}) {
                    V3 l{0, 0, 0};
                    l[k] = s;
                    if (dot(l, up) != 0) continue;
                    const V3 f = cross(l, up);
                    const double trace = l[0] + up[1] + f[2];
                    if (trace > best) best = trace, left = l;
                }
            o.front_how = "kept: no left and right joints to tell it by; --facing turns it";
        }
        front = cross(left, up);
    }
    o.up = up, o.front = front, o.left = left;
    o.turn = identity4();
    for (int c = 0; c < 3; ++c) o.turn.m[0][c] = left[c], o.turn.m[1][c] = up[c], o.turn.m[2][c] = front[c];
    return o;
}

void turn_scene(Scene &sc, const M4 &t) {
    bool identity = true;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) identity &= t.m[i][j] == (i == j);
    if (identity) return;
    for (Node &n : sc.nodes)
        if (n.parent < 0) n.local = mul(t, n.local);
    sc.turn = mul(t, sc.turn);
    compute_world(sc);
}

namespace {

// The rotation's words: "no turn", "a 90 degree turn about +x", "a 120
// degree turn about (+1, +1, -1)".
std::string turn_words(const double r[3][3]) {
    const double tr = r[0][0] + r[1][1] + r[2][2];
    const int deg = (int)std::lround(std::acos(std::max(-1.0, std::min(1.0, (tr - 1) / 2))) * 180 / 3.14159265358979);
    if (deg == 0) return "no turn";
    V3 axis{r[2][1] - r[1][2], r[0][2] - r[2][0], r[1][0] - r[0][1]};
    if (norm(axis) < 1e-9)  // half a turn: the axis is where R + I keeps its largest column
        for (int c = 0; c < 3; ++c) {
            const V3 col{r[0][c] + (c == 0), r[1][c] + (c == 1), r[2][c] + (c == 2)};
            if (norm(col) > norm(axis)) axis = col;
        }
    int nonzero = 0;
    for (double x : axis) nonzero += std::fabs(x) > 1e-9;
    std::string about;
    if (nonzero == 1) {
        about = axis_name(snap(axis));
    } else {
        for (int k = 0; k < 3; ++k)
            about += std::string(k ? ", " : "(") + (std::fabs(axis[k]) < 1e-9 ? "0" : axis[k] > 0 ? "+1" : "-1");
        about += ")";
    }
    return "a " + std::to_string(deg) + " degree turn about " + about;
}

// What the built rig shows of its own orientation, in rig axes.
struct Look {
    std::vector<std::string> agree, disagree;  // evidence, in words
    V3 left{0, 0, 0}, up{0, 0, 0}, front{0, 0, 0};  // what the evidence says (zero: nothing)
};

// Where the vertices of a body region lie from its joint, across the up
// axis: an axis when they reach to one side by more than `share` of the
// region's width (toes ahead of the ankle, a face ahead of the head's joint).
V3 region_lean(const zkit::Rig &rig, const std::vector<int> &region_of_bone, int joint, const double at[3], double share,
               double height) {
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY}, sum[3] = {0, 0, 0};
    size_t n = 0;
    for (const zkit::Vertex &v : rig.vertices) {
        if (region_of_bone[rig.weights[v.first_weight].bone] != joint) continue;
        for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], (double)v.position[k]), hi[k] = std::max(hi[k], (double)v.position[k]), sum[k] += v.position[k];
        ++n;
    }
    if (n < 4) return {0, 0, 0};
    V3 off{sum[0] / n - at[0], 0, sum[2] / n - at[2]};
    const double width = std::max(hi[0] - lo[0], hi[2] - lo[2]);
    if (!(norm(off) > share * width && norm(off) > 1e-3 * height)) return {0, 0, 0};
    return snap(off, V3{0, 1, 0});
}

Look look_at_rig(const zkit::Rig &rig, double height) {
    Look look;
    const size_t nb = rig.bones.size();
    std::vector<int> bone_of_joint(18, -1), region(nb, -1);
    for (size_t b = 0; b < nb; ++b) {
        const int j = rig.bones[b].source_joint;
        if (j >= 0 && bone_of_joint[j] < 0) bone_of_joint[j] = (int)b;
        int a = (int)b;
        while (a >= 0 && rig.bones[a].source_joint < 0) a = rig.bones[a].parent;
        region[b] = a >= 0 ? rig.bones[a].source_joint : -1;
    }
    auto at = [&](int j) {
        const float *m = rig.bones[bone_of_joint[j]].rest_world.m;
        return V3{m[3], m[7], m[11]};
    };
    auto has = [&](int j) { return bone_of_joint[j] >= 0; };
    auto judge = [&](const V3 &seen, const V3 &want, const std::string &yes, const std::string &no, V3 &into) {
        if (norm(seen) == 0) return;
        into = seen;
        (seen == want ? look.agree : look.disagree).push_back(seen == want ? yes : no);
    };
    // The sides count where they lie mostly across the up the rig shows (a
    // pose with the arms raised side by side tells nothing).
    V3 sides{0, 0, 0};
    for (const auto &p : kSidePairs)
        if (has(p[0]) && has(p[1])) sides = add3(sides, sub(at(p[1]), at(p[0])));
    for (int j : {11, 6, 1})
        if (has(0) && has(j)) {
            const std::string what = j == 11 ? "head" : j == 6 ? "neck" : "chest";
            const V3 d = snap(sub(at(j), at(0)));
            judge(d, V3{0, 1, 0}, what + " above the pelvis", "the " + what + " lies " + axis_name(d) + " of the pelvis", look.up);
            break;
        }
    for (const auto &p : {std::pair<int, int>{14, 17}, {13, 16}})
        if (has(0) && has(p.first) && has(p.second)) {
            const std::string what = p.first == 14 ? "feet" : "knees";
            const V3 d = snap(sub(at(0), scaled(add3(at(p.first), at(p.second)), 0.5)));
            V3 up_from_feet{0, 0, 0};
            judge(d, V3{0, 1, 0}, what + " under the hips", "the " + what + " lie " + axis_name(scaled(d, -1)) + " of the hips", up_from_feet);
            if (norm(look.up) == 0) look.up = up_from_feet;
            break;
        }
    const V3 up = norm(look.up) ? look.up : V3{0, 1, 0};
    const V3 across = sub(sides, scaled(up, dot(sides, up)));
    if (norm(across) > 0.5 * norm(sides))
        judge(snap(across), V3{1, 0, 0}, "left joints on +x", "the left joints stand on " + axis_name(snap(across)) + " of the right ones", look.left);
    for (int j : {14, 17, 11}) {
        if (!has(j)) continue;
        const V3 a = at(j);
        const V3 lean = region_lean(rig, region, j, a.data(), j == 11 ? 0.15 : 0.2, height);
        const std::string what = j == 11 ? "the face" : j == 14 ? "the right toes" : "the left toes";
        judge(lean, V3{0, 0, 1}, what + " towards +z", what + " point to " + axis_name(lean), look.front);
    }
    return look;
}

}  // namespace

void check_orientation(const zkit::Rig &rig, const Orientation &o, double height, size_t report_at, Result &res) {
    const Look look = look_at_rig(rig, height);
    double r[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = o.turn.m[i][j];
    const std::string how = "the file's front " + axis_name(o.front) + ": " + o.front_how + "; its up " + axis_name(o.up) + ": " + o.up_how;
    const std::string turn = turn_words(r) == "no turn" ? "as the file stands" : "after " + turn_words(r);
    std::string line;
    auto list = [](const std::vector<std::string> &items) {
        std::string s;
        for (const std::string &i : items) s += (s.empty() ? "" : ", ") + i;
        return s;
    };
    if (look.disagree.empty()) {
        line = "facing: faces +z, up +y, " + turn + " (" + how + "); " +
               (look.agree.empty() ? "nothing on the rig to check it by" : "the rig shows " + list(look.agree));
    } else {
        // What the rig's evidence says it is: up and left where seen, the
        // front from them or from the toes and face; then in the file's axes.
        const V3 up = norm(look.up) ? look.up : V3{0, 1, 0};
        const V3 left = norm(look.left) && dot(look.left, up) == 0 ? look.left : V3{0, 0, 0};
        const V3 by_sides = norm(left) ? cross(left, up) : V3{0, 0, 0};
        const V3 by_mesh = norm(look.front) && dot(look.front, up) == 0 ? look.front : V3{0, 0, 0};
        const V3 front = norm(by_sides) && norm(by_mesh) && by_sides != by_mesh ? V3{0, 0, 0} : norm(by_sides) ? by_sides : by_mesh;
        auto to_file = [&](const V3 &v) {  // R^T v
            return V3{r[0][0] * v[0] + r[1][0] * v[1] + r[2][0] * v[2], r[0][1] * v[0] + r[1][1] * v[1] + r[2][1] * v[2],
                      r[0][2] * v[0] + r[1][2] * v[1] + r[2][2] * v[2]};
        };
        std::string fit;
        if (norm(front)) fit = "--facing " + axis_name(to_file(front)) + " --up " + axis_name(to_file(up)) + " would fit";
        else if (norm(by_sides)) fit = "the sides and the mesh disagree: check the joint map";
        else fit = "--up " + axis_name(to_file(up)) + " with the --facing that puts the front at +z would fit";
        warn(res, "orientation check: on the built rig " + list(look.disagree) +
                      (look.agree.empty() ? "" : " (while it shows " + list(look.agree) + ")") + "; " + fit);
        line = "facing: meant to face +z, up +y, " + turn + " (" + how + "), but the rig does not show it (see the warning)";
    }
    res.report.insert(res.report.begin() + (std::ptrdiff_t)std::min(report_at, res.report.size()), line);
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
