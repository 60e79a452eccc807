// Joint map: which nodes become bones, and which bone each of the 18 source
// joints drives (the file's humanoid map, common joint names, a map file).
#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "body_map.h"
#include "gltf_messages.h"
#include "source_pose.h"
#include "words.h"
#include "stages.h"

namespace zimport {
namespace {

using nlohmann::json;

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
    // A side letter glued to a capitalised word: "lShldr", "rButtock", "LHipJoint".
    if (s.size() > 2 && (s[0] == 'l' || s[0] == 'r' || s[0] == 'L' || s[0] == 'R') && std::isupper((unsigned char)s[1]) &&
        std::islower((unsigned char)s[2])) {
        const char side = (char)std::toupper((unsigned char)s[0]);
        std::string base;
        for (size_t i = 1; i < s.size(); ++i)
            if (std::isalnum((unsigned char)s[i])) base += (char)std::tolower((unsigned char)s[i]);
        return {side, base};
    }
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
        // A split segment's number after the side: "thigh.l.01" -> "thigh01", side L.
        size_t digits = low.size();
        while (digits > 0 && std::isdigit((unsigned char)low[digits - 1])) --digits;
        if (digits < low.size() && digits > 3 && sep(low[digits - 1]) && sep(low[digits - 3]) &&
            (low[digits - 2] == 'l' || low[digits - 2] == 'r')) {
            side = low[digits - 2] == 'l' ? 'L' : 'R';
            low.erase(digits - 3, 3);
        }
        const size_t n = low.size();
        if (side) {
        } else if (n > 2 && sep(low[n - 2]) && (low[n - 1] == 'l' || low[n - 1] == 'r')) {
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

// "; did you mean 'A', 'B'?" with the (up to three) names nearest to `name`
// ignoring case: fewest edits, or one inside the other (a prefix such as
// "mixamorig:" left out); "" when none is near.
static std::string did_you_mean(const std::string &name, const std::vector<std::string> &names) {
    auto lower = [](std::string t) {
        for (char &c : t) c = (char)std::tolower((unsigned char)c);
        return t;
    };
    const std::string a = lower(name);
    std::vector<std::pair<size_t, size_t>> close;  // distance, index
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string b = lower(names[i]);
        if (b.empty() || b.size() > 200) continue;
        const size_t edits = edit_distance(a, b);
        const bool inside = !a.empty() && (a.find(b) != std::string::npos || b.find(a) != std::string::npos);
        const size_t d = inside ? 1 : edits;
        if (d <= std::max<size_t>(2, a.size() / 3)) close.push_back({d, i});
    }
    std::stable_sort(close.begin(), close.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
    std::vector<std::string> shown;
    for (size_t k = 0; k < close.size() && shown.size() < 3; ++k)
        if (std::find(shown.begin(), shown.end(), names[close[k].second]) == shown.end()) shown.push_back(names[close[k].second]);
    std::string out;
    for (const std::string &n : shown) out += (out.empty() ? "; did you mean '" : ", '") + excerpt(n) + "'";
    return out.empty() ? out : out + "?";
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
                if (found < 0) fail(ctx + ": no node is named '" + excerpt(name) + "'" + did_you_mean(name, names));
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

std::vector<char> deforming_nodes(const Scene &sc) {
    std::vector<char> deform(sc.nodes.size(), 0);
    for (size_t n = 0; n < sc.nodes.size(); ++n) {
        const Node &node = sc.nodes[n];
        if (node.mesh < 0 || (size_t)node.mesh >= sc.meshes.size()) continue;
        if (node.skin < 0 || (size_t)node.skin >= sc.skins.size()) {
            deform[n] = 1;
            continue;
        }
        const Skin &skin = sc.skins[(size_t)node.skin];
        for (const Primitive &p : sc.meshes[(size_t)node.mesh].primitives)
            for (size_t k = 0; k < p.joint.size() && k < p.weight.size(); ++k)
                if (p.weight[k] > 0 && p.joint[k] < skin.joints.size()) {
                    const int j = skin.joints[p.joint[k]];
                    if (j >= 0 && (size_t)j < deform.size()) deform[(size_t)j] = 1;
                }
    }
    return deform;
}

namespace {

// The skin at rest in the node pose, each vertex with the node carrying
// most of its weight (a rigid mesh: its own node).
std::vector<SkinPoint> skin_points(const Scene &sc, const Skeleton &sk) {
    std::vector<SkinPoint> out;
    for (size_t n = 0; n < sc.nodes.size(); ++n) {
        const Node &node = sc.nodes[n];
        if (node.mesh < 0 || (size_t)node.mesh >= sc.meshes.size()) continue;
        const bool skinned = node.skin >= 0 && (size_t)node.skin < sc.skins.size();
        if (skinned && !sk.skin_used[(size_t)node.skin]) continue;
        std::vector<M4> joint_m;  // per skin joint: world times inverse bind
        if (skinned) {
            const Skin &skin = sc.skins[(size_t)node.skin];
            for (size_t k = 0; k < skin.joints.size(); ++k)
                joint_m.push_back(k < skin.inverse_bind.size() ? mul(sc.world[(size_t)skin.joints[k]], skin.inverse_bind[k]) : identity4());
        }
        for (const Primitive &p : sc.meshes[(size_t)node.mesh].primitives) {
            if (!p.error.empty() || p.position.size() < 3 * p.count) continue;
            const size_t inf = p.influences;
            for (size_t v = 0; v < p.count; ++v) {
                SkinPoint sp{(int)n, {0, 0, 0}};
                if (!skinned) {
                    const V3 w = point(sc.world[n], &p.position[3 * v]);
                    std::copy(w.begin(), w.end(), sp.pos);
                    out.push_back(sp);
                    continue;
                }
                if (!p.weights_error.empty() || inf == 0 || p.joint.size() < inf * (v + 1) || p.weight.size() < inf * (v + 1)) continue;
                double most = 0, total = 0;
                for (size_t k = 0; k < inf; ++k) {
                    const double w = p.weight[inf * v + k];
                    const uint32_t j = p.joint[inf * v + k];
                    if (!(w > 0) || j >= joint_m.size()) continue;
                    const V3 q = point(joint_m[j], &p.position[3 * v]);
                    for (int c = 0; c < 3; ++c) sp.pos[c] += w * q[c];
                    total += w;
                    if (w > most) most = w, sp.joint = sc.skins[(size_t)node.skin].joints[j];
                }
                if (!(total > 0)) continue;
                for (double &c : sp.pos) c /= total;
                out.push_back(sp);
            }
        }
    }
    return out;
}

// The scene as the joint map sees it: every node, the bones mappable.
std::vector<TreeJoint> scene_tree(const Scene &sc, const Skeleton &sk) {
    const std::vector<char> deform = deforming_nodes(sc);
    std::vector<TreeJoint> tree(sc.nodes.size());
    for (size_t i = 0; i < sc.nodes.size(); ++i) {
        TreeJoint &t = tree[i];
        t.name = sc.nodes[i].name;
        t.parent = sc.nodes[i].parent;
        for (int k = 0; k < 3; ++k) t.pos[k] = sc.world[i].m[k][3];
        t.mappable = sk.bone_of[i] >= 0;
        t.deform = deform[i] != 0;
    }
    return tree;
}

// Bones in an order where every parent comes first, keeping the scene's
// order where it already does (after a limb end was hung under its limb).
void reorder_bones(Skeleton &sk) {
    const size_t n = sk.bone_node.size();
    std::vector<int> order, placed(n, 0);
    std::function<void(int)> place = [&](int b) {
        if (placed[b] == 1) return;
        if (placed[b] == 2) fail("bone " + std::to_string(b) + " hangs under itself");
        placed[b] = 2;
        if (sk.bone_parent[b] >= 0) place(sk.bone_parent[b]);
        placed[b] = 1;
        order.push_back(b);
    };
    for (size_t b = 0; b < n; ++b) place((int)b);
    std::vector<int> new_index(n);
    for (size_t k = 0; k < n; ++k) new_index[order[k]] = (int)k;
    Skeleton out = sk;
    for (size_t k = 0; k < n; ++k) {
        const int b = order[k];
        out.bone_node[k] = sk.bone_node[b];
        out.bone_parent[k] = sk.bone_parent[b] >= 0 ? new_index[sk.bone_parent[b]] : -1;
        out.frame[k] = sk.frame[b];
        out.bind_world[k] = sk.bind_world[b];
        out.has_bind[k] = sk.has_bind[b];
    }
    for (int &b : out.bone_of)
        if (b >= 0) b = new_index[b];
    sk = std::move(out);
}

}  // namespace

void map_joints(const Scene &sc, const std::vector<MapEntry> &map, Skeleton &sk, Result &res) {
    int *joint_node = sk.joint_node;
    const std::vector<TreeJoint> tree = scene_tree(sc, sk);
    BodyMap bm;
    if (sc.humanoid.empty()) {
        // 1. Names and the skeleton's shape.
        bm = map_by_structure(tree, skin_points(sc, sk));
        for (const std::string &w : bm.warnings) warn(res, "joint map: " + w);
    } else {
        // 1. The file's humanoid map.
        bm = BodyMap();
        std::fill(bm.joint, bm.joint + 18, -1);
        for (const HumanBone &h : sc.humanoid)
            for (int j = 0; j < 18; ++j)
                if (h.bone == kVrmBone[j] && h.node >= 0 && (size_t)h.node < sc.nodes.size() && sk.bone_of[h.node] >= 0)
                    bm.joint[j] = h.node, bm.how[j] = "VRM humanoid '" + h.bone + "'";
        const int given_chest = bm.joint[1];
        finish_map(tree, bm, true);
        if (bm.joint[1] != given_chest && bm.joint[1] >= 0)
            bm.how[1] = "VRM humanoid spine: where the arms meet it";
    }
    std::copy(bm.joint, bm.joint + 18, joint_node);
    std::vector<std::string> how(bm.how, bm.how + 18);
    // 2. The map file overrides and completes.
    bool by_file = false;
    for (const MapEntry &e : map) {
        const int j = e.joint, node = e.node;
        by_file = true;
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
    if (by_file) {
        std::copy(joint_node, joint_node + 18, bm.joint);
        finish_map(tree, bm, false);
        // A map file that puts a left joint on the rig's right is refused:
        // each leg would play the other's motion.
        std::vector<int> given;
        for (const MapEntry &e : map) given.push_back(e.joint);
        const std::vector<std::string> swapped = swapped_sides(tree, bm, given);
        if (!swapped.empty()) {
            std::string all;
            for (const std::string &s : swapped) all += (all.empty() ? "" : "; ") + s;
            fail("map file: " + all + "; swap the left and right entries");
        }
    }
    {
        const std::string frozen = frozen_limbs(tree, bm);
        if (!frozen.empty()) fail(frozen);
    }
    // Legs beside floor-level hips hang under the pelvis, their rest unchanged.
    for (int node : bm.carried) {
        const int pelvis = joint_node[0];
        if (pelvis < 0 || sk.bone_of[node] < 0 || sk.bone_of[pelvis] < 0) continue;
        bool under = false;  // the pelvis hanging from it would close a loop
        for (int b = sk.bone_of[pelvis]; b >= 0; b = sk.bone_parent[b]) under |= b == sk.bone_of[node];
        if (under) continue;
        sk.bone_parent[sk.bone_of[node]] = sk.bone_of[pelvis];
        note(res, sc.node_name(node) + " carries a thigh beside the pelvis: it hangs under " + sc.node_name(pelvis) +
                      " in the rig, its rest unchanged");
        reorder_bones(sk);
    }
    for (int j = 0; j < 18; ++j) sk.end_nodes[j] = bm.ends[j];
    sk.chest_point = bm.chest_point;
    // Hands and feet off their limb's chain (IK and control bones under the
    // armature root) hang under the limb's last bone, their rest unchanged.
    for (int j : bm.detached) {
        const int node = joint_node[j], limb = joint_node[j - 1];
        if (node < 0 || limb < 0 || bm.joint[j] != node) continue;
        sk.bone_parent[sk.bone_of[node]] = sk.bone_of[limb];
        note(res, "joint " + std::to_string(j) + ": " + sc.node_name(node) + " is not under " + sc.node_name(limb) +
                      "; it hangs under it in the rig, its rest unchanged");
        reorder_bones(sk);
    }
    for (const auto &h : bm.helpers) {
        const int node = h.first, end = joint_node[h.second];
        if (end < 0 || end != bm.joint[h.second] || sk.bone_of[node] < 0) continue;
        sk.bone_parent[sk.bone_of[node]] = sk.bone_of[end];
        note(res, sc.node_name(node) + ", named as joint " + std::to_string(h.second) + " off its limb, carries vertices: " +
                      "it hangs under " + sc.node_name(end) + " in the rig, its rest unchanged");
        reorder_bones(sk);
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
    int missing_count = 0;
    static const int kRequired[3] = {0, 5, 10};
    for (int i = 0; i < 3; ++i)
        if (joint_node[kRequired[i]] < 0)
            missing += (missing_count++ ? ", " : "") + std::to_string(kRequired[i]) + " (" + zkit::kSourceJointNames[kRequired[i]] + ")";
    if (missing_count) {
        std::copy(joint_node, joint_node + 18, bm.joint);
        fail("source joint" + std::string(missing_count > 1 ? "s " : " ") + missing +
             " matched no node (" + nearest_candidates(tree, bm, kRequired, 3) +
             "); write a --map file. Nodes: " + node_tree(sc, sk));
    }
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
    // A character without limbs (floating hands) still imports; say what it lacks.
    std::string lacks;
    static const int kArmsAndLegs[2][4] = {{3, 4, 8, 9}, {12, 13, 15, 16}};  // upper arms and forearms, thighs and shins
    for (int limb = 0; limb < 2; ++limb) {
        bool any = false;
        for (int j : kArmsAndLegs[limb]) any |= joint_node[j] >= 0;
        if (!any) lacks += std::string(lacks.empty() ? "" : " and ") + (limb == 0 ? "arms" : "legs");
    }
    if (lacks == "arms and legs")
        warn(res, "the character has no arms and legs (no upper arm, forearm, thigh or shin mapped: source joints 3 4 8 9 12 13 15 16 "
                  "drive no bone): only what is mapped moves, the rest hangs from it");
    std::string unmapped;
    for (int j = 0; j < 18; ++j)
        if (joint_node[j] < 0) unmapped += (unmapped.empty() ? "" : " ") + std::to_string(j);
    if (!unmapped.empty()) note(res, "source joints driving no bone: " + unmapped);
}

}  // namespace zimport
