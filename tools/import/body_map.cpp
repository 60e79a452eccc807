// The joint map by structure (body_map.h).
#include "body_map.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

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
    std::string label(int i) const { return "'" + excerpt(j[i].name, 60) + "'"; }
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

struct Mapper {
    const Tree &t;
    BodyMap &m;
    std::set<int> used;

    void set(int joint, int node, const std::string &how) {
        if (node < 0 || m.joint[joint] >= 0) return;
        m.joint[joint] = node;
        m.how[joint] = how;
        used.insert(node);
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
        int upper = ancestor_named(t, fore, -1, kUpperArmNames, side);
        std::string upper_how = upper >= 0 ? "the forearm's nearest ancestor named as an upper arm (" + t.label(upper) + ")" : "";
        if (upper < 0 && (upper = sided_parent(t, fore, side)) >= 0) upper_how = "the forearm's parent " + t.label(upper);
        set(upper_j, upper, upper_how);
        if (upper < 0) return;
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
        // body about the floor: the named hips stay the pelvis then, and the
        // legs keep to their own parents.
        if (meet >= 0 && named >= 0 && spine >= 0) {
            double up = 0, below = 0;
            for (int k = 0; k < 3; ++k) {
                const double u = t.j[spine].pos[k] - t.j[named].pos[k];
                up += u * u;
                below += u * (t.j[meet].pos[k] - (t.j[tr].pos[k] + t.j[tl].pos[k]) / 2);
            }
            if (below < -0.1 * up) return set(0, named, by_name(named) + ", which does not hold the thighs (" + t.label(meet) +
                                                           ", where they meet the spine, stands below them)");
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

void clear(BodyMap &m) {
    std::fill(m.joint, m.joint + 18, -1);
    for (auto &h : m.how) h.clear();
    for (auto &e : m.ends) e.clear();
    m.chest_point = -1;
    m.detached.clear();
    m.helpers.clear();
}

}  // namespace

BodyMap map_by_structure(const std::vector<TreeJoint> &tree) {
    BodyMap m;
    clear(m);
    const Tree t(tree);
    Mapper mp{t, m, {}};
    mp.arm('R', 2);
    mp.arm('L', 7);
    mp.leg('R', 12);
    mp.leg('L', 15);
    mp.head_and_neck();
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

std::string nearest_candidates(const std::vector<TreeJoint> &tree, const BodyMap &m, const int *required, int count) {
    static const char *const kWords[18] = {"hip", "chest", "shoulder", "arm", "arm", "hand", "neck", "shoulder", "arm",
                                           "arm", "hand", "head", "leg", "leg", "foot", "leg", "leg", "foot"};
    std::string out;
    for (int k = 0; k < count; ++k) {
        const int j = required[k];
        if (m.joint[j] >= 0) continue;
        std::string close;
        for (const TreeJoint &x : tree) {
            std::string low;
            for (char c : x.name) low += (char)std::tolower((unsigned char)c);
            if (!x.end_site && contains(low, kWords[j]) && close.size() < 200) close += (close.empty() ? "" : ", ") + excerpt(x.name, 40);
        }
        out += (out.empty() ? "" : "; ") + std::string("joint ") + std::to_string(j) + ": " +
               (close.empty() ? "no name looks like it" : "names with '" + std::string(kWords[j]) + "': " + close);
    }
    return out;
}

}  // namespace zimport
