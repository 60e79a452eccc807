// Retargeting, judged from outside: every test character plays every motion
// (Debian's CMU and boxing captures, small captures written here in each
// joint-naming convention, and the models' own clips), and the direction of
// each limb segment of the posed character is held against the motion's own
// forward kinematics after one best-fit rotation for the whole motion
// (retarget_judge.h): 95th percentile at most 10 degrees per segment, no
// mirror image fitting better, the hips turning with the motion. The written
// captures and the humanoid come from retarget_fixtures.h.
//
// The rig side is the library's: each rig blob posed by zrv_pose with every
// judged frame of the motion file, its segment ends the origins of bones
// named by hand per character (the metadata block's names). The motion side
// shares nothing with the importer or `zrv motion`: the captures are read and
// posed by the judge's own BVH reader, the clips replayed by assimp in this
// process with keys interpolated by the judge, and their segment ends are
// named by hand per skeleton. Where a character lacks a bone, its segment is
// defined from what it has (said at its list).
//
// Each motion is converted once through the zrv motion API, without a map
// file unless the conversion fails without one (the table says so); each
// character is imported once with default options. All pass/fail assertions
// are in one loop at the end of the matrix test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sys/wait.h>

#include "file_io.h"
#include "gltf_import.h"
#include "motion_file.h"
#include "motion_import.h"
#include "retarget_fixtures.h"
#include "retarget_judge.h"
#include "rig_view.h"
#include "rig_writer.h"
#include "sample_character.h"
#include "zoravel.h"

namespace {

using namespace fixtures;
using judge::Points;
using judge::Track;

// ------------------------------------------------------------- the rig side

struct RigSide {
    std::vector<uint8_t> blob;
    std::array<bool, judge::kPoints> has{}, tip{};
    std::array<int, judge::kPoints> bone{};
    std::array<V3, judge::kPoints> local{};  // a tip in its bone's frame
};

float f32(const std::vector<uint8_t> &b, size_t at) {
    float v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint32_t u32(const std::vector<uint8_t> &b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
Xf mat34(const float *m) {
    Xf r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) r.m[i][j] = m[4 * i + j];
    return r;
}

// Bones by name (the first of that name: the importer's anchor bones repeat
// their limb's name); a tip from the bind-pose vertices whose largest weight
// is on the bone, brought into its frame by its inverse bind.
std::string rig_side(const std::vector<uint8_t> &blob, const std::vector<std::string> &names,
                     const std::array<std::string, judge::kPoints> &want, RigSide &out) {
    out = RigSide();
    out.blob = blob;
    if (zrv_validate(blob.data(), (uint32_t)blob.size()) != 0) return "the blob does not validate";
    const zview::RigView view = zview::read_rig(blob.data());
    for (int p = 0; p < judge::kPoints; ++p) {
        if (want[(size_t)p].empty()) continue;
        const bool tip = want[(size_t)p].rfind("tip:", 0) == 0;
        const std::string name = tip ? want[(size_t)p].substr(4) : want[(size_t)p];
        const auto it = std::find(names.begin(), names.end(), name);
        if (it == names.end()) return "no bone named '" + name + "'";
        const int b = (int)(it - names.begin());
        out.has[(size_t)p] = true, out.tip[(size_t)p] = tip, out.bone[(size_t)p] = b;
        if (!tip) continue;
        float ib[12];
        for (int k = 0; k < 12; ++k) ib[k] = f32(blob, view.bones_offset + ZRV_BONE_RECORD_SIZE * (size_t)b + zkit::bone::inverse_bind + 4 * k);
        const Xf inv = mat34(ib);
        std::vector<V3> mine;
        for (uint32_t v = 0; v < view.vertex_count; ++v) {
            const size_t at = view.vertices_offset + ZRV_VERTEX_RECORD_SIZE * (size_t)v;
            const uint32_t first = u32(blob, at + zkit::vert::first_weight), count = u32(blob, at + zkit::vert::weight_count);
            int owner = -1;
            float best = 0;
            for (uint32_t k = 0; k < count; ++k) {
                const size_t w = view.weights_offset + ZRV_WEIGHT_RECORD_SIZE * (size_t)(first + k);
                if (f32(blob, w + 4) > best) best = f32(blob, w + 4), owner = (int)u32(blob, w);
            }
            if (owner == b) mine.push_back(judge::apply(inv, V3{f32(blob, at), f32(blob, at + 4), f32(blob, at + 8)}));
        }
        if (!judge::far_end(mine, out.local[(size_t)p])) return "bone '" + name + "' has no vertices for its tip";
    }
    return "";
}

// The rig posed by zrv_pose with the given frames of a motion.
std::string pose_rig(const RigSide &r, const zkit::Motion &m, const std::vector<uint32_t> &frames, Track &out) {
    out = Track();
    out.has = r.has;
    const zview::RigView view = zview::read_rig(r.blob.data());
    std::vector<float> bones(12 * (size_t)view.bone_count);
    for (uint32_t f : frames) {
        const int32_t status = zrv_pose(r.blob.data(), (uint32_t)r.blob.size(), m.frame(f), 0, bones.data(), (uint32_t)bones.size());
        if (status != 0) return "zrv_pose returned " + std::to_string(status) + " on frame " + std::to_string(f);
        Points p{};
        for (int k = 0; k < judge::kPoints; ++k) {
            if (!r.has[(size_t)k]) continue;
            const Xf M = mat34(&bones[12 * (size_t)r.bone[(size_t)k]]);
            p[(size_t)k] = r.tip[(size_t)k] ? judge::apply(M, r.local[(size_t)k]) : judge::origin_of(M);
        }
        out.frames.push_back(p);
    }
    return "";
}

// About 60 frames spread over the motion, the first and last included.
std::vector<uint32_t> sampled(uint32_t n) {
    std::vector<uint32_t> f;
    const uint32_t k = std::min<uint32_t>(n, 60);
    for (uint32_t i = 0; i < k; ++i) f.push_back(k == 1 ? 0 : (uint32_t)((uint64_t)i * (n - 1) / (k - 1)));
    return f;
}

// ------------------------------------------------------------ the motion side

struct MotionCase {
    std::string column;
    bool humanoid = true;      // plays on every humanoid
    std::string owner;         // a clip's own character
    bool capture = false;
    bool used_map = false;     // converted only with a map file
    std::string error;         // why there is no motion
    zkit::Motion motion;
    std::vector<uint32_t> frames;
    Track truth;
};

std::string capture_truth(const std::string &text, const std::array<std::string, judge::kPoints> &want,
                          const std::vector<uint32_t> &frames, Track &out) {
    judge::Capture c;
    std::string error;
    if (!judge::read_capture(text, c, error)) return "judge's reader: " + error;
    std::array<int, judge::kPoints> joint{};
    for (int p = 0; p < judge::kPoints; ++p) {
        if (want[(size_t)p].empty()) continue;
        joint[(size_t)p] = c.find(want[(size_t)p]);
        if (joint[(size_t)p] < 0) return "the capture has no joint '" + want[(size_t)p] + "'";
        out.has[(size_t)p] = true;
    }
    for (uint32_t f : frames) {
        if (f >= c.frames) return "frame " + std::to_string(f) + " is past the capture's " + std::to_string(c.frames);
        const std::vector<Xf> w = judge::capture_pose(c, f);
        Points p{};
        for (int k = 0; k < judge::kPoints; ++k)
            if (out.has[(size_t)k]) p[(size_t)k] = judge::origin_of(w[(size_t)joint[(size_t)k]]);
        out.frames.push_back(p);
    }
    return "";
}

// A conversion without a map, else (only if that fails) with `fallback`;
// notes in `m` whether the map was needed, and both errors in `error`.
template <class Convert>
bool convert_with_fallback(const std::string &fallback, MotionCase &m, std::string &error, Convert convert) {
    zimport::MotionOptions o;
    if (convert(o, error)) return true;
    if (fallback.empty()) return false;
    o.map_json = fallback;
    std::string with_map;
    m.used_map = convert(o, with_map);
    if (!m.used_map) error += "; with a map: " + with_map;
    return m.used_map;
}

// zrv motion's road for a capture: without a map, else (only if that fails)
// with `fallback`.
MotionCase capture_case(const std::string &column, const std::string &text, const std::array<std::string, judge::kPoints> &want,
                        const std::string &fallback) {
    MotionCase m;
    m.column = column;
    m.capture = true;
    zimport::Bvh bvh;
    zimport::MotionResult r;
    std::string error;
    if (!zimport::parse_bvh(text, column + ".bvh", bvh, error)) {
        m.error = error;
        return m;
    }
    const bool ok = convert_with_fallback(fallback, m, error, [&](const zimport::MotionOptions &o, std::string &e) {
        return zimport::bvh_motion(bvh, o, r, e);
    });
    if (!ok) {
        m.error = error;
        return m;
    }
    m.motion = r.motion;
    if (m.motion.frame_count() != bvh.frames) {
        m.error = "the motion has " + std::to_string(m.motion.frame_count()) + " frames, the capture " + std::to_string(bvh.frames);
        return m;
    }
    m.frames = sampled(m.motion.frame_count());
    m.error = capture_truth(text, want, m.frames, m.truth);
    return m;
}

// zrv motion's road for a model's first clip (a map only if it fails
// without); the truth from the same file replayed here, at the times of the
// motion's frames (the clip's first key plus frame / fps).
MotionCase clip_case(const std::string &column, const std::string &path, const std::array<std::string, judge::kPoints> &want,
                     const std::string &fallback, bool humanoid, const std::string &owner) {
    MotionCase m;
    m.column = column;
    m.humanoid = humanoid;
    m.owner = owner;
    zimport::Scene scene;
    zimport::MotionResult r;
    std::string error;
    if (!zimport::read_model_scene(path, scene, error)) {
        m.error = error;
        return m;
    }
    const bool ok = convert_with_fallback(fallback, m, error, [&](const zimport::MotionOptions &o, std::string &e) {
        return zimport::model_motion(scene, "", o, r, e);
    });
    if (!ok) {
        m.error = error;
        return m;
    }
    m.motion = r.motion;
    judge::ClipReplay clip;
    if (!clip.load(path, error)) {
        m.error = "judge's replay: " + error;
        return m;
    }
    const double fps = m.motion.fps;
    const uint32_t expect = (uint32_t)std::floor((clip.end - clip.start) * fps + 1e-6) + 1;
    if (m.motion.frame_count() != expect) {
        m.error = "the motion has " + std::to_string(m.motion.frame_count()) + " frames; the clip's " +
                  std::to_string(clip.end - clip.start) + " s at " + std::to_string(fps) + " give " + std::to_string(expect);
        return m;
    }
    std::array<int, judge::kPoints> node{};
    std::array<V3, judge::kPoints> local{};
    std::array<bool, judge::kPoints> tip{};
    for (int p = 0; p < judge::kPoints; ++p) {
        if (want[(size_t)p].empty()) continue;
        tip[(size_t)p] = want[(size_t)p].rfind("tip:", 0) == 0;
        const std::string name = tip[(size_t)p] ? want[(size_t)p].substr(4) : want[(size_t)p];
        const auto it = clip.index.find(name);
        if (it == clip.index.end()) {
            m.error = "the model has no node '" + name + "'";
            return m;
        }
        node[(size_t)p] = it->second;
        if (tip[(size_t)p] && !judge::far_end(clip.bone_vertices(name), local[(size_t)p])) {
            m.error = "node '" + name + "' has no vertices for its tip";
            return m;
        }
        m.truth.has[(size_t)p] = true;
    }
    m.frames = sampled(m.motion.frame_count());
    for (uint32_t f : m.frames) {
        const std::vector<Xf> w = clip.world(clip.start + f / fps);
        Points p{};
        for (int k = 0; k < judge::kPoints; ++k) {
            if (!m.truth.has[(size_t)k]) continue;
            const Xf &M = w[(size_t)node[(size_t)k]];
            p[(size_t)k] = tip[(size_t)k] ? judge::apply(M, local[(size_t)k]) : judge::origin_of(M);
        }
        m.truth.frames.push_back(p);
    }
    return m;
}

// ------------------------------------------------------------- the characters

struct CharacterCase {
    std::string row;
    bool humanoid = true;
    bool used_map = false;
    std::string error;  // why there is no rig
    RigSide rig;
};

std::vector<std::string> bone_names(const std::vector<uint8_t> &blob) {
    return zview::read_rig(blob.data()).bone_names;
}

// Names for a rig whose joints have none: each bone is the written
// skeleton's joint that stands where the bone's bind pose puts it (both
// taken from the first joint, the hips: the import lifts the rig onto the
// floor). Bones that stand on no joint stay unnamed.
std::vector<std::string> names_by_place(const std::vector<uint8_t> &blob, const std::vector<Joint> &joints) {
    const zview::RigView view = zview::read_rig(blob.data());
    std::vector<V3> at(view.bone_count);
    for (uint32_t b = 0; b < view.bone_count; ++b) {
        float ib[12];
        for (int k = 0; k < 12; ++k) ib[k] = f32(blob, view.bones_offset + ZRV_BONE_RECORD_SIZE * (size_t)b + zkit::bone::inverse_bind + 4 * k);
        const Xf inv = mat34(ib);
        at[b] = judge::turn(transposed(inv), V3{-inv.m[0][3], -inv.m[1][3], -inv.m[2][3]});
    }
    std::vector<std::string> names(view.bone_count);
    if (at.empty()) return names;
    const V3 shift = at[0] - joints[0].at;
    for (uint32_t b = 0; b < view.bone_count; ++b)
        for (const Joint &j : joints)
            if (judge::length(at[b] - shift - j.at) < 1e-3) names[b] = j.name;
    return names;
}

CharacterCase character_case(const std::string &row, const std::string &path, const std::array<std::string, judge::kPoints> &want,
                             const std::string &fallback, bool humanoid, const std::vector<Joint> *unnamed = nullptr) {
    CharacterCase c;
    c.row = row;
    c.humanoid = humanoid;
    zimport::Options o;
    zimport::Result r;
    bool ok = zimport::import_file(path, o, r, c.error);
    if (!ok && !fallback.empty()) {
        o.map_json = fallback;
        std::string with_map;
        ok = zimport::import_file(path, o, r, with_map);
        c.used_map = ok;
        if (!ok) c.error += "; with a map: " + with_map;
    }
    if (ok) c.error = rig_side(r.blob, unnamed ? names_by_place(r.blob, *unnamed) : bone_names(r.blob), want, c.rig);
    return c;
}

std::string read_text(const std::string &path) {
    std::vector<unsigned char> bytes;
    std::string error;
    EXPECT_TRUE(zkit::read_file(path, 1 << 26, bytes, error)) << error;
    return std::string(bytes.begin(), bytes.end());
}

// The procedural sample's bones carry no names: these follow its build order
// (kit/sample_character.cpp), right side first.
std::vector<std::string> sample_bone_names() {
    std::vector<std::string> n = {"root", "pelvis", "abdomen", "chest", "neck", "head", "jaw", "hair1", "hair2", "hair3"};
    for (const char *side : {".R", ".L"})
        for (const char *b : {"clavicle", "upper_arm", "upper_twist", "forearm", "forearm_twist", "hand", "fingers", "fingertips",
                              "thumb", "thigh", "thigh_twist", "shin", "foot", "toes"})
            n.push_back(std::string(b) + side);
    return n;
}

// ------------------------------------------------------------------ the table

struct Cell {
    bool applies = false;
    bool needs_map = false;  // a capture that converted only with a map file
    bool limited = false;    // held to a known limit
    std::string error;       // no motion, no rig, or no pose
    judge::Verdict v;
    bool pass() const { return applies && error.empty() && v.pass && !needs_map; }
    std::string why() const {
        if (!error.empty()) return error;
        return v.why + (needs_map ? (v.why.empty() ? "" : "; ") + std::string("the capture converted only with a map file") : "");
    }
};

std::string cell_text(const Cell &c) {
    if (!c.applies) return "-";
    if (!c.error.empty()) return "* none";
    char b[64];
    std::snprintf(b, sizeof b, "%s%s%.1f/%.1f %s%s%s", c.pass() ? "" : "*", c.limited ? "+" : "", c.v.p95[c.v.worst], c.v.median[c.v.worst],
                  judge::kSegment[c.v.worst].name, c.v.sided && !(c.v.mirror_fit < c.v.fit) ? " M" : "",
                  c.v.hips && !(c.v.hip_turn <= judge::kMaxHipTurn) ? " H" : "");
    return b;
}

void print_table(const char *title, const std::vector<CharacterCase> &rows, const std::vector<MotionCase> &cols,
                 const std::vector<std::vector<Cell>> &cells) {
    std::printf("\n%s\n(cell: the worst segment's p95 / median in degrees, and which; * fails, M the mirror image fits better, "
                "H hips turned against the limbs, + held to a known limit (listed below), - not played; a capture marked "
                "(map) converted only with a map file, which fails its pairs)\n", title);
    int passed = 0, played = 0;
    for (size_t from = 0; from < cols.size(); from += 6) {
        const size_t to = std::min(cols.size(), from + 6);
        std::printf("%-14s", "");
        for (size_t m = from; m < to; ++m) std::printf(" %-20s", (cols[m].column + (cols[m].used_map ? " (map)" : "")).c_str());
        std::printf("\n");
        for (size_t r = 0; r < rows.size(); ++r) {
            std::printf("%-14s", rows[r].row.c_str());
            for (size_t m = from; m < to; ++m) std::printf(" %-20s", cell_text(cells[r][m]).c_str());
            std::printf("\n");
        }
    }
    for (const auto &row : cells)
        for (const Cell &c : row) played += c.applies, passed += c.pass();
    std::printf("%d of %d pairs pass\n", passed, played);
}

// Pairs that cannot meet the limits, each with the reason and the bound it
// is held to instead (the measured value, rounded up: a change for the worse
// still fails).
//  - The dancer's clip bends its spine by up to 40 degrees above hips that
//    never turn. The source skeleton turns the hips with the pelvis, and the
//    pelvis follows the spine's chord up to the chest (else the whole torso
//    would miss the bend), so every character's hips turn with the dance's
//    lower spine.
//  - "neck" (chest point -> head) spans two source segments, chest -> neck
//    and neck -> head, which each follow the motion; where the two skeletons
//    split it in other proportions the sum turns otherwise when the neck
//    bends against the chest. The biped's clavicles hang from its neck (its
//    chest point is its neck), the sample's from the source's chest joint
//    half-way up its torso, and the dancer carries its head on its neck bone
//    (its head point is the top of its head).
struct KnownLimit {
    const char *row, *column;  // "" matches every row
    const char *what;          // a segment's name, or "hips"
    double bound;
};
const KnownLimit kKnownLimits[] = {
    {"", "clip:dancer", "hips", 42},
    {"humanoid-T", "clip:dancer", "neck", 12}, {"humanoid-A", "clip:dancer", "neck", 12},
    {"humanoid-down", "clip:dancer", "neck", 12}, {"sample", "clip:dancer", "neck", 19},
    {"humanoid-T", "biped", "neck", 11}, {"humanoid-A", "biped", "neck", 11}, {"humanoid-down", "biped", "neck", 11},
    {"dancer", "biped", "neck", 15}, {"sample", "biped", "neck", 15},
    {"dancer", "cmu", "neck", 11}, {"sample", "cmu-01_01", "neck", 14},
    // The new users' rigs wear the humanoid's body: its bounds.
    {"twist-split", "clip:dancer", "neck", 12}, {"body-hips", "clip:dancer", "neck", 12}, {"unnamed", "clip:dancer", "neck", 12},
    {"twist-split", "biped", "neck", 11}, {"body-hips", "biped", "neck", 11}, {"unnamed", "biped", "neck", 11},
};

judge::Limits limits_of(const std::string &row, const std::string &column) {
    judge::Limits l;
    for (const KnownLimit &k : kKnownLimits) {
        if ((*k.row && row != k.row) || column != k.column) continue;
        if (std::string(k.what) == "hips") l.hips = k.bound;
        for (int s = 0; s < judge::kSegments; ++s)
            if (std::string(k.what) == judge::kSegment[s].name) l.p95[s] = k.bound;
    }
    return l;
}

TEST(Retarget, EveryCharacterMovesLikeEveryMotion) {
    const auto started = std::chrono::steady_clock::now();
    const std::string dir = ::testing::TempDir();
    const std::string bvh_dir = "/usr/share/assimp/models/BVH/", dancer = "/usr/share/assimp/models/X/BCN_Epileptic.X",
                      huesitos = "/usr/share/assimp/models/FBX/huesitos.fbx";
    const std::string minetest = ZRV_TEST_DATA "/minetest/character.glb";
    const std::string minetest_map = read_text(ZRV_TEST_DATA "/minetest/character_map.json");
    // The FBX chain is no humanoid: its map (the animation test's) names a
    // chest and two arms on its forked chain, and it plays only its own clip.
    const std::string huesitos_map = R"({"joints":{"0":"Bone","1":"Bone.001","2":"Bone.002","3":"Bone.004","4":"Bone.005",
        "5":"Bone.006","7":"Bone.003","8":"Bone.007","10":"Bone.008"}})";

    // Segment ends per character, by its bones' names.
    // The minetest player has one bone per limb and none for the chest or
    // the neck: its arms, legs and head hang from the body bone, whose origin
    // is the pelvis. Its chest point is the head bone's origin (the top of
    // the body, carried by the body bone); it has no chest -> head segment
    // (the head turns on the body's top, where a neck would start); each
    // limb is judged as its upper segment, from the bone's origin to the far
    // end of its own vertices (where the importer puts the hand's anchor).
    const Ends kMinetest = {"Body", "Head", "", "Arm_Left|Arm_Right", "tip:Arm_Left|tip:Arm_Right", "",
                            "Leg_Left|Leg_Right", "tip:Leg_Left|tip:Leg_Right", ""};
    // The dancer has no head bone: its neck bone carries the whole head, so
    // the head point is the far end of that bone's vertices (the top of the
    // head: a point the head's turn carries, as a head bone's origin is the
    // neck's). The thighs are named Hip.
    const Ends kDancer = {"B_Root_Pelvis_L", "B_Spine4", "tip:B_Neck", "B_UpperArm_Left|B_UpperArm_Right",
                          "B_ForeArm_Left|B_ForeArm_Right", "B_Hand_Left|B_Hand_Right", "B_Hip_Left|B_Hip_Right",
                          "B_Knee_Left|B_Knee_Right", "B_Ankle_Left|B_Ankle_Right"};
    // The FBX chain, as its map reads it: a trunk, a right arm of three bones
    // and a left arm of two.
    const Ends kHuesitos = {"Bone", "Bone.001", "", "Bone.007|Bone.004", "Bone.008|Bone.005", "|Bone.006", "", "", ""};
    const Ends kSample = {"pelvis", "chest", "head", "upper_arm.L|upper_arm.R", "forearm.L|forearm.R", "hand.L|hand.R",
                          "thigh.L|thigh.R", "shin.L|shin.R", "foot.L|foot.R"};

    // The humanoid written here, in three rests.
    struct Humanoid {
        const char *row;
        Arms arms;
        std::string path;
    };
    std::vector<Humanoid> humanoids = {{"humanoid-T", kTPose, ""}, {"humanoid-A", kAPose, ""}, {"humanoid-down", kArmsDown, ""}};
    for (Humanoid &h : humanoids) {
        h.path = dir + "zoravel_retarget_" + h.row + ".gltf";
        const std::string text = humanoid_gltf(h.arms);
        std::string error;
        ASSERT_TRUE(zkit::write_file(h.path, text.data(), text.size(), error)) << error;
    }
    // The rigs new users met (retarget_fixtures.h): rows only.
    struct NewRig {
        const char *row;
        Arms arms;
        std::vector<Row> rows;
        Ends ends;
        bool named;
        std::string path;
    };
    std::vector<NewRig> new_rigs = {{"twist-split", kAPose, kTwistRows, kTwistEnds, true, ""},
                                    {"body-hips", kTPose, body_hips_rows(), kHumanoidEnds, true, ""},
                                    {"unnamed", kArmsDown, kHumanoidRows, kHumanoidEnds, false, ""}};
    for (NewRig &n : new_rigs) {
        n.path = dir + "zoravel_retarget_" + n.row + ".gltf";
        const std::string text = humanoid_gltf(n.arms, n.rows, "", n.named);
        std::string error;
        ASSERT_TRUE(zkit::write_file(n.path, text.data(), text.size(), error)) << error;
    }

    // Motions: the two Debian captures, the captures written here, the clips.
    std::vector<MotionCase> motions;
    const Ends kBoxing = {"Hips", "Chest", "Head", "LeftShoulder|RightShoulder", "LeftElbow|RightElbow", "LeftWrist|RightWrist",
                          "LeftHip|RightHip", "LeftKnee|RightKnee", "LeftAnkle|RightAnkle"};
    motions.push_back(capture_case("cmu-01_01", read_text(bvh_dir + "01_01.bvh"), point_names(kCmuEnds), ""));
    motions.push_back(capture_case("boxing", read_text(bvh_dir + "Boxing_Toes.bvh"), point_names(kBoxing),
                                   ""));
    for (const CaptureCase &c : written_captures()) {
        const std::vector<Joint> sk = expand(c.rows, c.arms, c.prefix);
        const std::string text = write_bvh(sk, c.style, c.arms);
        motions.push_back(capture_case(c.column, text, point_names(c.ends, c.prefix), map_of(sk)));
    }
    motions.push_back(clip_case("clip:minetest", minetest, point_names(kMinetest), minetest_map, true, "minetest"));
    motions.push_back(clip_case("clip:dancer", dancer, point_names(kDancer), "", true, "dancer"));
    for (const Humanoid &h : humanoids)
        motions.push_back(clip_case(std::string("clip:") + h.row, h.path, point_names(kHumanoidEnds, "mixamorig:"), "", true, h.row));
    motions.push_back(clip_case("clip:huesitos", huesitos, point_names(kHuesitos), huesitos_map, false, "huesitos"));

    // Characters: imported once each; the sample posed as it is.
    std::vector<CharacterCase> characters;
    characters.push_back(character_case("minetest", minetest, point_names(kMinetest), minetest_map, true));
    characters.push_back(character_case("dancer", dancer, point_names(kDancer), "", true));
    characters.push_back(character_case("huesitos", huesitos, point_names(kHuesitos), huesitos_map, false));
    for (const Humanoid &h : humanoids)
        characters.push_back(character_case(h.row, h.path, point_names(kHumanoidEnds, "mixamorig:"), "", true));
    for (const NewRig &n : new_rigs) {
        const std::vector<Joint> joints = expand(n.rows, n.arms, "");
        characters.push_back(character_case(n.row, n.path, point_names(n.ends), "", true, n.named ? nullptr : &joints));
    }
    {
        CharacterCase s;
        s.row = "sample";
        const zkit::Blob b = zkit::write(zkit::sample_character());
        s.error = rig_side(b.bytes, sample_bone_names(), point_names(kSample), s.rig);
        characters.push_back(s);
    }

    // Every pair.
    std::vector<std::vector<Cell>> cells(characters.size(), std::vector<Cell>(motions.size()));
    for (size_t r = 0; r < characters.size(); ++r)
        for (size_t m = 0; m < motions.size(); ++m) {
            const CharacterCase &c = characters[r];
            const MotionCase &mo = motions[m];
            Cell &cell = cells[r][m];
            cell.applies = (c.humanoid && mo.humanoid) || mo.owner == c.row;
            if (!cell.applies) continue;
            cell.needs_map = mo.capture && mo.used_map;
            if (!mo.error.empty()) {
                cell.error = "no motion: " + mo.error;
                continue;
            }
            if (!c.error.empty()) {
                cell.error = "no rig: " + c.error;
                continue;
            }
            Track posed;
            cell.error = pose_rig(c.rig, mo.motion, mo.frames, posed);
            for (const KnownLimit &k : kKnownLimits) cell.limited |= (!*k.row || c.row == k.row) && mo.column == k.column;
            if (cell.error.empty()) cell.v = judge::judge_motion(mo.truth, posed, limits_of(c.row, mo.column));
        }
    print_table("Retargeting, default import: rows characters, columns motions", characters, motions, cells);
    std::printf("+ held to a known limit instead:");
    for (const KnownLimit &k : kKnownLimits) std::printf(" %s/%s %s %g;", *k.row ? k.row : "every", k.column, k.what, k.bound);
    std::printf("\n");
    for (const MotionCase &m : motions) {
        if (m.used_map) std::printf("%s: converted only with a map file\n", m.column.c_str());
        if (!m.error.empty()) std::printf("%s: no motion: %s\n", m.column.c_str(), m.error.c_str());
    }
    for (const CharacterCase &c : characters)
        if (c.used_map) std::printf("%s: imported with its map file\n", c.row.c_str());
    std::printf("matrix judged in %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

    // Every assertion of the matrix, one per failing pair. A capture must
    // convert without a map file; a character's own map (the minetest player,
    // the FBX chain) is part of the character.
    for (size_t r = 0; r < characters.size(); ++r)
        for (size_t m = 0; m < motions.size(); ++m) {
            const Cell &c = cells[r][m];
            if (!c.applies) continue;
            EXPECT_TRUE(c.pass()) << characters[r].row << " playing " << motions[m].column << ": " << c.why();
        }
}

// ---------------------------------------------- which bone each joint drives

// The new users' rigs, imported by default: each source joint on the bone
// named for it (a split segment's first bone; the other bones of the segment
// drive nothing), exactly one bone for joints 5, 6, 10 and 11, and the thighs
// of the rig with a floor-level Body hanging under the pelvis.
TEST(Retarget, NewUsersRigsDriveTheBonesNamedForEachJoint) {
    const std::map<std::string, int> humanoid = {{"Hips", 0},        {"Spine2", 1},     {"Neck", 6},        {"Head", 11},
                                                 {"LeftShoulder", 7}, {"LeftArm", 8},    {"LeftForeArm", 9}, {"LeftHand", 10},
                                                 {"LeftUpLeg", 15},   {"LeftLeg", 16},   {"LeftFoot", 17}};
    // The twist rig with every side letter swapped: its ".R" bones stand on
    // its left. The names give way to the front its toes show, with a warning
    // per limb pair; each joint still lands on the bone at its place.
    std::vector<std::string> swapped_names;
    for (const Row &r : kTwistRows)
        for (const char *s : {r.name, r.parent}) {
            std::string n = s ? s : "";
            for (char &c : n) c = c == 'L' ? 'R' : c == 'R' ? 'L' : c;
            swapped_names.push_back(n);
        }
    std::vector<Row> swapped = kTwistRows;
    for (size_t k = 0; k < swapped.size(); ++k) {
        swapped[k].name = swapped_names[2 * k].c_str();
        swapped[k].parent = kTwistRows[k].parent ? swapped_names[2 * k + 1].c_str() : nullptr;
    }
    const struct {
        const char *row;
        std::vector<Row> rows;
        bool named;
        size_t warnings;
    } rigs[] = {{"twist-split", kTwistRows, true, 0}, {"body-hips", body_hips_rows(), true, 0}, {"unnamed", kHumanoidRows, false, 0},
                {"names-swapped", swapped, true, 2}};
    for (const auto &rig : rigs) {
        const std::vector<Joint> joints = expand(rig.rows, kTPose, "");
        const std::string path = ::testing::TempDir() + "zoravel_bones_" + rig.row + ".gltf", text = humanoid_gltf(kTPose, rig.rows, "", rig.named);
        std::string error;
        ASSERT_TRUE(zkit::write_file(path, text.data(), text.size(), error)) << error;
        zimport::Result r;
        ASSERT_TRUE(zimport::import_file(path, {}, r, error)) << rig.row << ": " << error;
        ASSERT_EQ(r.warnings.size(), rig.warnings) << rig.row << ": " << (r.warnings.empty() ? "" : r.warnings.front());
        for (const std::string &w : r.warnings)
            EXPECT_NE(w.find("on the rig's right"), std::string::npos) << rig.row << ": " << w;
        const zview::RigView view = zview::read_rig(r.blob.data());
        const std::vector<std::string> names = rig.named ? view.bone_names : names_by_place(r.blob, joints);
        auto bone = [&](const std::string &name) { return (int)(std::find(names.begin(), names.end(), name) - names.begin()); };
        int drives[18] = {};
        for (int32_t j : view.source_joint)
            if (j >= 0) ++drives[j];
        for (int j : {5, 6, 10, 11}) EXPECT_EQ(drives[j], 1) << rig.row << ": joint " << j;
        for (const Joint &j : joints) {
            if (j.name.empty() || (size_t)bone(j.name) >= names.size()) continue;
            int want = j.joint;  // the row's own column (the twist rig), else the humanoid's by name
            if (rig.rows[0].name != std::string("spine")) {
                std::string as_left = j.name;
                if (as_left.rfind("Right", 0) == 0) as_left = "Left" + as_left.substr(5);
                const auto it = humanoid.find(as_left);
                want = it == humanoid.end() ? -1 : j.side < 0 ? right_joint(it->second) : it->second;
            }
            EXPECT_EQ(view.source_joint[(size_t)bone(j.name)], want) << rig.row << ": bone " << j.name;
        }
        if (std::string(rig.row) == "body-hips")
            for (const char *thigh : {"LeftUpLeg", "RightUpLeg"}) EXPECT_EQ(view.parent[(size_t)bone(thigh)], bone("Hips")) << thigh;
        if (std::string(rig.row) == "twist-split")
            for (const char *second : {"upper_arm.L.02", "forearm.R.02", "thigh.L.02", "shin.R.02"}) {
                const std::string first = std::string(second).replace(std::string(second).find(".02"), 3, ".01");
                EXPECT_EQ(view.parent[(size_t)bone(second)], bone(first)) << second;
            }
    }
}

// ------------------------------------------------ refusals on the command line

#ifdef ZRV_BIN
// zrv run with `args`: its exit code and its standard error.
int run_zrv(const std::string &args, std::string &err) {
    const std::string err_path = ::testing::TempDir() + "zoravel_refusal.err";
    const int status = std::system((std::string(ZRV_BIN) + " " + args + " >/dev/null 2>" + err_path).c_str());
    err = read_text(err_path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A limb that would hang frozen from the body, or a map file that puts a
// left joint on the right, stops zrv import and zrv motion with exit 2 and
// one line naming the joints, the bones that could play them (joints of the
// armature: never the mesh node "Body") and the --map entries that fix it.
TEST(Retarget, LimbsThatCannotMoveOrSwapSidesStopWithTheFix) {
    const std::string dir = ::testing::TempDir();
    const std::string rig = dir + "zoravel_refusal_twist.gltf", capture = dir + "zoravel_refusal_blender.bvh";
    std::string error;
    const std::string gltf = humanoid_gltf(kAPose, kTwistRows, "");
    ASSERT_TRUE(zkit::write_file(rig, gltf.data(), gltf.size(), error)) << error;
    const std::vector<Joint> blender = expand(kBlenderRows, kAPose, "");
    const std::string bvh = write_bvh(blender, {false, 1, "XYZ"}, kAPose);
    ASSERT_TRUE(zkit::write_file(capture, bvh.data(), bvh.size(), error)) << error;
    const struct {
        const char *what, *command, *map;
        std::vector<std::string> said, unsaid;
    } cases[] = {
        {"import: the right arm's clavicle, upper arm and forearm unmapped", "import", R"({"joints": {"2": null, "3": null, "4": null}})",
         {"the right arm ('shoulder.R', 'upper_arm.R.01', 'upper_arm.R.02', 'forearm.R.01', 'forearm.R.02', 'hand.R') would not move",
          "would not move: nothing at or above 'shoulder.R', 'upper_arm.R.01', 'upper_arm.R.02', 'forearm.R.01', 'forearm.R.02' on the "
          "limb is driven; open: joint 2 (right clavicle), joint 3 (right upper arm), joint 4 (right forearm)",
          R"(a --map file with {"joints": {"2": "shoulder.R", "3": "upper_arm.R.01", "4": "forearm.R.01"}} would drive them)"},
         {"'Body'"}},
        {"import: the thighs swapped", "import", R"({"joints": {"12": "thigh.L.01", "15": "thigh.R.01"}})",
         {"joint 15 (left thigh) 'thigh.R.01' at (-0.09, 0.9, 0) stands on the right of joint 12 (right thigh) "
          "'thigh.L.01' at (0.09, 0.9, 0)",
          "swap the left and right entries"},
         {}},
        {"motion: the left arm unmapped", "motion", R"({"joints": {"7": null, "8": null, "9": null}})",
         {"the left arm ('shoulder.L', 'upper_arm.L', 'forearm.L', 'hand.L') would not move",
          R"({"joints": {"7": "shoulder.L", "8": "upper_arm.L", "9": "forearm.L"}})"},
         {}},
        {"motion: the feet swapped", "motion", R"({"joints": {"14": "foot.L", "17": "foot.R"}})",
         {"joint 17 (left foot) 'foot.R' at (", "stands on the right of joint 14 (right foot) 'foot.L' at ("}, {}},
    };
    for (const auto &c : cases) {
        const std::string map = dir + "zoravel_refusal_map.json";
        ASSERT_TRUE(zkit::write_file(map, c.map, std::strlen(c.map), error)) << error;
        const bool import = std::string(c.command) == "import";
        const std::string out = dir + (import ? "zoravel_refusal.zrv" : "zoravel_refusal.zrvm");
        std::remove(out.c_str());
        std::string err;
        EXPECT_EQ(run_zrv(std::string(c.command) + " " + (import ? rig : capture) + " -o " + out + " --map " + map, err), 2) << c.what << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
        for (const std::string &s : c.said) EXPECT_NE(err.find(s), std::string::npos) << c.what << ": no \"" << s << "\" in " << err;
        for (const std::string &s : c.unsaid) EXPECT_EQ(err.find(s), std::string::npos) << c.what << ": " << s << " in " << err;
        EXPECT_FALSE(std::ifstream(out).good()) << c.what << ": wrote " << out;
    }
}
#endif

// ------------------------------------------------------- the judge, by hand

// A skeleton standing with the right forearm forward, in points.
Points standing() {
    Points p{};
    p[judge::kPelvis] = {0, 1, 0}, p[judge::kChest] = {0, 1.4, 0}, p[judge::kHead] = {0, 1.6, 0.02};
    p[judge::kShoulderL] = {0.2, 1.45, 0}, p[judge::kElbowL] = {0.5, 1.45, 0}, p[judge::kWristL] = {0.75, 1.45, 0};
    p[judge::kShoulderR] = {-0.2, 1.45, 0}, p[judge::kElbowR] = {-0.5, 1.45, 0}, p[judge::kWristR] = {-0.5, 1.45, 0.25};
    p[judge::kHipL] = {0.1, 0.95, 0}, p[judge::kKneeL] = {0.1, 0.5, 0.05}, p[judge::kAnkleL] = {0.1, 0.1, 0};
    p[judge::kHipR] = {-0.1, 0.95, 0}, p[judge::kKneeR] = {-0.1, 0.5, 0}, p[judge::kAnkleR] = {-0.1, 0.1, -0.05};
    return p;
}
Track track_of(std::vector<Points> frames) {
    Track t;
    t.has.fill(true);
    t.frames = std::move(frames);
    return t;
}
Points moved(const Points &p, const Xf &m) {
    Points o;
    for (int k = 0; k < judge::kPoints; ++k) o[(size_t)k] = judge::apply(m, p[(size_t)k]);
    return o;
}

TEST(Retarget, TheJudgeByHand) {
    // The same poses turned 90 degrees about y, twice the size, elsewhere:
    // nothing is off, and the fit finds the quarter turn.
    std::vector<Points> frames = {standing()};
    Points raised = standing();
    raised[judge::kElbowL] = {0.2, 1.75, 0}, raised[judge::kWristL] = {0.2, 2.0, 0};  // left arm straight up
    frames.push_back(raised);
    {
        Xf m = judge::axis_turn({0, 1, 0}, 90);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) m.m[i][j] *= 2;
        m.m[0][3] = 5, m.m[2][3] = -3;
        std::vector<Points> rig;
        for (const Points &p : frames) rig.push_back(moved(p, m));
        const judge::Verdict v = judge::judge_motion(track_of(frames), track_of(rig));
        EXPECT_TRUE(v.pass) << v.why;
        EXPECT_NEAR(v.turn, 90, 1e-6);
        for (int s = 0; s < judge::kSegments; ++s) {
            EXPECT_TRUE(v.judged[s]);
            EXPECT_LT(v.p95[s], 1e-6) << judge::kSegment[s].name;
        }
        EXPECT_NEAR(v.fit, 1, 1e-12);
        EXPECT_LT(v.mirror_fit, v.fit);
        EXPECT_LT(v.hip_turn, 1e-6);
    }
    // The left forearm 90 degrees off, up on one frame and down on the other
    // (same pose otherwise): the two cancel in the fit, which stays the
    // identity, so that segment reads exactly 90 and nothing else moves.
    {
        const std::vector<Points> still = {standing(), standing()};
        std::vector<Points> rig = still;
        rig[0][judge::kWristL] = {0.5, 1.70, 0};
        rig[1][judge::kWristL] = {0.5, 1.20, 0};
        const judge::Verdict v = judge::judge_motion(track_of(still), track_of(rig));
        EXPECT_FALSE(v.pass);
        EXPECT_EQ(std::string(judge::kSegment[v.worst].name), "farm.L");
        EXPECT_NEAR(v.p95[v.worst], 90, 1e-9);
        EXPECT_NEAR(v.median[v.worst], 90, 1e-9);
        EXPECT_NEAR(v.turn, 0, 1e-6);
        for (int s = 0; s < judge::kSegments; ++s) {
            if (s != v.worst) EXPECT_LT(v.p95[s], 1e-6) << judge::kSegment[s].name;
        }
        EXPECT_NE(v.why.find("farm.L p95 90.0"), std::string::npos) << v.why;
    }
    // Sides swapped: each limb of the rig does what the other side's limb of
    // the motion does (left arm forward and left knee up in the motion, the
    // rig's right ones). Pairing left with right fits exactly; as they are, not.
    {
        Points a = standing(), b = standing();
        a[judge::kElbowL] = {0.2, 1.45, 0.3}, a[judge::kWristL] = {0.2, 1.45, 0.55};
        a[judge::kKneeL] = {0.1, 0.95, 0.45}, a[judge::kAnkleL] = {0.1, 0.55, 0.45};
        b[judge::kElbowR] = {-0.2, 1.15, 0.2}, b[judge::kWristR] = {-0.2, 1.45, 0.3};
        auto swap_sides = [](Points p) {
            for (int k = judge::kShoulderL; k < judge::kPoints; k += 2) std::swap(p[(size_t)k], p[(size_t)k + 1]);
            return p;
        };
        const std::vector<Points> motion = {standing(), a, b};
        std::vector<Points> rig;
        for (const Points &p : motion) rig.push_back(swap_sides(p));
        const judge::Verdict v = judge::judge_motion(track_of(motion), track_of(rig));
        EXPECT_FALSE(v.pass);
        EXPECT_NEAR(v.mirror_fit, 1, 1e-12);
        EXPECT_LT(v.fit, v.mirror_fit - 0.1);
        EXPECT_NE(v.why.find("mirror image"), std::string::npos) << v.why;
        EXPECT_NEAR(v.hip_turn, 180, 1e-6);  // the hips' line swapped with them
    }
    // The hips turned against the limbs: the line from the right hip to the
    // left one reversed, every segment kept: only that check fails, at 180.
    {
        Points p = standing();
        const V3 l = p[judge::kHipL], r = p[judge::kHipR];
        p[judge::kHipL] = r, p[judge::kHipR] = l;
        for (int k : {judge::kKneeL, judge::kAnkleL}) p[(size_t)k] = p[(size_t)k] + (r - l);
        for (int k : {judge::kKneeR, judge::kAnkleR}) p[(size_t)k] = p[(size_t)k] + (l - r);
        const judge::Verdict v = judge::judge_motion(track_of({standing()}), track_of({p}));
        EXPECT_FALSE(v.pass);
        EXPECT_NEAR(v.hip_turn, 180, 1e-9);
        for (int s = 0; s < judge::kSegments; ++s) EXPECT_LT(v.p95[s], 1e-6) << judge::kSegment[s].name;
        EXPECT_NE(v.why.find("body turned against its limbs"), std::string::npos) << v.why;
    }
    // The judge's BVH reader: names with spaces, position channels adding to
    // the offset, rotations in file order (Z then X is not X then Z).
    {
        const std::string text =
            "HIERARCHY\nROOT Bip01 Pelvis\n{\n  OFFSET 1 0 0\n  CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n"
            "  JOINT Bip01 L Thigh\n  {\n    OFFSET 0 1 0\n    CHANNELS 3 Xrotation Zrotation Yrotation\n"
            "    End Site\n    {\n      OFFSET 0 1 0\n    }\n  }\n}\nMOTION\nFrames: 1\nFrame Time: 0.1\n"
            "0 2 3 90 90 0 90 90 0\n";
        judge::Capture c;
        std::string error;
        ASSERT_TRUE(judge::read_capture(text, c, error)) << error;
        ASSERT_EQ(c.joints.size(), 2u);
        EXPECT_EQ(c.joints[1].name, "Bip01 L Thigh");
        const std::vector<Xf> w = judge::capture_pose(c, 0);
        // Root at (1, 2, 3), turned Rz(90) Rx(90): its child's offset (0, 1, 0) goes to +z.
        const V3 thigh = judge::origin_of(w[1]), root = judge::origin_of(w[0]);
        EXPECT_NEAR(root.x, 1, 1e-12);
        EXPECT_NEAR(root.y, 2, 1e-12);
        EXPECT_NEAR(root.z, 3, 1e-12);
        EXPECT_NEAR(thigh.x, 1, 1e-12);
        EXPECT_NEAR(thigh.y, 2, 1e-12);
        EXPECT_NEAR(thigh.z, 4, 1e-12);
        // The thigh turns Rx(90) Rz(90) on top: (0, 1, 0) -> (-1, 0, 0) -> (-1, 0, 0), then the root's
        // turn: -> (0, -1, 0). In the other order it would end at (1, 0, 0).
        const V3 d = judge::turn(w[1], {0, 1, 0});
        EXPECT_NEAR(d.x, 0, 1e-12);
        EXPECT_NEAR(d.y, -1, 1e-12);
        EXPECT_NEAR(d.z, 0, 1e-12);
    }
    // A limb's far end: a box hanging from its joint gives the middle of its bottom face.
    {
        std::vector<V3> box;
        for (int k = 0; k < 8; ++k) box.push_back({k & 1 ? 0.1 : -0.1, k & 2 ? -1.0 : 0.0, k & 4 ? 0.1 : -0.1});
        V3 tip;
        ASSERT_TRUE(judge::far_end(box, tip));
        EXPECT_NEAR(tip.x, 0, 1e-12);
        EXPECT_NEAR(tip.y, -1, 1e-12);
        EXPECT_NEAR(tip.z, 0, 1e-12);
    }
}

}  // namespace
