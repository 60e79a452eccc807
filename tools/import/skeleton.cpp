// Which nodes become bones and where they rest: the characters of the file
// (a character is the skins whose joints hang from one top joint), the bones
// of the chosen one, and their rest frames in the space the rest mesh is
// built in.
#include <algorithm>
#include <cstdlib>
#include <map>

#include "stages.h"

namespace zimport {

std::vector<Character> find_characters(const Scene &sc) {
    const size_t n = sc.nodes.size();
    std::vector<char> is_joint(n, 0);
    for (size_t s = 0; s < sc.skins.size(); ++s)
        for (int j : sc.skins[s].joints) {
            if (j < 0 || (size_t)j >= n) fail("skin " + std::to_string(s) + ": joint node " + std::to_string(j) + " does not exist");
            is_joint[j] = 1;
        }
    // A skin's top: the highest joint above its first joint, climbing through
    // nodes that are no joint (a helper between the head and the hair bones).
    auto top = [&](int j) {
        int t = j;
        for (int p = sc.nodes[j].parent, steps = 0; p >= 0 && steps <= (int)n; p = sc.nodes[p].parent, ++steps)
            if (is_joint[p]) t = p;
        return t;
    };
    std::vector<int> group(sc.skins.size());
    for (size_t s = 0; s < sc.skins.size(); ++s) group[s] = (int)s;
    auto find = [&](int s) {
        while (group[s] != s) s = group[s] = group[group[s]];
        return s;
    };
    std::vector<int> skin_of_top(n, -1);
    for (size_t s = 0; s < sc.skins.size(); ++s)
        for (int j : sc.skins[s].joints) {
            const int t = top(j);
            if (skin_of_top[t] < 0) skin_of_top[t] = (int)s;
            else group[find((int)s)] = find(skin_of_top[t]);
        }
    std::vector<Character> out;
    std::vector<int> index(sc.skins.size(), -1);
    for (size_t s = 0; s < sc.skins.size(); ++s) {
        if (sc.skins[s].joints.empty()) continue;
        const int g = find((int)s);
        if (index[g] < 0) {
            index[g] = (int)out.size();
            out.push_back({});
            out.back().top = top(sc.skins[s].joints[0]);
        }
        out[index[g]].skins.push_back((int)s);
    }
    for (Character &c : out) {
        std::vector<char> seen(n, 0);
        for (int s : c.skins)
            for (int j : sc.skins[s].joints) c.joints += !seen[j], seen[j] = 1;
        for (const Node &node : sc.nodes)
            if (node.skin >= 0 && std::find(c.skins.begin(), c.skins.end(), node.skin) != c.skins.end() && node.mesh >= 0 &&
                (size_t)node.mesh < sc.meshes.size())
                for (const Primitive &p : sc.meshes[node.mesh].primitives) c.vertices += p.count;
    }
    return out;
}

std::string character_name(const Scene &sc, const std::vector<Character> &cs, size_t i) {
    const std::string &own = sc.nodes[cs[i].top].name;
    const bool shared = std::any_of(cs.begin(), cs.end(), [&](const Character &o) { return &o != &cs[i] && sc.nodes[o.top].name == own; });
    if (!shared) return own;
    std::string path = own;
    for (int p = sc.nodes[cs[i].top].parent, steps = 0; p >= 0 && steps <= (int)sc.nodes.size(); p = sc.nodes[p].parent, ++steps)
        path = sc.nodes[p].name + "/" + path;
    return path;
}

std::string character_words(const Scene &sc, const std::vector<Character> &cs, size_t i) {
    const Character &c = cs[i];
    std::string skins;
    for (int s : c.skins)
        skins += (skins.empty() ? "" : ", ") + std::to_string(s) + (sc.skins[s].name.empty() ? "" : " '" + excerpt(sc.skins[s].name, 40) + "'");
    return std::to_string(i) + " '" + excerpt(character_name(sc, cs, i), 100) + "' (skin" + (c.skins.size() > 1 ? "s " : " ") + skins +
           ", " + std::to_string(c.joints) + " joints, " + std::to_string(c.vertices) + " vertices)";
}

namespace {

// The character --skin names (its index, its top joint's name or a skin's
// name), else the one with the most vertices.
int pick_character(const Scene &sc, const std::vector<Character> &cs, const std::string &option, Result &res) {
    std::string all;
    for (size_t i = 0; i < cs.size(); ++i) all += (all.empty() ? "" : "; ") + character_words(sc, cs, i);
    if (!option.empty()) {
        char *end = nullptr;
        const long k = std::strtol(option.c_str(), &end, 10);
        if (!*end && k >= 0 && (size_t)k < cs.size()) return (int)k;
        // Its name as listed (a path where top joints share a name), else
        // its top joint's or a skin's name when only one character has it.
        std::vector<int> named;
        for (size_t i = 0; i < cs.size(); ++i)
            if (character_name(sc, cs, i) == option) return (int)i;
        for (size_t i = 0; i < cs.size(); ++i) {
            bool has = sc.nodes[cs[i].top].name == option;
            for (int s : cs[i].skins) has = has || sc.skins[s].name == option;
            if (has) named.push_back((int)i);
        }
        if (named.size() == 1) return named[0];
        if (named.size() > 1)
            fail("--skin " + excerpt(option, 60) + ": " + std::to_string(named.size()) +
                 " characters have that name; give the name listed or the number: " + all);
        fail("--skin " + excerpt(option, 60) + ": no such character; the file holds " + std::to_string(cs.size()) + ": " + all);
    }
    int best = 0;
    for (size_t i = 1; i < cs.size(); ++i)
        if (cs[i].vertices > cs[best].vertices || (cs[i].vertices == cs[best].vertices && cs[i].joints > cs[best].joints)) best = (int)i;
    if (cs.size() > 1)
        warn(res, std::to_string(cs.size()) + " characters in the file: " + all + "; imported " + std::to_string(best) +
                      ", the largest (--skin N or NAME chooses another)");
    return best;
}

}  // namespace

Skeleton choose_bones(const Scene &sc, const std::vector<MapEntry> &map, const std::string &skin_option, Result &res,
                      const std::vector<char> *only) {
    Skeleton sk;
    const size_t n = sc.nodes.size();
    const std::vector<Character> cs = find_characters(sc);
    sk.skin_used.assign(sc.skins.size(), 0);
    if (!cs.empty()) {
        const int chosen = pick_character(sc, cs, skin_option, res);
        if (cs.size() > 1 && !skin_option.empty())
            note(res, "character " + character_words(sc, cs, (size_t)chosen) + " of " + std::to_string(cs.size()) + " (--skin)");
        for (int s : cs[chosen].skins) sk.skin_used[s] = 1;
    } else if (!skin_option.empty()) {
        fail("--skin " + excerpt(skin_option, 60) + ": the file has no skin");
    }
    std::vector<char> is_joint(n, 0), in_scene(n, 0);
    sk.other_joint.assign(n, 0);
    for (int i : sc.order) in_scene[i] = 1;
    for (size_t s = 0; s < sc.skins.size(); ++s)
        for (int j : sc.skins[s].joints)
            if (!sk.skin_used[s]) sk.other_joint[j] = 1;
            else if (!only || (*only)[j]) is_joint[j] = 1;
    for (const MapEntry &e : map)
        if (e.node >= 0) {
            if (!in_scene[e.node]) fail("map file: joint " + std::to_string(e.joint) + ": " + sc.node_name(e.node) + " is not in the scene");
            is_joint[e.node] = 1;
        }
    sk.bone_of.assign(n, -1);
    for (int i : sc.order)
        if (is_joint[i]) {
            sk.bone_of[i] = (int)sk.bone_node.size();
            sk.bone_node.push_back(i);
        }
    if (sk.bone_node.empty()) fail("no skin with joints in the scene and no node named by a map file (nothing to rig)");
    for (int i : sk.bone_node) {
        int p = sc.nodes[i].parent;
        while (p >= 0 && sk.bone_of[p] < 0) p = sc.nodes[p].parent;
        sk.bone_parent.push_back(p >= 0 ? sk.bone_of[p] : -1);
    }
    for (size_t s = 0; s < sc.skins.size(); ++s)
        for (int j : sc.skins[s].joints)
            if (!in_scene[j]) fail("skin " + std::to_string(s) + ": joint " + sc.node_name(j) + " is not in the scene");
    return sk;
}

void rest_frames(const Scene &sc, bool rest_bind, Skeleton &sk) {
    const size_t nb = sk.bone_node.size();
    sk.bind_world.assign(nb, identity4());
    sk.has_bind.assign(nb, false);
    sk.bind_space.assign(sc.skins.size(), identity4());
    std::vector<size_t> rank(sc.nodes.size(), 0);
    for (size_t k = 0; k < sc.order.size(); ++k) rank[sc.order[k]] = k;
    for (size_t s = 0; s < sc.skins.size(); ++s) {
        const Skin &skin = sc.skins[s];
        if (!sk.skin_used[s] || skin.joints.empty()) continue;
        // The bind space: where the skin's top joint, as it stands in the
        // node pose, puts the mesh as bound (the armature's turn and scale,
        // a file's units). Every joint's bind is its inverse bind undone in it.
        size_t top = 0;
        for (size_t k = 1; k < skin.joints.size(); ++k)
            if (rank[skin.joints[k]] < rank[skin.joints[top]]) top = k;
        sk.bind_space[s] = mul(sc.world[skin.joints[top]], skin.inverse_bind[top]);
        for (size_t k = 0; k < skin.joints.size(); ++k) {
            const int b = sk.bone_of[skin.joints[k]];
            if (b < 0 || sk.has_bind[b]) continue;
            M4 bind;
            inverse_affine(skin.inverse_bind[k], bind);
            sk.bind_world[b] = mul(sk.bind_space[s], bind);
            sk.has_bind[b] = true;
        }
    }
    sk.frame.resize(nb);
    for (size_t b = 0; b < nb; ++b) {
        const M4 &g = rest_bind && sk.has_bind[b] ? sk.bind_world[b] : sc.world[sk.bone_node[b]];
        nearest_rotation(g, sk.frame[b].r);
        for (int i = 0; i < 3; ++i) sk.frame[b].t[i] = g.m[i][3];
    }
    // Anchor bones start at the frame of the bone their node drives.
    for (size_t b = 0; b < nb; ++b)
        if (sk.bone_of[sk.bone_node[b]] != (int)b) sk.frame[b] = sk.frame[sk.bone_of[sk.bone_node[b]]];
}

namespace {

// A bone's kind, for the budget's words: its name's prefix up to a '-' or
// ':' ("ORG-", "MCH-", "mixamorig:"), else "unprefixed".
std::string bone_kind(const std::string &name) {
    const size_t at = name.find_first_of("-:");
    if (at == std::string::npos || at == 0 || at > 16 || at + 1 == name.size()) return "unprefixed";
    return excerpt(name.substr(0, at + 1), 20);
}

// "ORG- 120, MCH- 80, unprefixed 40": the nodes by kind, largest first (ties
// by name), at most `most` kinds.
std::string kinds(const Scene &sc, const std::vector<int> &nodes, size_t most) {
    std::map<std::string, size_t> count;
    for (int n : nodes) ++count[bone_kind(sc.nodes[n].name)];
    std::vector<std::pair<std::string, size_t>> by(count.begin(), count.end());
    std::stable_sort(by.begin(), by.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    std::string out;
    for (size_t k = 0; k < by.size() && k < most; ++k)
        out += (k ? ", " : "") + by[k].first + " " + std::to_string(by[k].second);
    if (by.size() > most) out += ", ...";
    return out;
}

// The joints a rig of more than kMaxBones keeps (per node): those carrying
// weight and every node above one, each skin's first joint (unweighted
// vertices bind to it), the nodes a map names, and the ends of hands, feet
// and head the joint map of the kept joints reads.
std::vector<char> budget_keep(const Scene &sc, const std::vector<MapEntry> &map, const Options &opt, const Skeleton &all) {
    const size_t n = sc.nodes.size();
    std::vector<char> keep(n, 0);
    const std::vector<char> deform = deforming_nodes(sc);
    auto keep_up = [&](int i) {
        for (size_t steps = 0; i >= 0 && !keep[i] && steps <= n; i = sc.nodes[i].parent, ++steps) keep[i] = 1;
    };
    for (size_t i = 0; i < n; ++i)
        if (deform[i]) keep_up((int)i);
    for (const Skin &skin : sc.skins)
        if (!skin.joints.empty()) keep[skin.joints[0]] = 1;
    for (const MapEntry &e : map)
        if (e.node >= 0) keep[e.node] = 1;
    for (const HumanBone &h : sc.humanoid)
        if (h.node >= 0 && (size_t)h.node < n) keep[h.node] = 1;
    size_t kept = 0;
    for (int node : all.bone_node) kept += keep[node] != 0;
    if (kept > kMaxBones) return keep;  // refused: no map to make
    // The joint map on the kept joints finds the ends; its words are the
    // final map's, told once.
    Result quiet;
    Skeleton trial = choose_bones(sc, map, opt.skin, quiet, &keep);
    rest_frames(sc, opt.rest_bind, trial);
    map_joints(sc, map, trial, quiet);
    for (int j = 0; j < 18; ++j)
        for (int e : trial.end_nodes[j]) keep[e] = 1;
    return keep;
}

// The character's bones within kMaxBones: as chosen when they fit, else
// without what budget_keep drops (the report says how many of which kinds),
// else a refusal naming the largest groups.
Skeleton bones_within_budget(const Scene &sc, const std::vector<MapEntry> &map, const Options &opt, Result &res) {
    Skeleton all = choose_bones(sc, map, opt.skin, res);
    if (all.bone_node.size() <= kMaxBones) return all;
    const std::vector<char> keep = budget_keep(sc, map, opt, all);
    std::vector<int> dropped, kept;
    for (int node : all.bone_node) (keep[node] ? kept : dropped).push_back(node);
    const std::string joints = std::to_string(all.bone_node.size()) + " joints";
    const std::string limit = "the " + std::to_string(kMaxBones) + " bones a rig holds";
    if (kept.size() > kMaxBones)
        fail(joints + ", " + std::to_string(kept.size()) + " of them carrying weight, holding a weighted joint or driving one: more than " +
             limit + "; largest groups: " + kinds(sc, kept, 4) +
             (dropped.empty() ? "" : " (" + std::to_string(dropped.size()) + " others dropped: " + kinds(sc, dropped, 3) + ")") +
             "; export deforming bones only, or join or remove weighted bones");
    Result quiet;
    Skeleton sk = choose_bones(sc, map, opt.skin, quiet, &keep);
    note(res, "bone budget: " + joints + ", more than " + limit + "; dropped " + std::to_string(dropped.size()) +
                  " that carry no weight, hold no weighted joint and drive nothing (" + kinds(sc, dropped, 6) + "), kept " +
                  std::to_string(sk.bone_node.size()));
    return sk;
}

}  // namespace

RestSkeleton rest_skeleton(Scene &sc, const std::vector<MapEntry> &map, const Options &opt, Result &res) {
    RestSkeleton out;
    Skeleton &sk = out.skeleton;
    sk = bones_within_budget(sc, map, opt, res);
    rest_frames(sc, opt.rest_bind, sk);
    map_joints(sc, map, sk, res);
    out.orientation = choose_orientation(sc, sk, opt.facing, opt.up);
    out.report_at = res.report.size();
    turn_scene(sc, out.orientation.turn);
    rest_frames(sc, opt.rest_bind, sk);  // the frames again in the turned scene
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) res.turn[i][j] = out.orientation.turn.m[i][j];
    return out;
}

}  // namespace zimport
