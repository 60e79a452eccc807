// Joint map: which nodes become bones, and which bone each of the 18 source
// joints drives (the file's humanoid map, common joint names, a map file).
#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "gltf_messages.h"
#include "stages.h"

namespace zimport {
namespace {

using nlohmann::json;

// Synonyms per source joint, best first; side-less base names after the side
// marker and separators are removed.
const std::vector<std::vector<std::string>> kSynonyms = {
    /*0*/ {"hips", "pelvis", "hip"},
    /*1*/ {"chest", "upperchest", "spine2", "spine1", "torso", "body"},
    /*2*/ {"shoulder", "clavicle", "collar", "collarbone"},
    /*3*/ {"upperarm", "uparm", "arm"},
    /*4*/ {"forearm", "lowerarm", "lowarm", "elbow"},
    /*5*/ {"hand", "wrist"},
    /*6*/ {"neck"},
    /*7*/ {"shoulder", "clavicle", "collar", "collarbone"},
    /*8*/ {"upperarm", "uparm", "arm"},
    /*9*/ {"forearm", "lowerarm", "lowarm", "elbow"},
    /*10*/ {"hand", "wrist"},
    /*11*/ {"head"},
    /*12*/ {"upperleg", "thigh", "upleg", "hip", "leg"},
    /*13*/ {"lowerleg", "shin", "calf", "knee", "leg"},
    /*14*/ {"foot", "ankle"},
    /*15*/ {"upperleg", "thigh", "upleg", "hip", "leg"},
    /*16*/ {"lowerleg", "shin", "calf", "knee", "leg"},
    /*17*/ {"foot", "ankle"},
};
// 'R' for joints on the right, 'L' on the left, 0 for the middle.
char joint_side(int j) {
    static const char side[18] = {0, 0, 'R', 'R', 'R', 'R', 0, 'L', 'L', 'L', 'L', 0, 'R', 'R', 'R', 'L', 'L', 'L'};
    return side[j];
}

// VRM humanoid bone names of the 18 source joints (VRM 0.x and 1.0 share them).
const char *const kVrmBone[18] = {"hips",         "chest",        "rightShoulder", "rightUpperArm", "rightLowerArm",
                                  "rightHand",    "neck",         "leftShoulder",  "leftUpperArm",  "leftLowerArm",
                                  "leftHand",     "head",         "rightUpperLeg", "rightLowerLeg", "rightFoot",
                                  "leftUpperLeg", "leftLowerLeg", "leftFoot"};

// The scene's nodes as one line, to write a map file from.
std::string node_tree(const Scene &sc, const Skeleton &sk) {
    std::string s;
    std::vector<int> depth(sc.nodes.size(), 0);
    size_t shown = 0;
    for (int i : sc.order) {
        const int p = sc.nodes[i].parent;
        depth[i] = p >= 0 ? depth[p] + 1 : 0;
        if (++shown > 300) {
            s += " ... (" + std::to_string(sc.order.size() - 300) + " more)";
            break;
        }
        s += (s.empty() ? "" : " ") + std::string((size_t)std::min(depth[i], 20), '>') + std::to_string(i) +
             (sc.nodes[i].name.empty() ? "" : "'" + excerpt(sc.nodes[i].name, 60) + "'") + (sk.bone_of[i] >= 0 ? "*" : "");
    }
    return s + " (> per level, * joint)";
}

// How real rigs spell joint names, as split_name undoes it:
//   path and namespace prefixes  "Armature|Hips", "mixamorig:LeftArm", "rig/spine"
//   name prefixes (kPrefixes)     "mixamorig_LeftArm" (COLLADA exports of the above),
//                                 "Bip01 L UpperArm" (3ds Max biped), "DEF-forearm.R"
//                                 (rigify), "J_Bip_L_UpperArm" (VRoid), "B_Hip_Left"
//   sides as words anywhere       "LeftHand", "UpperArm_Right"
//   sides as a letter             "upper_arm.L", "hand_l" (Unreal), "l_forearm", "L UpperArm"
// Numbered names ("spine_03", "neck_01", "Bone.001") keep their digits in
// the base; matching tries the base without them after the exact one.
const char *const kPrefixes[] = {"mixamorig_", "mixamorig", "valvebiped.bip01_", "bip01 ", "bip01_", "bip001 ",
                                 "bip001_", "j_bip_", "def-", "org-", "b_"};

}  // namespace

// "mixamorig:LeftUpLeg" -> L "upleg", "hand.R" -> R "hand", "l_forearm" -> L "forearm".
std::pair<char, std::string> split_name(const std::string &raw) {
    std::string s = raw;
    const size_t colon = s.find_last_of(":|/");
    if (colon != std::string::npos) s = s.substr(colon + 1);
    std::string low;
    for (char c : s) low += (char)std::tolower((unsigned char)c);
    for (const char *p : kPrefixes) {
        const size_t n = std::strlen(p);
        if (low.size() > n && low.compare(0, n, p) == 0) {
            low.erase(0, n);
            while (!low.empty() && std::isdigit((unsigned char)low[0]) && std::strcmp(p, "mixamorig") == 0) low.erase(0, 1);
            break;
        }
    }
    // VRoid marks the middle with "C_".
    if (low.size() > 2 && low[0] == 'c' && low[1] == '_') low.erase(0, 2);
    char side = 0;
    auto strip = [&](const std::string &word, char sd) {
        const size_t at = low.find(word);
        if (at == std::string::npos) return false;
        low.erase(at, word.size());
        side = sd;
        return true;
    };
    auto sep = [](char c) { return c == '.' || c == '_' || c == '-' || c == ' '; };
    if (!strip("left", 'L') && !strip("right", 'R')) {
        const size_t n = low.size();
        if (n > 2 && sep(low[n - 2]) && (low[n - 1] == 'l' || low[n - 1] == 'r')) {
            side = low[n - 1] == 'l' ? 'L' : 'R';
            low.resize(n - 2);
        } else if (n > 2 && sep(low[1]) && (low[0] == 'l' || low[0] == 'r')) {
            side = low[0] == 'l' ? 'L' : 'R';
            low.erase(0, 2);
        }
    }
    std::string base;
    for (char c : low)
        if (std::isalnum((unsigned char)c)) base += c;
    return {side, base};
}

namespace {

// The nearest common ancestor bone of two bones, or -1.
int common_ancestor(const Skeleton &sk, int a, int b) {
    std::set<int> up;
    for (int x = a; x >= 0; x = sk.bone_parent[x]) up.insert(x);
    for (int x = b; x >= 0; x = sk.bone_parent[x])
        if (up.count(x)) return x;
    return -1;
}

// Joints that names left open or matched only loosely, from the skeleton's
// shape: the chest is where the two arms meet on the spine (however many
// spine joints lead there), the hips where the legs meet the spine.
void joints_from_shape(const Scene &sc, Skeleton &sk, std::vector<std::string> &how) {
    int *jn = sk.joint_node;
    auto bone = [&](int j) { return jn[j] >= 0 ? sk.bone_of[jn[j]] : -1; };
    auto used = [&](int node, int except) {
        for (int k = 0; k < 18; ++k)
            if (k != except && jn[k] == node) return true;
        return false;
    };
    const int arm_r = bone(2) >= 0 ? bone(2) : bone(3), arm_l = bone(7) >= 0 ? bone(7) : bone(8);
    const bool chest_named = jn[1] >= 0 && (split_name(sc.nodes[jn[1]].name).second == "chest" ||
                                            split_name(sc.nodes[jn[1]].name).second == "upperchest");
    if (arm_r >= 0 && arm_l >= 0 && !chest_named) {
        int c = common_ancestor(sk, arm_r, arm_l);
        while (c >= 0 && used(sk.bone_node[c], 1)) c = sk.bone_parent[c];  // a biped's clavicles hang from its neck
        if (c >= 0 && c != bone(0)) jn[1] = sk.bone_node[c], how[1] = "the arms' meeting point on the spine";
    }
    if (jn[0] < 0 && bone(12) >= 0 && bone(15) >= 0) {
        int h = common_ancestor(sk, bone(12), bone(15));
        if (h >= 0 && bone(1) >= 0) h = common_ancestor(sk, h, bone(1));
        if (h >= 0 && !used(sk.bone_node[h], 0)) jn[0] = sk.bone_node[h], how[0] = "the legs' meeting point with the spine";
    }
}

}  // namespace

std::vector<int> match_joint_names(const std::vector<std::string> &names) {
    std::vector<int> found(18, -1);
    std::set<size_t> used;
    for (int j = 0; j < 18; ++j) {
        const auto &syn = kSynonyms[j];
        size_t best_rank = 2 * syn.size();  // exact names rank first, then names without their digits
        for (size_t i = 0; i < names.size(); ++i) {
            if (used.count(i)) continue;
            const auto sb = split_name(names[i]);
            if (sb.first != joint_side(j)) continue;
            std::string bare = sb.second;  // "neck01" -> "neck"
            while (!bare.empty() && std::isdigit((unsigned char)bare.back())) bare.pop_back();
            for (size_t r = 0; r < std::min(best_rank, syn.size()); ++r)  // ranks past the list are the digit-less ones
                if (sb.second == syn[r]) found[j] = (int)i, best_rank = r;
            for (size_t r = 0; r + syn.size() < best_rank; ++r)
                if (bare == syn[r] && bare != sb.second) found[j] = (int)i, best_rank = r + syn.size();
        }
        if (found[j] >= 0) used.insert((size_t)found[j]);
    }
    return found;
}

bool read_joint_map(const std::string &text, const std::vector<std::string> &names, std::vector<JointMapEntry> &out,
                    std::string &error) {
    out.clear();
    try {
        json m;
        try {
            m = json::parse(text);
        } catch (const std::exception &e) {
            fail("map file: not JSON: " + json_message(e.what()));
        }
        if (!m.is_object() || !m.contains("joints") || !m["joints"].is_object())
            fail("map file: needs {\"joints\": {\"<source joint>\": <node name or {\"node\": index}>}}");
        for (auto it = m["joints"].begin(); it != m["joints"].end(); ++it) {
            const std::string key = it.key(), ctx = "map file: joint " + key;
            char *end = nullptr;
            const long j = std::strtol(key.c_str(), &end, 10);
            if (key.empty() || *end || j < 0 || j > 17) fail("map file: joint '" + key + "' is not a source joint 0..17");
            const json &v = it.value();
            int found = -1;
            if (v.is_object() && v.contains("node")) {
                const json &n = v["node"];
                if (!n.is_number_integer() || n.get<int64_t>() < 0 || (size_t)n.get<int64_t>() >= names.size())
                    fail(ctx + ": node index out of range");
                found = (int)n.get<int64_t>();
            } else if (v.is_string()) {
                const std::string name = v.get<std::string>();
                for (size_t i = 0; i < names.size(); ++i)
                    if (names[i] == name) {
                        if (found >= 0) fail(ctx + ": two nodes are named '" + excerpt(name) + "'; name it by {\"node\": index}");
                        found = (int)i;
                    }
                if (found < 0) fail(ctx + ": no node is named '" + excerpt(name) + "'");
            } else if (!v.is_null()) {
                fail(ctx + ": give a node name or {\"node\": index}");
            }
            out.push_back({(int)j, found});
        }
    } catch (const Fail &e) {
        out.clear();
        error = first_line(e.what());
        return false;
    }
    return true;
}

// A node a map file names becomes a bone even when no skin lists it, so a
// model built of rigid parts can be rigged by naming its nodes.
std::vector<MapEntry> parse_map(const std::string &text, const Scene &sc) {
    std::vector<MapEntry> out;
    if (text.empty()) return out;
    std::vector<std::string> names;
    for (const Node &n : sc.nodes) names.push_back(n.name);
    std::vector<JointMapEntry> entries;
    std::string error;
    if (!read_joint_map(text, names, entries, error)) fail(error);
    for (const JointMapEntry &e : entries) out.push_back({e.joint, e.index});
    return out;
}

void map_joints(const Scene &sc, const std::vector<MapEntry> &map, Skeleton &sk, Result &res) {
    int *joint_node = sk.joint_node;
    std::fill(joint_node, joint_node + 18, -1);
    std::vector<std::string> how(18);
    // 1. The file's humanoid map.
    for (const HumanBone &h : sc.humanoid)
        for (int j = 0; j < 18; ++j)
            if (h.bone == kVrmBone[j] && h.node >= 0 && (size_t)h.node < sc.nodes.size() && sk.bone_of[h.node] >= 0)
                joint_node[j] = h.node, how[j] = "VRM humanoid '" + h.bone + "'";
    // 2. Common names, when the file has no humanoid map; each node drives one joint.
    if (sc.humanoid.empty()) {
        std::vector<std::string> names;
        for (int b_node : sk.bone_node) names.push_back(sc.nodes[b_node].name);
        const std::vector<int> by_name = match_joint_names(names);
        for (int j = 0; j < 18; ++j)
            if (by_name[j] >= 0) joint_node[j] = sk.bone_node[by_name[j]], how[j] = "name";
    }
    if (sc.humanoid.empty()) joints_from_shape(sc, sk, how);
    // 3. The map file overrides and completes.
    for (const MapEntry &e : map) {
        const int j = e.joint, node = e.node;
        if (node < 0) {
            joint_node[j] = -1;
            continue;
        }
        // A node the map names for several joints keeps them all (the
        // later ones get anchor bones); automatic matches give way.
        for (int k = 0; k < 18; ++k)
            if (k != j && joint_node[k] == node && how[k] != "map file") joint_node[k] = -1, how[k].clear();
        joint_node[j] = node;
        how[j] = "map file";
    }
    // A hand joint on a node that is not a hand (a whole arm, as in block
    // characters): the node takes the arm joint, and the hand joint an
    // anchor bone at the limb's tip.
    bool limb_hand[18] = {};
    for (int j : {5, 10}) {
        const int node = joint_node[j];
        if (node < 0) continue;
        const std::string base = split_name(sc.nodes[node].name).second;
        if (base.rfind("hand", 0) == 0 || base.rfind("wrist", 0) == 0) continue;
        limb_hand[j] = true;
        bool shared = false;
        for (int k = 0; k < 18; ++k) shared |= k != j && joint_node[k] == node;
        if (shared) continue;
        const bool forearm = base.find("fore") != std::string::npos || base.find("lower") != std::string::npos;
        const int order[2] = {forearm ? j - 1 : j - 2, forearm ? j - 2 : j - 1};
        for (int k : order)
            if (joint_node[k] < 0) {
                joint_node[k] = node;
                how[k] = "joint " + std::to_string(j) + "'s node, which is not a hand";
                break;
            }
    }
    std::string missing;
    for (int j : {0, 5, 10})
        if (joint_node[j] < 0) missing += (missing.empty() ? "" : ", ") + std::to_string(j);
    if (!missing.empty())
        fail("source joint" + std::string(missing.size() > 2 ? "s " : " ") + missing +
             " (0 pelvis, 5 right hand, 10 left hand) matched no node; write a --map file. Nodes: " + node_tree(sc, sk));
    sk.joint_of_bone.assign(sk.bone_node.size(), -1);
    sk.tip_of.assign(sk.bone_node.size(), -1);
    for (int j = 0; j < 18; ++j)
        if (joint_node[j] >= 0) {
            const int own = sk.bone_of[joint_node[j]];
            int b = own;
            if (sk.joint_of_bone[b] >= 0) {
                // A second joint on the same node: an anchor bone without
                // vertices, a child at the same rest frame.
                if (sk.bone_node.size() >= kMaxBones) fail("no room for the anchor bone of joint " + std::to_string(j));
                b = (int)sk.bone_node.size();
                sk.bone_node.push_back(joint_node[j]);
                sk.bone_parent.push_back(own);
                sk.joint_of_bone.push_back(-1);
                sk.tip_of.resize(sk.bone_node.size() - 1, -1);
                sk.tip_of.push_back(limb_hand[j] ? own : -1);
                sk.frame.push_back(sk.frame[own]);
            }
            sk.joint_of_bone[b] = j;
            note(res, "joint " + std::to_string(j) + " -> bone " + std::to_string(b) + " (" + sc.node_name(joint_node[j]) +
                          ", by " + how[j] + (b != own ? limb_hand[j] ? ", anchor bone at the limb's tip" : ", anchor bone" : "") + ")");
        }
    std::string unmapped;
    for (int j = 0; j < 18; ++j)
        if (joint_node[j] < 0) unmapped += (unmapped.empty() ? "" : " ") + std::to_string(j);
    if (!unmapped.empty()) note(res, "source joints driving no bone: " + unmapped);
}

}  // namespace zimport
