// The joint map by structure (body_map.h).
#include "body_map.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>

#include "source_pose.h"
#include "stages.h"

namespace zimport {
namespace {

// Base names of each role, best first (side markers, prefixes and
// separators removed by split_name); trailing digits are tried after the
// exact name ("neck01", "spine_03").
const std::vector<std::string> kPelvisNames = {"hips", "pelvis", "hip"};
const std::vector<std::string> kChestNames = {"chest", "upperchest", "spine2", "spine1", "torso", "body"};
const std::vector<std::string> kNeckNames = {"neck"};
const std::vector<std::string> kHeadNames = {"head"};
// "Shoulder" is the clavicle in some conventions (Mixamo: Shoulder, Arm,
// ForeArm, Hand) and the upper arm in others (Collar, Shoulder, Elbow,
// Wrist): the chain decides.
const std::vector<std::string> kClavicleNames = {"clavicle", "collar", "collarbone", "shoulder"};
const std::vector<std::string> kUpperArmNames = {"upperarm", "uparm", "arm", "shldr", "humerus", "shoulder"};
const std::vector<std::string> kForearmNames = {"forearm", "lowerarm", "lowarm", "elbow"};
const std::vector<std::string> kHandNames = {"hand", "wrist"};
// "Leg" is the thigh of a one-bone leg and the shin under an "UpLeg".
const std::vector<std::string> kThighNames = {"thigh", "upleg", "upperleg", "hip", "femur", "leg"};
const std::vector<std::string> kShinNames = {"shin", "calf", "lowerleg", "lowleg", "knee", "leg"};
const std::vector<std::string> kFootNames = {"foot", "ankle", "upperfoot"};
const std::vector<std::string> kToeNames = {"toe", "toes", "toebase", "ball"};

struct Named {
    char side;
    std::string base, bare;  // bare: without trailing digits
};

// The rank of a name in a list: exact names first, then names without their
// trailing digits; -1 when it is in neither.
int rank_in(const Named &n, const std::vector<std::string> &list) {
    for (size_t r = 0; r < list.size(); ++r)
        if (n.base == list[r]) return (int)r;
    for (size_t r = 0; r < list.size(); ++r)
        if (n.bare == list[r] && n.bare != n.base) return (int)(r + list.size());
    return -1;
}

bool contains(const std::string &s, const char *word) { return s.find(word) != std::string::npos; }

struct Tree {
    const std::vector<TreeJoint> &j;
    std::vector<Named> named;
    std::vector<std::vector<int>> children;

    explicit Tree(const std::vector<TreeJoint> &joints) : j(joints), children(joints.size()) {
        for (size_t i = 0; i < j.size(); ++i) {
            const auto sb = split_name(j[i].name);
            std::string bare = sb.second;
            while (!bare.empty() && std::isdigit((unsigned char)bare.back())) bare.pop_back();
            named.push_back({sb.first, sb.second, bare});
            if (j[i].parent >= 0) children[(size_t)j[i].parent].push_back((int)i);
        }
    }
    int parent(int i) const { return i >= 0 ? j[i].parent : -1; }
    bool is_ancestor(int a, int b) const {  // a is b or above it
        for (int x = b; x >= 0; x = parent(x))
            if (x == a) return true;
        return false;
    }
    int lca(int a, int b) const {
        if (a < 0) return b;
        if (b < 0) return a;
        for (int x = a; x >= 0; x = parent(x))
            if (is_ancestor(x, b)) return x;
        return -1;
    }
    int rank(int i, const std::vector<std::string> &list, char side) const {
        if (j[i].end_site || !j[i].mappable || named[i].side != side) return -1;
        return rank_in(named[i], list);
    }
    std::string label(int i) const { return j[i].name.empty() ? "#" + std::to_string(i) : "'" + excerpt(j[i].name, 60) + "'"; }
};

// The best-ranked joint of a role and side outside `used`, deforming joints
// before others; two equally good candidates are an ambiguity.
int best(const Tree &t, const std::vector<std::string> &list, char side, const std::set<int> &used, int joint) {
    int found = -1, found_rank = 1 << 20;
    bool found_deform = false;
    std::vector<int> ties;
    for (size_t i = 0; i < t.j.size(); ++i) {
        if (used.count((int)i)) continue;
        const int r = t.rank((int)i, list, side);
        if (r < 0) continue;
        const bool d = t.j[i].deform;
        if (found < 0 || (d && !found_deform) || (d == found_deform && r < found_rank)) {
            found = (int)i, found_rank = r, found_deform = d;
            ties.assign(1, (int)i);
        } else if (d == found_deform && r == found_rank) {
            ties.push_back((int)i);
        }
    }
    if (ties.size() > 1 && t.named[ties[0]].base == t.named[ties[1]].base)
        fail("two joints claim source joint " + std::to_string(joint) + " (" + t.label(ties[0]) + ", #" +
             std::to_string(ties[0]) + ", and " + t.label(ties[1]) + ", #" + std::to_string(ties[1]) +
             "); name the one to use in a --map file");
    return found;
}

// The nearest ancestor of `from` (excluded) below `stop` (excluded) with a
// name of the role on that side.
int ancestor_named(const Tree &t, int from, int stop, const std::vector<std::string> &list, char side) {
    for (int x = t.parent(from); x >= 0 && x != stop; x = t.parent(x))
        if (t.rank(x, list, side) >= 0) return x;
    return -1;
}

// The nearest mappable ancestor of `from` on the same side (a limb joint the
// names did not give), or -1.
int sided_parent(const Tree &t, int from, char side) {
    const int p = t.parent(from);
    return p >= 0 && t.j[p].mappable && t.named[p].side == side ? p : -1;
}

// The first joint of a segment split into several ("forearm.L.02" under
// "forearm.L.01"): the one that plays the segment's source joint.
int segment_start(const Tree &t, int x, const std::set<int> &used) {
    for (int p = t.parent(x); p >= 0; x = p, p = t.parent(x))
        if (!t.j[p].mappable || t.j[p].end_site || used.count(p) || t.named[p].side != t.named[x].side ||
            t.named[p].bare.empty() || t.named[p].bare != t.named[x].bare)
            break;
    return x;
}

bool is_limb_segment(int joint) { return (joint >= 2 && joint <= 4) || (joint >= 7 && joint <= 9) || joint == 12 || joint == 13 || joint == 15 || joint == 16; }

struct Mapper {
    const Tree &t;
    BodyMap &m;
    std::set<int> used;

    void set(int joint, int node, const std::string &how) {
        if (node < 0 || m.joint[joint] >= 0) return;
        const int first = is_limb_segment(joint) ? segment_start(t, node, used) : node;
        m.joint[joint] = first;
        m.how[joint] = first == node ? how : how + ", the first joint of its split segment " + t.label(first);
        used.insert(first);
    }
    std::string by_name(int node) const { return "name " + t.label(node); }

    // Hand, forearm, upper arm, clavicle of one side, up the chain from the hand.
    void arm(char side, int clav_j) {
        const int hand_j = clav_j + 3, fore_j = clav_j + 2, upper_j = clav_j + 1;
        const int hand = best(t, kHandNames, side, used, hand_j);
        if (hand < 0) {  // no hand: each by its own name ("shoulder" the clavicle unless a collar is named)
            set(fore_j, best(t, kForearmNames, side, used, fore_j), "name");
            const int collar = best(t, {"clavicle", "collar", "collarbone"}, side, used, clav_j);
            set(clav_j, collar >= 0 ? collar : best(t, kClavicleNames, side, used, clav_j), "name");
            set(upper_j, best(t, kUpperArmNames, side, used, upper_j), "name");
            for (int j : {fore_j, clav_j, upper_j})
                if (m.joint[j] >= 0) m.how[j] = by_name(m.joint[j]);
            return;
        }
        set(hand_j, hand, by_name(hand));
        int fore = ancestor_named(t, hand, -1, kForearmNames, side);
        std::string fore_how = fore >= 0 ? "the hand's nearest ancestor named as a forearm (" + t.label(fore) + ")" : "";
        if (fore < 0) {
            // A forearm off the hand's chain (an IK or control hand): named elsewhere.
            fore = best(t, kForearmNames, side, used, fore_j);
            if (fore >= 0) {
                fore_how = by_name(fore) + ", the hand is not under it";
                m.detached.push_back(hand_j);
            } else if ((fore = sided_parent(t, hand, side)) >= 0) {
                fore_how = "the hand's parent " + t.label(fore);
            }
        }
        set(fore_j, fore, fore_how);
        if (fore < 0) return;
        fore = m.joint[fore_j];
        int upper = ancestor_named(t, fore, -1, kUpperArmNames, side);
        std::string upper_how = upper >= 0 ? "the forearm's nearest ancestor named as an upper arm (" + t.label(upper) + ")" : "";
        if (upper < 0 && (upper = sided_parent(t, fore, side)) >= 0) upper_how = "the forearm's parent " + t.label(upper);
        set(upper_j, upper, upper_how);
        if (upper < 0) return;
        upper = m.joint[upper_j];
        int clav = ancestor_named(t, upper, -1, kClavicleNames, side);
        std::string clav_how = clav >= 0 ? "the upper arm's nearest ancestor named as a clavicle (" + t.label(clav) + ")" : "";
        if (clav < 0 && (clav = sided_parent(t, upper, side)) >= 0) clav_how = "the upper arm's parent " + t.label(clav);
        set(clav_j, clav, clav_how);
    }

    // Foot, shin, thigh of one side, up the chain from the foot.
    void leg(char side, int thigh_j) {
        const int shin_j = thigh_j + 1, foot_j = thigh_j + 2;
        const int foot = best(t, kFootNames, side, used, foot_j);
        if (foot < 0) {  // no foot: a one-bone leg is the thigh
            set(thigh_j, best(t, kThighNames, side, used, thigh_j), "name");
            set(shin_j, best(t, kShinNames, side, used, shin_j), "name");
            for (int j : {thigh_j, shin_j})
                if (m.joint[j] >= 0) m.how[j] = by_name(m.joint[j]);
            return;
        }
        set(foot_j, foot, by_name(foot));
        int shin = ancestor_named(t, foot, -1, kShinNames, side);
        std::string shin_how = shin >= 0 ? "the foot's nearest ancestor named as a shin (" + t.label(shin) + ")" : "";
        if (shin < 0) {
            shin = best(t, kShinNames, side, used, shin_j);
            if (shin >= 0 && !t.is_ancestor(shin, foot)) {
                shin_how = by_name(shin) + ", the foot is not under it";
                m.detached.push_back(foot_j);
            } else if ((shin = sided_parent(t, foot, side)) >= 0) {
                shin_how = "the foot's parent " + t.label(shin);
            }
        }
        set(shin_j, shin, shin_how);
        if (shin < 0) return;
        shin = m.joint[shin_j];
        int thigh = ancestor_named(t, shin, -1, kThighNames, side);
        std::string thigh_how = thigh >= 0 ? "the shin's nearest ancestor named as a thigh (" + t.label(thigh) + ")" : "";
        if (thigh < 0 && (thigh = sided_parent(t, shin, side)) >= 0) thigh_how = "the shin's parent " + t.label(thigh);
        set(thigh_j, thigh, thigh_how);
    }

    // Head, then the lowest of the neck-named joints right under it.
    void head_and_neck() {
        const int head = best(t, kHeadNames, 0, used, 11);
        set(11, head, head >= 0 ? by_name(head) : "");
        int neck = -1;
        for (int x = t.parent(head); head >= 0 && x >= 0; x = t.parent(x)) {
            if (t.rank(x, kNeckNames, 0) < 0) {
                if (neck >= 0) break;
                continue;
            }
            neck = x;
        }
        if (neck >= 0) set(6, neck, "the lowest neck-named joint under the head (" + t.label(neck) + ")");
        else set(6, best(t, kNeckNames, 0, used, 6), "name");
        if (m.joint[6] >= 0 && m.how[6] == "name") m.how[6] = by_name(m.joint[6]);
    }

    // Where the arms meet the spine, below any neck the clavicles hang from.
    void chest_point() {
        const int r = m.joint[2] >= 0 ? m.joint[2] : m.joint[3] >= 0 ? m.joint[3] : m.joint[5];
        const int l = m.joint[7] >= 0 ? m.joint[7] : m.joint[8] >= 0 ? m.joint[8] : m.joint[10];
        if (r < 0 || l < 0) return;
        int c = t.lca(r, l);
        while (c >= 0 && (!t.j[c].mappable || c == m.joint[6] || c == m.joint[11] || t.rank(c, kNeckNames, 0) >= 0 ||
                          t.rank(c, kHeadNames, 0) >= 0))
            c = t.parent(c);
        m.chest_point = c;
    }

    // The joints under `meet` that carry the thighs, to hang under `pelvis`
    // (a pelvis that does not hold the legs would leave them behind).
    void carry_legs(int meet, int pelvis) {
        for (int thigh : {m.joint[12], m.joint[15]}) {
            int x = thigh;
            while (x >= 0 && t.parent(x) != meet) x = t.parent(x);
            if (x < 0 || !t.j[x].mappable || t.is_ancestor(x, pelvis) ||
                std::find(m.carried.begin(), m.carried.end(), x) != m.carried.end())
                continue;
            m.carried.push_back(x);
        }
    }

    // Pelvis: the named hips when they hold both thighs, else where the
    // thighs and the spine meet.
    void pelvis() {
        const int named = best(t, kPelvisNames, 0, used, 0);
        const int tr = m.joint[12], tl = m.joint[15];
        const int spine = m.chest_point >= 0 ? m.chest_point : m.joint[6] >= 0 ? m.joint[6] : m.joint[11];
        const bool holds = named >= 0 && (tr < 0 || t.is_ancestor(named, tr)) && (tl < 0 || t.is_ancestor(named, tl));
        if (holds) return set(0, named, by_name(named));
        int meet = tr >= 0 && tl >= 0 ? t.lca(t.lca(tr, tl), spine) : -1;
        while (meet >= 0 && !t.j[meet].mappable) meet = t.parent(meet);
        // A meeting point under the hip joints (an armature's root bone on
        // the floor, the legs of an IK rig hanging from it) would turn the
        // body about the floor: the named hips (else the meeting point's
        // child on the way up the spine) are the pelvis then, and carry the
        // legs in the rig.
        int top = named;
        if (top < 0 && meet >= 0 && spine >= 0 && meet != spine) {
            top = spine;
            while (top >= 0 && t.parent(top) != meet) top = t.parent(top);
            if (top >= 0 && (!t.j[top].mappable || used.count(top))) top = -1;
        }
        if (meet >= 0 && top >= 0 && spine >= 0 && top != meet) {
            double up = 0, below = 0;
            for (int k = 0; k < 3; ++k) {
                const double u = t.j[spine].pos[k] - t.j[top].pos[k];
                up += u * u;
                below += u * (t.j[meet].pos[k] - (t.j[tr].pos[k] + t.j[tl].pos[k]) / 2);
            }
            if (below < -0.1 * up) {
                carry_legs(meet, top);
                return set(0, top, (named >= 0 ? by_name(named) : "the spine's first joint " + t.label(top)) + ", which carries the thighs in the rig (" +
                                       t.label(meet) + ", where they meet the spine, stands below them)");
            }
        }
        if (meet >= 0 && !used.count(meet))
            return set(0, meet, named >= 0 ? "where the thighs and the spine meet (" + t.label(named) + " does not hold the thighs)"
                                           : "where the thighs and the spine meet");
        set(0, named, named >= 0 ? by_name(named) : "");
    }

    // The chest joint: where the arms meet the spine (its segment runs to the
    // neck, the pelvis's to it: two chords that follow the spine however many
    // bones bend between).
    void chest() {
        const int c = m.chest_point;
        if (c >= 0 && c != m.joint[0]) return set(1, c, "where the arms meet the spine");
        const int named = best(t, kChestNames, 0, used, 1);
        set(1, named, named >= 0 ? by_name(named) : "");
    }

    // Joints named as a mapped hand or foot, off its limb, with vertices in
    // their subtree (IK goals that carry the fingers).
    void helpers() {
        std::vector<char> carries(t.j.size(), 0);
        for (size_t i = t.j.size(); i-- > 0;) {  // a parent's index may be higher: walk up from each deforming joint
            if (!t.j[i].deform) continue;
            for (int x = (int)i; x >= 0 && !carries[(size_t)x]; x = t.parent(x)) carries[(size_t)x] = 1;
        }
        for (int end : {5, 10, 14, 17}) {
            const int e = m.joint[end];
            if (e < 0) continue;
            const char side = t.named[e].side;
            const bool hand = end == 5 || end == 10;
            for (size_t i = 0; i < t.j.size(); ++i) {
                const std::string &b = t.named[i].base;
                const bool named = hand ? (b.rfind("hand", 0) == 0 || b.rfind("wrist", 0) == 0)
                                        : (b.rfind("foot", 0) == 0 || b.rfind("ankle", 0) == 0);
                if (!named || t.named[i].side != side || !t.j[i].mappable || !carries[i] || used.count((int)i)) continue;
                if (t.is_ancestor((int)i, e) || t.is_ancestor(e, (int)i)) continue;
                bool inside = false;  // another helper's subtree already moves with it
                for (const auto &h : m.helpers) inside |= t.is_ancestor(h.first, (int)i);
                if (!inside) m.helpers.push_back({(int)i, end});
            }
        }
    }

    // Ends of hands, feet and head.
    void ends() {
        for (int hand : {5, 10}) {
            const int h = m.joint[hand];
            if (h < 0) continue;
            int middle = -1;  // the nearest middle-finger joint below the hand
            std::vector<int> queue = t.children[h];
            for (size_t q = 0; q < queue.size() && middle < 0; ++q) {
                if (contains(t.named[queue[q]].base, "middle") || contains(t.named[queue[q]].base, "mid")) middle = queue[q];
                for (int c : t.children[queue[q]]) queue.push_back(c);
            }
            if (middle >= 0) {
                m.ends[hand].push_back(middle);
                continue;
            }
            for (int c : t.children[h])  // else every finger but the thumb
                if (!contains(t.named[c].base, "thumb")) m.ends[hand].push_back(c);
        }
        for (int foot : {14, 17}) {
            const int f = m.joint[foot];
            if (f < 0) continue;
            for (int c : t.children[f])
                if (rank_in(t.named[c], kToeNames) >= 0 || contains(t.named[c].base, "toe")) {
                    m.ends[foot].assign(1, c);
                    break;
                }
            if (m.ends[foot].empty() && t.children[f].size() == 1) m.ends[foot].push_back(t.children[f][0]);
        }
        if (m.joint[11] >= 0)
            for (int c : t.children[m.joint[11]]) {
                const std::string &b = t.named[c].base;
                if (t.j[c].end_site || contains(b, "top") || contains(b, "end") || contains(b, "nub")) {
                    m.ends[11].assign(1, c);
                    break;
                }
            }
    }
};

// ------------------------------------------------------------ the shape

V3 pos_of(const Tree &t, int i) { return V3{t.j[i].pos[0], t.j[i].pos[1], t.j[i].pos[2]}; }
V3 unit_of(const V3 &v) {
    const double n = norm(v);
    return n > 0 ? scaled(v, 1 / n) : V3{0, 0, 0};
}
V3 across(const V3 &v, const V3 &up) { return sub(v, scaled(up, dot(v, up))); }
V3 add_v(const V3 &a, const V3 &b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// The limbs by the skeleton's shape: the branch points where two or more long
// chains leave (a chain is long when it reaches a fifth of the skeleton's
// size), the pelvis the one whose legs leave beside the way to the other, the
// chest point where the arms leave; each limb the path that reaches farthest.
struct Shape {
    const Tree &t;
    const std::vector<SkinPoint> &skin;
    std::vector<char> in;                    // mappable joints and end sites
    std::vector<std::vector<int>> kids;      // children among them
    std::vector<std::vector<V3>> own;        // per joint: the extreme points of its own skin
    double size = 0;
    int pelvis = -1, chest = -1, spine_kid = -1, head_kid = -1;
    std::vector<int> legs, arms;             // kids of the pelvis and of the chest point

    Shape(const Tree &tree, const std::vector<SkinPoint> &points) : t(tree), skin(points), in(tree.j.size(), 0), kids(tree.j.size()), own(tree.j.size()) {
        double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        for (size_t i = 0; i < t.j.size(); ++i) in[i] = t.j[i].mappable || t.j[i].end_site;
        for (size_t i = 0; i < t.j.size(); ++i) {
            if (!in[i]) continue;
            int p = t.parent((int)i);
            while (p >= 0 && !in[(size_t)p]) p = t.parent(p);
            if (p >= 0) kids[(size_t)p].push_back((int)i);
            for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], t.j[i].pos[k]), hi[k] = std::max(hi[k], t.j[i].pos[k]);
        }
        for (int k = 0; k < 3; ++k) size = std::max(size, hi[k] - lo[k]);
        // Each joint's skin, as the six points furthest along each axis.
        std::vector<std::array<int, 6>> extreme(t.j.size());
        for (auto &e : extreme) e.fill(-1);
        for (size_t v = 0; v < skin.size(); ++v) {
            const int j = skin[v].joint;
            if (j < 0 || (size_t)j >= t.j.size()) continue;
            for (int k = 0; k < 6; ++k) {
                int &e = extreme[(size_t)j][(size_t)k];
                const double s = k < 3 ? 1 : -1;
                if (e < 0 || s * skin[v].pos[k % 3] > s * skin[(size_t)e].pos[k % 3]) e = (int)v;
            }
        }
        for (size_t j = 0; j < t.j.size(); ++j)
            for (int e : extreme[j])
                if (e >= 0) own[j].push_back(V3{skin[(size_t)e].pos[0], skin[(size_t)e].pos[1], skin[(size_t)e].pos[2]});
    }

    // How far the joints and skin of x's subtree reach from `from`.
    double reach(int x, const V3 &from) const {
        double r = norm(sub(pos_of(t, x), from));
        for (const V3 &p : own[(size_t)x]) r = std::max(r, norm(sub(p, from)));
        for (int c : kids[(size_t)x]) r = std::max(r, reach(c, from));
        return r;
    }
    std::vector<int> long_kids(int x) const {
        std::vector<int> out;
        for (int c : kids[(size_t)x])
            if (t.j[c].mappable && !t.j[c].end_site && reach(c, pos_of(t, x)) >= 0.2 * size) out.push_back(c);
        return out;
    }
    int depth(int x) const {
        int d = 0;
        for (; x >= 0; x = t.parent(x)) ++d;
        return d;
    }

    void find() {
        if (!(size > 0)) return;
        std::vector<int> branch;
        for (size_t i = 0; i < t.j.size(); ++i)
            if (in[i] && t.j[i].mappable && long_kids((int)i).size() >= 2) branch.push_back((int)i);
        auto holds_branch = [&](int c) {
            for (int b : branch)
                if (t.is_ancestor(c, b)) return true;
            return false;
        };
        for (int b : branch) {
            int toward = -1, branchy = 0;
            std::vector<int> free;
            for (int c : long_kids(b)) {
                if (holds_branch(c)) toward = c, ++branchy;
                else free.push_back(c);
            }
            if (branchy != 1 || free.size() < 2 || (pelvis >= 0 && depth(b) >= depth(pelvis))) continue;
            pelvis = b, spine_kid = toward, legs = free;
        }
        if (pelvis < 0) return;
        for (int b : branch) {
            if (!t.is_ancestor(spine_kid, b) || (chest >= 0 && depth(b) >= depth(chest))) continue;
            bool free = true;
            for (int c : long_kids(b)) free &= !holds_branch(c);
            if (free) chest = b;
        }
        auto by_reach = [&](std::vector<int> &v, int from) {
            std::sort(v.begin(), v.end(), [&](int a, int b) { return reach(a, pos_of(t, from)) > reach(b, pos_of(t, from)); });
        };
        by_reach(legs, pelvis);
        legs.resize(2);
        if (chest < 0) return;
        arms = long_kids(chest);
        const V3 up = unit_of(sub(pos_of(t, chest), pos_of(t, pelvis)));
        if (arms.size() >= 3) {  // the one most along the spine is the head's
            size_t h = 0;
            for (size_t k = 1; k < arms.size(); ++k)
                if (dot(unit_of(sub(pos_of(t, arms[k]), pos_of(t, chest))), up) > dot(unit_of(sub(pos_of(t, arms[h]), pos_of(t, chest))), up)) h = k;
            head_kid = arms[h];
            arms.erase(arms.begin() + (std::ptrdiff_t)h);
        } else {
            for (int c : kids[(size_t)chest])
                if (t.j[c].mappable && !t.j[c].end_site && std::find(arms.begin(), arms.end(), c) == arms.end() &&
                    (head_kid < 0 || reach(c, pos_of(t, chest)) > reach(head_kid, pos_of(t, chest))))
                    head_kid = c;
        }
        by_reach(arms, chest);
        arms.resize(2);
    }

    // The path from c on to the kid reaching farthest from c, mappable joints only.
    std::vector<int> path(int c) const {
        std::vector<int> p;
        for (int x = c; x >= 0;) {
            if (t.j[x].mappable && !t.j[x].end_site) p.push_back(x);
            int best = -1;
            double longest = -1;
            for (int k : kids[(size_t)x]) {
                const double r = reach(k, pos_of(t, c));
                if (r > longest) longest = r, best = k;
            }
            x = best;
        }
        return p;
    }

    // A limb path's ends: s the limb's first joint (short links from the
    // body skipped), e the hand or foot (the last joint with more than a
    // seventh of the limb beyond it, its skin counted).
    bool ends(const std::vector<int> &p, int &s, int &e) const {
        if (p.size() < 3) return false;
        const double whole = reach(p[0], pos_of(t, p[0]));
        e = -1;
        for (size_t i = 0; i < p.size(); ++i)
            if (reach(p[i], pos_of(t, p[i])) >= 0.15 * whole) e = (int)i;
        s = 0;
        while (s + 2 < e && norm(sub(pos_of(t, p[(size_t)s + 1]), pos_of(t, p[(size_t)s]))) < 0.15 * whole) ++s;
        return e - s >= 2;
    }
    // The elbow or knee between s and e: a clear bend, else the joint nearest
    // half-way (a twist-split segment's second joint lies a quarter of the way).
    int middle(const std::vector<int> &p, int s, int e) const {
        auto at = [&](int i) { return pos_of(t, p[(size_t)i]); };
        int bent = -1;
        double most = 0;
        for (int i = s + 1; i < e; ++i) {
            const double angle = std::acos(std::max(-1.0, std::min(1.0, dot(unit_of(sub(at(i), at(i - 1))), unit_of(sub(at(i + 1), at(i)))))));
            if (angle > most) most = angle, bent = i;
        }
        if (most >= 25 * 3.14159265358979 / 180) return bent;
        const double half = 0.5 * norm(sub(at(e), at(s)));
        int k = s + 1;
        for (int i = s + 1; i < e; ++i)
            if (std::fabs(norm(sub(at(i), at(s))) - half) < std::fabs(norm(sub(at(k), at(s))) - half)) k = i;
        return k;
    }

    // Where the skin of x's subtree lies from x, square to `up`: the toes or
    // the face ahead of their joint (zero when it does not lean).
    V3 lean(int x, const V3 &up, double share) const {
        V3 sum{0, 0, 0};
        double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        size_t n = 0;
        // x and the joints below it, each joint's way up walked once (a
        // scene's parent may have a higher index than its child).
        std::vector<char> under(t.j.size(), 0);  // 0 not known, 1 under x, 2 not
        under[(size_t)x] = 1;
        std::vector<int> way;
        for (size_t i = 0; i < t.j.size(); ++i) {
            int y = (int)i;
            way.clear();
            while (y >= 0 && under[(size_t)y] == 0) way.push_back(y), y = t.parent(y);
            const char state = y >= 0 ? under[(size_t)y] : 2;
            for (int w : way) under[(size_t)w] = state;
        }
        for (char &u : under) u = u == 1;
        for (const SkinPoint &sp : skin) {
            if (sp.joint < 0 || (size_t)sp.joint >= under.size() || !under[(size_t)sp.joint]) continue;
            const V3 d = across(sub(sp.pos, t.j[x].pos), up);
            for (int k = 0; k < 3; ++k) sum[k] += d[k], lo[k] = std::min(lo[k], d[k]), hi[k] = std::max(hi[k], d[k]);
            ++n;
        }
        if (n < 4) return {0, 0, 0};
        const V3 mean = scaled(sum, 1.0 / (double)n);
        const double width = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
        return norm(mean) > share * width && norm(mean) > 1e-3 * size ? unit_of(mean) : V3{0, 0, 0};
    }
};

// A limb of the shape cut into its joints: `first` the clavicle (arms) or
// the limb's first joint, then upper, middle and end.
struct Limb {
    std::vector<int> p;
    int clav = -1, s = -1, k = -1, e = -1;
    bool ok = false;
    std::vector<int> joints() const {  // the limb proper, from its first joint to its end
        return ok ? std::vector<int>(p.begin() + (clav >= 0 ? clav : s), p.begin() + e + 1) : std::vector<int>();
    }
};

std::string point_text(const double *p) {
    char b[96];
    double r[3];  // to a micrometre of a metre model: no float noise in the message
    for (int k = 0; k < 3; ++k) r[k] = std::round(p[k] * 1e6) / 1e6 + 0.0;
    std::snprintf(b, sizeof b, "(%.4g, %.4g, %.4g)", r[0], r[1], r[2]);
    return b;
}

const int kArmJoints[2][4] = {{2, 3, 4, 5}, {7, 8, 9, 10}};  // right, left: clavicle, upper arm, forearm, hand
const int kLegJoints[2][3] = {{12, 13, 14}, {15, 16, 17}};   // right, left: thigh, shin, foot

// The rig's up at rest: pelvis to chest by the shape, else the mapped arms above the legs.
V3 rest_up(const Tree &t, const BodyMap &m, const Shape &sh) {
    if (sh.pelvis >= 0 && sh.chest >= 0) return unit_of(sub(pos_of(t, sh.chest), pos_of(t, sh.pelvis)));
    const int a = m.joint[3] >= 0 ? 3 : 2, b = m.joint[8] >= 0 ? 8 : 7, l = m.joint[12], r = m.joint[15];
    if (m.joint[a] < 0 || m.joint[b] < 0 || l < 0 || r < 0) return {0, 0, 0};
    return unit_of(sub(scaled(add_v(pos_of(t, m.joint[a]), pos_of(t, m.joint[b])), 0.5), scaled(add_v(pos_of(t, l), pos_of(t, r)), 0.5)));
}

// The rig's left from its front: the skin of the feet and the head ahead of
// their joints, else the toe joints ahead of the feet.
void find_left(const Tree &t, BodyMap &m, const Shape &sh, const Limb leg[2]) {
    const V3 up = rest_up(t, m, sh);
    if (norm(up) == 0) return;
    V3 front{0, 0, 0};
    std::string how;
    for (int side = 0; side < 2; ++side) {
        const int foot = m.joint[kLegJoints[side][2]] >= 0 ? m.joint[kLegJoints[side][2]] : leg[side].ok ? leg[side].p[(size_t)leg[side].e] : -1;
        if (foot < 0) continue;
        const V3 l = sh.lean(foot, up, 0.2);
        if (norm(l) > 0) front = add_v(front, l), how = "the toes";
    }
    int head = m.joint[11];
    if (head < 0 && sh.head_kid >= 0) head = sh.path(sh.head_kid).back();
    if (head >= 0) {
        const V3 l = sh.lean(head, up, 0.15);
        if (norm(l) > 0) front = add_v(front, l), how += how.empty() ? "the face" : " and the face";
    }
    if (norm(front) == 0)
        for (int side = 0; side < 2; ++side) {
            if (!leg[side].ok || (size_t)leg[side].e + 1 >= leg[side].p.size()) continue;
            const V3 d = across(sub(pos_of(t, leg[side].p.back()), pos_of(t, leg[side].p[(size_t)leg[side].e])), up);
            if (norm(d) > 0.03 * sh.size) front = add_v(front, unit_of(d)), how = "the toe joints";
        }
    const V3 left = unit_of(cross(up, unit_of(front)));
    if (norm(left) == 0) return;
    std::copy(left.begin(), left.end(), m.left);
    m.left_how = how + " ahead of their joints";
}

// How far the left joints of a limb stand on the rig's left of the right
// ones (negative: on its right), over the pairs mapped on both sides.
double left_of(const Tree &t, const BodyMap &m, const int *right, const int *left, int n) {
    double sum = 0;
    for (int k = 0; k < n; ++k)
        if (m.joint[right[k]] >= 0 && m.joint[left[k]] >= 0) sum += dot(sub(t.j[m.joint[left[k]]].pos, t.j[m.joint[right[k]]].pos), V3{m.left[0], m.left[1], m.left[2]});
    return sum;
}

// Limbs the names put on the other side of the rig's front change sides, with a warning.
void sides_from_front(Mapper &mp) {
    const Tree &t = mp.t;
    BodyMap &m = mp.m;
    if (norm(V3{m.left[0], m.left[1], m.left[2]}) == 0) return;
    auto swap_limb = [&](const int *right, const int *left, int n, const char *what) {
        if (!(left_of(t, m, right, left, n) < 0)) return;
        int shown = m.joint[left[n - 1]] >= 0 ? n - 1 : 0;
        while (shown < n - 1 && (m.joint[left[shown]] < 0 || m.joint[right[shown]] < 0)) ++shown;
        m.warnings.push_back(std::string("the names put the left ") + what + " on the rig's right (" + t.label(m.joint[left[shown]]) + " at " +
                             point_text(t.j[m.joint[left[shown]]].pos) + ", " + t.label(m.joint[right[shown]]) + " at " +
                             point_text(t.j[m.joint[right[shown]]].pos) + ", the rig's left by " + m.left_how + " " +
                             point_text(m.left) + "): the sides follow the rig's front");
        for (int k = 0; k < n; ++k) std::swap(m.joint[right[k]], m.joint[left[k]]), std::swap(m.how[right[k]], m.how[left[k]]);
    };
    swap_limb(kArmJoints[0], kArmJoints[1], 4, "arm");
    swap_limb(kLegJoints[0], kLegJoints[1], 3, "leg");
}

// The shape's limbs, head and neck: recorded, and filling what the names left open.
void by_shape(Mapper &mp, const Shape &sh) {
    const Tree &t = mp.t;
    BodyMap &m = mp.m;
    Limb arm[2], leg[2];
    for (size_t i = 0; i < sh.arms.size(); ++i) arm[i].p = sh.path(sh.arms[i]), arm[i].ok = sh.ends(arm[i].p, arm[i].s, arm[i].e);
    for (size_t i = 0; i < sh.legs.size(); ++i) leg[i].p = sh.path(sh.legs[i]), leg[i].ok = sh.ends(leg[i].p, leg[i].s, leg[i].e);
    // A clavicle: the two arms start much closer together than their next joints.
    if (arm[0].ok && arm[1].ok && arm[0].e - arm[0].s >= 3 && arm[1].e - arm[1].s >= 3) {
        auto gap = [&](int step) { return norm(sub(pos_of(t, arm[0].p[(size_t)(arm[0].s + step)]), pos_of(t, arm[1].p[(size_t)(arm[1].s + step)]))); };
        if (gap(0) < 0.3 * gap(1))
            for (Limb &a : arm) a.clav = a.s, ++a.s;
    }
    for (Limb *l : {&arm[0], &arm[1], &leg[0], &leg[1]})
        if (l->ok) l->k = sh.middle(l->p, l->s, l->e);
    find_left(t, m, sh, leg);
    sides_from_front(mp);
    // Which limb of each pair is the right one: the rig's front, else the names.
    auto right_first = [&](const Limb pair[2], const char *what) {
        auto mean = [&](const Limb &l) {
            V3 c{0, 0, 0};
            const std::vector<int> js = l.joints();
            for (int x : js) c = add_v(c, scaled(pos_of(t, x), 1.0 / (double)js.size()));
            return c;
        };
        if (norm(V3{m.left[0], m.left[1], m.left[2]}) > 0) return dot(sub(mean(pair[1]), mean(pair[0])), V3{m.left[0], m.left[1], m.left[2]}) >= 0;
        int votes = 0;  // names on the first: R for it, L against
        for (int side = 0; side < 2; ++side)
            for (int x : pair[side].joints()) votes += (t.named[x].side == 'R' ? 1 : t.named[x].side == 'L' ? -1 : 0) * (side == 0 ? 1 : -1);
        if (votes == 0)
            m.warnings.push_back(std::string("nothing tells the left ") + what + " from the right (no toes or face ahead of their joints, "
                                 "no side in the names): " + t.label(pair[0].p[0]) + " is taken as the right one; a --map file names them");
        return votes >= 0;
    };
    auto fill = [&](const Limb &l, const int *joints, bool arm_limb, int chain) {
        if (!l.ok) return;
        m.chain[chain] = l.joints();
        const int nodes[4] = {l.clav, l.s, l.k, l.e};
        for (int q = arm_limb ? 0 : 1; q < 4; ++q) {
            const int j = joints[arm_limb ? q : q - 1];
            if (nodes[q] < 0) continue;
            const int node = l.p[(size_t)nodes[q]];
            m.by_shape[j] = node;
            if (m.joint[j] < 0 && !mp.used.count(node)) mp.set(j, node, "the shape of the " + std::string(arm_limb ? "arm" : "leg") + " chain from " + t.label(l.p[0]));
        }
    };
    if (arm[0].ok && arm[1].ok) {
        const bool r0 = right_first(arm, "arm");
        fill(arm[r0 ? 0 : 1], kArmJoints[0], true, 0);
        fill(arm[r0 ? 1 : 0], kArmJoints[1], true, 1);
    }
    if (leg[0].ok && leg[1].ok) {
        const bool r0 = right_first(leg, "leg");
        fill(leg[r0 ? 0 : 1], kLegJoints[0], false, 2);
        fill(leg[r0 ? 1 : 0], kLegJoints[1], false, 3);
    }
    // Head and neck: the chain from the chest point that is no arm, less the
    // joints past the head that carry no skin.
    if (sh.head_kid >= 0) {
        std::vector<int> p = sh.path(sh.head_kid);
        bool skinned = false;
        for (int x : p) skinned |= t.j[x].deform;
        while (skinned && p.size() > 1 && !t.j[p.back()].deform && t.children[p.back()].empty()) p.pop_back();
        m.by_shape[11] = p.back();
        if (m.joint[11] < 0 && !mp.used.count(p.back())) mp.set(11, p.back(), "the shape: the end of the chain above the arms");
        if (p.size() > 1) {
            m.by_shape[6] = p.front();
            if (m.joint[6] < 0 && !mp.used.count(p.front())) mp.set(6, p.front(), "the shape: the start of the chain above the arms");
        }
    }
}

void clear(BodyMap &m) {
    std::fill(m.joint, m.joint + 18, -1);
    for (auto &h : m.how) h.clear();
    for (auto &e : m.ends) e.clear();
    m.chest_point = -1;
    std::fill(m.by_shape, m.by_shape + 18, -1);
    m.detached.clear();
    m.helpers.clear();
    m.carried.clear();
    for (auto &c : m.chain) c.clear();
    std::fill(m.left, m.left + 3, 0.0);
    m.left_how.clear();
    m.warnings.clear();
}

}  // namespace

BodyMap map_by_structure(const std::vector<TreeJoint> &tree, const std::vector<SkinPoint> &skin) {
    BodyMap m;
    clear(m);
    const Tree t(tree);
    Mapper mp{t, m, {}};
    mp.arm('R', 2);
    mp.arm('L', 7);
    mp.leg('R', 12);
    mp.leg('L', 15);
    mp.head_and_neck();
    Shape sh(t, skin);
    sh.find();
    by_shape(mp, sh);
    mp.chest_point();
    mp.pelvis();
    mp.chest();
    mp.ends();
    mp.helpers();
    return m;
}

void finish_map(const std::vector<TreeJoint> &tree, BodyMap &m, bool move_chest) {
    const Tree t(tree);
    Mapper mp{t, m, {}};
    for (int j = 0; j < 18; ++j)
        if (m.joint[j] >= 0) mp.used.insert(m.joint[j]);
    for (auto &e : m.ends) e.clear();
    m.chest_point = -1;
    mp.chest_point();
    if (move_chest && m.chest_point >= 0 && m.joint[1] >= 0) {
        mp.used.erase(m.joint[1]);
        m.joint[1] = -1;
        mp.chest();
    }
    mp.ends();
}

std::vector<std::string> swapped_sides(const std::vector<TreeJoint> &tree, const BodyMap &m, const std::vector<int> &joints) {
    std::vector<std::string> out;
    const V3 left{m.left[0], m.left[1], m.left[2]};
    if (norm(left) == 0) return out;
    const Tree t(tree);
    static const int kPairs[7][2] = {{2, 7}, {3, 8}, {4, 9}, {5, 10}, {12, 15}, {13, 16}, {14, 17}};
    for (const auto &p : kPairs) {
        const int r = m.joint[p[0]], l = m.joint[p[1]];
        if (r < 0 || l < 0 || r == l) continue;
        if (!joints.empty() && std::find(joints.begin(), joints.end(), p[0]) == joints.end() &&
            std::find(joints.begin(), joints.end(), p[1]) == joints.end())
            continue;
        const V3 d = sub(tree[(size_t)l].pos, tree[(size_t)r].pos);
        if (!(dot(d, left) < -0.25 * norm(d))) continue;
        out.push_back("joint " + std::to_string(p[1]) + " (" + zkit::kSourceJointNames[p[1]] + ") " + t.label(l) + " at " +
                      point_text(tree[(size_t)l].pos) + " stands on the right of joint " + std::to_string(p[0]) + " (" +
                      zkit::kSourceJointNames[p[0]] + ") " + t.label(r) + " at " + point_text(tree[(size_t)r].pos) +
                      " (the rig's left " + point_text(m.left) + " by " + m.left_how + ")");
    }
    return out;
}

std::string frozen_limbs(const std::vector<TreeJoint> &tree, const BodyMap &m) {
    static const char *const kLimb[4] = {"right arm", "left arm", "right leg", "left leg"};
    static const int kJoints[4][4] = {{2, 3, 4, 5}, {7, 8, 9, 10}, {12, 13, 14, -1}, {15, 16, 17, -1}};
    const Tree t(tree);
    std::vector<char> mapped(tree.size(), 0);
    for (int j = 0; j < 18; ++j)
        if (m.joint[j] >= 0) mapped[(size_t)m.joint[j]] = 1;
    std::string out, fix;
    for (int c = 0; c < 4; ++c) {
        const std::vector<int> &chain = m.chain[c];
        std::string frozen;
        for (size_t i = 0; i < chain.size(); ++i) {
            bool driven = false;
            for (size_t k = 0; k <= i; ++k) driven |= mapped[(size_t)chain[k]] != 0;
            if (!driven && tree[(size_t)chain[i]].deform) frozen += (frozen.empty() ? "" : ", ") + t.label(chain[i]);
        }
        if (frozen.empty()) continue;
        std::string candidates;
        for (int x : chain) candidates += (candidates.empty() ? "" : ", ") + t.label(x);
        out += (out.empty() ? "" : "; ") + std::string("the ") + kLimb[c] + " (" + candidates + ") would not move: nothing at or above " +
               frozen + " on the limb is driven; open:";
        bool first = true;
        for (int j : kJoints[c]) {
            if (j < 0 || m.joint[j] >= 0) continue;
            out += std::string(first ? " " : ", ") + "joint " + std::to_string(j) + " (" + zkit::kSourceJointNames[j] + ")";
            first = false;
            if (m.by_shape[j] >= 0)
                fix += (fix.empty() ? "" : ", ") + std::string("\"") + std::to_string(j) + "\": \"" + tree[(size_t)m.by_shape[j]].name + "\"";
        }
    }
    if (out.empty()) return out;
    return out + (fix.empty() ? "; name the limb's joints in a --map file" : "; a --map file with {\"joints\": {" + fix + "}} would drive them");
}

std::string nearest_candidates(const std::vector<TreeJoint> &tree, const BodyMap &m, const int *required, int count) {
    static const char *const kWords[18] = {"hip", "chest", "shoulder", "arm", "arm", "hand", "neck", "shoulder", "arm",
                                           "arm", "hand", "head", "leg", "leg", "foot", "leg", "leg", "foot"};
    std::string out;
    for (int k = 0; k < count; ++k) {
        const int j = required[k];
        if (m.joint[j] >= 0) continue;
        std::string close;
        if (m.by_shape[j] >= 0) close = "the shape points to " + excerpt(tree[(size_t)m.by_shape[j]].name, 40) + "; ";
        std::string named;
        for (const TreeJoint &x : tree) {  // joints of the armature only: a mesh node is no bone to drive
            if (x.end_site || !x.mappable) continue;
            std::string low;
            for (char c : x.name) low += (char)std::tolower((unsigned char)c);
            if (contains(low, kWords[j]) && named.size() < 200) named += (named.empty() ? "" : ", ") + excerpt(x.name, 40);
        }
        close += named.empty() ? "no name looks like it" : "names with '" + std::string(kWords[j]) + "': " + named;
        out += (out.empty() ? "" : "; ") + std::string("joint ") + std::to_string(j) + ": " + close;
    }
    return out;
}

}  // namespace zimport
