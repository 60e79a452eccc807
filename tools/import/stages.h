// The import's road, one stage per file, plain data between them:
//
//   read (model_format.cpp picks one of    file -> Scene
//     gltf_read.cpp, iqm_read.cpp,
//     assimp_read.cpp)
//   bones (skeleton.cpp)                   Scene -> the chosen character's bones and rest frames
//   joint map (joint_map.cpp)              Scene + map file -> Skeleton (source joints)
//   orientation (facing.cpp)               Scene + Skeleton -> the Scene turned upright to face +z
//                                          (skeleton.cpp's rest_skeleton runs these three, for
//                                          the importer and for zrv motion alike)
//   mesh (mesh.cpp)                        Scene + Skeleton -> RawMesh (rest pose, weights per bone)
//                                          -> anchors at limb tips (facing.cpp)
//                                          -> WeldedMesh -> vertex limit -> parts
//   rig (rig_build.cpp)                    Skeleton + source skeleton -> bones of the rig blob
//   checks (checks.cpp, facing.cpp)        the written blob against the model's own skinning,
//                                          the rig's orientation against what it shows
//
// import.cpp runs them in that order. Stages fail by throwing Fail; their
// notes and warnings go to the Result.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gltf_import.h"
#include "retarget.h"
#include "rig_writer.h"
#include "scene.h"

namespace zimport {

// Runs `f`, turning a failure into `error` = "<name>: <one line>".
bool guarded(const std::string &name, std::string &error, const std::function<void()> &f);

// Every stage after reading, on a scene a reader filled (turned in place
// when the character faces another way). False with `error` = "<name>: ...".
bool import_scene(Scene &scene, const std::string &name, const Options &options, Result &result, std::string &error);

inline void note(Result &r, const std::string &s) { r.report.push_back(s); }
inline void warn(Result &r, const std::string &s) { r.warnings.push_back(s); }

// ------------------------------------------------------------ read
// glTF 2.0 / VRM from bytes; `base` is the folder external buffers are read
// from ("" refuses them).
bool read_gltf(const std::vector<uint8_t> &bytes, const std::string &name, const std::string &base, Scene &scene,
               std::string &error);
// Any model file the importer reads, by the reader its bytes call for
// (glTF/VRM here, IQM by iqm_read.h, the other formats through assimp in a
// child process).
bool read_scene(const std::vector<uint8_t> &bytes, const std::string &name, const std::string &base, Scene &scene,
                std::string &error);

// ------------------------------------------------------------ source skeleton
struct Source {
    double pos[18][3];
    double rot[18][3][3];  // rest rotations
    double ground = 0;     // height of the floor under the source skeleton
};
Source parse_source(const std::string &text);

// ------------------------------------------------------------ joint map
// A map file's entry: source joint and node (-1 to unmap).
struct MapEntry {
    int joint, node;
};
std::vector<MapEntry> parse_map(const std::string &text, const Scene &scene);

struct Skeleton {
    std::vector<int> bone_of;        // node -> bone index or -1
    std::vector<int> bone_node;      // bone -> node
    std::vector<int> bone_parent;    // bone -> parent bone or -1
    std::vector<Frame> frame;        // rest frame of each bone, model units
    std::vector<M4> bind_world;      // per bone: its inverse bind matrix undone in its skin's bind space
    std::vector<bool> has_bind;
    std::vector<M4> bind_space;      // per skin: where the mesh as bound lies in the scene
    std::vector<char> skin_used;     // per skin: of the chosen character
    std::vector<char> other_joint;   // per node: a joint of another character only
    std::vector<int> joint_of_bone;  // bone -> source joint or -1
    std::vector<int> tip_of;         // anchor bone -> the limb bone at whose tip it sits, else -1
    int joint_node[18];              // source joint -> node, -1 unmatched
    std::vector<int> end_nodes[18];  // hands, feet, head: nodes further along (middle finger, toe, head top)
    int chest_point = -1;            // node where the arms meet the spine
};

// A skinned character of the file: the skins whose joints hang from one top
// joint (skins of separate skeletons are separate characters).
struct Character {
    std::vector<int> skins;
    int top = -1;  // node
    size_t joints = 0, vertices = 0;
};
std::vector<Character> find_characters(const Scene &scene);
// Character i's name: its top joint's, or where another character's top
// joint has the same name, its path in the tree ("Armature.001/Hips"); and
// that name in a line with its number, skins and size.
std::string character_name(const Scene &scene, const std::vector<Character> &characters, size_t i);
std::string character_words(const Scene &scene, const std::vector<Character> &characters, size_t i);
// Bones: the joints of the chosen character's skins (--skin, else the
// largest, with a warning when there are several) plus the nodes the map
// names, in scene order; with `only`, the joints it marks (per node) and the
// named nodes. No limit on their number: rest_skeleton applies the budget.
Skeleton choose_bones(const Scene &scene, const std::vector<MapEntry> &map, const std::string &skin_option, Result &res,
                      const std::vector<char> *only = nullptr);
// Nodes that carry skinned vertices (a weight above 0) or a rigid mesh.
std::vector<char> deforming_nodes(const Scene &scene);
// Rest frames of the bones: the node pose, or with `rest_bind` the inverse
// binds undone in their skin's bind space (the same frames when the node
// pose is the bind pose).
void rest_frames(const Scene &scene, bool rest_bind, Skeleton &sk);
// Source joint -> node by the VRM map, else names and the skeleton's shape
// (body_map.h, the skin telling the front), then the map file; fails when
// joint 0, 5 or 10 stays open, when an arm or leg would hang frozen from the
// body, or when the map file puts a left joint on the right. A second joint
// on one node gets an anchor bone; a hand or foot off its limb's chain hangs
// under the limb, and legs beside floor-level hips under the pelvis.
void map_joints(const Scene &scene, const std::vector<MapEntry> &map, Skeleton &sk, Result &res);
// Splits a joint name into side ('L', 'R' or 0) and a lower-case base.
std::pair<char, std::string> split_name(const std::string &raw);

// ------------------------------------------------------------ orientation and anchors
// The turn that stands the character up along +y facing +z, its left on +x:
// one of the 24 rotations taking axes onto axes.
struct Orientation {
    M4 turn = identity4();                      // the file's axes -> the rig's
    V3 up{0, 1, 0}, front{0, 0, 1}, left{1, 0, 0};  // the file's axes that become +y, +z, +x
    std::string up_how, front_how;              // the evidence, in words
};
// Up and front from --up and --facing (auto, or +x -x +y -y +z -z: the
// file's axis), else from the rest skeleton (sk.frame, the pose and space the
// rest mesh is built in): up from the pelvis to the head (neck, chest, where
// the arms meet on the spine) or from the feet to the pelvis, front from
// where the left and right joints stand.
Orientation choose_orientation(const Scene &scene, const Skeleton &sk, const std::string &facing, const std::string &up);
// Turns the scene's roots (and so every world transform and bind space).
void turn_scene(Scene &scene, const M4 &turn);
// "+x", "-z".
std::string axis_name(const V3 &axis);
// After the rig is built, and whatever decided the turn: the rig's left
// joints on +x, head above the pelvis, feet under the hips, toes and face
// towards +z where its mesh shows them. Disagreement is a warning naming the
// evidence and the --facing and --up that would fit; the report's facing
// line (inserted at `report_at`) says what the result shows.
void check_orientation(const zkit::Rig &rig, const Orientation &o, double height, size_t report_at, Result &res);

// The bones, joint map and orientation as the import makes them, on the
// scene it turns: what zrv motion uses too, so a clip turns as its model.
// A character of more joints than a rig holds loses those that carry no
// weight, hold no weighted joint and drive nothing (a control rig's control,
// mechanism and widget bones), keeping the ends of hands, feet and head the
// rest alignment reads; still over, it is refused naming its largest groups.
struct RestSkeleton {
    Skeleton skeleton;
    Orientation orientation;
    size_t report_at = 0;  // where the facing line goes in the report
};
RestSkeleton rest_skeleton(Scene &scene, const std::vector<MapEntry> &map, const Options &options, Result &res);

// ------------------------------------------------------------ mesh
struct RawVertex {
    double p[3], n[3];
    bool has_normal;
    std::vector<std::pair<int, double>> w;  // bone, weight
    std::string mesh;
};
struct RawMesh {
    std::vector<RawVertex> vertices;  // rest pose, model units
    std::vector<std::array<uint32_t, 3>> triangles;
};
// Every skinned or rigidly attached primitive in its rest pose.
RawMesh gather_meshes(const Scene &scene, const Skeleton &sk, bool rest_bind, Result &res);

struct WeldedMesh {
    std::vector<zkit::Vertex> vertices;
    std::vector<zkit::Weight> weights;      // identical weight lists shared
    std::vector<zkit::Triangle> triangles;
    std::vector<std::string> vertex_mesh;   // the mesh each vertex came from, for messages
};
// Rig units (`scale` per model unit), weights fitted and merged, identical
// vertices welded.
WeldedMesh weld(const RawMesh &raw, double scale, Result &res);
// Body region of each vertex: the source joint driving its dominant bone or
// that bone's nearest driven ancestor (0 when none is). Part k of the rig
// holds region k; the vertex limit and the parts themselves are mesh_fit.h's.
std::vector<uint8_t> body_regions(const WeldedMesh &mesh, const Skeleton &sk);
// Anchor bones of hand joints mapped to whole limbs move to the far end of
// the limb's own vertices along the limb.
void place_anchors(const RawMesh &raw, Skeleton &sk, Result &res);
// "Body 120, Hat 8": vertices per mesh, of those `in` marks (all when null).
std::string meshes_of(const std::vector<std::string> &mesh, const std::vector<bool> *in);

// ------------------------------------------------------------ rig
// Metres per model unit: --unit-scale, --height, the file's unit when it
// gives a 0.3-3 m character, else a power of ten that does. A humanoid
// (`humanoid`: legs and a head, neck or chest mapped) outside 1.2-2.2 m is a
// warning naming --height.
double choose_scale(const RawMesh &raw, const Scene &scene, const Options &opt, bool humanoid, Result &res, double &bottom);
struct RigBones {
    std::vector<zkit::Bone> bones;
    uint32_t root = 0;
    float source_scale = 1;
    bool aligned = false;  // the rest alignment turned at least one limb
};
// Raises (or lowers) the rest mesh and the bones so that the lowest vertex
// stands on the source skeleton's floor (`floor`, model units): a character
// whose origin is at its hips would otherwise stand waist-deep in it.
// Returns the lift (model units).
double stand_on_floor(double floor, double model_height, double &bottom, RawMesh &raw, Skeleton &sk, Result &res);
// The rig's source scale: its hips above the floor over the source's (rig
// units), kept within [0.05, 8] (a warning when it is not).
double source_scale(double rig_hips, double src_hips, Result &res);
// The character's rest as the motion recipe sees it (kit/retarget.h): the
// origins of the driven bones and the ends of hands, feet and head, in the
// skeleton's frames (any unit). zrv motion reads a model's own clips with it.
zkit::HostRest rig_host_rest(const Scene &sc, const Skeleton &sk);
// The source skeleton's rest positions as the rig's header holds them.
void source_rest_floats(const Source &src, float rest[18][3]);
// Bones of the rig: rigid frames in rig units; a driven bone's rest_world
// turned by the rest alignment, so the source at rest puts each limb along
// the source's limb.
RigBones build_bones(const Scene &sc, const Skeleton &sk, const Source &src, double scale, double bottom, Result &res);

// ------------------------------------------------------------ checks
// How the scene's model units became the rig's: p_rig = scale (p + lift y).
struct Placing {
    double scale = 1, lift = 0;
    bool rest_bind = false;
};
// The blob validates; and the rig posed through the library (the bind pose,
// the character's own rest made into a motion frame, and that frame with
// every driven joint turned) gives the model's own linear-blend skinning of
// the same pose, computed here from the scene's node transforms, inverse
// binds, vertices and weights, within 1e-4 of the height at every file
// vertex the rig kept. `simplified`: the rig kept a subset of the vertices
// (the others are not compared, but every rig vertex must be a file vertex).
void self_check(const Scene &scene, const Skeleton &sk, const Placing &placing, const zkit::Rig &rig, bool simplified,
                const std::vector<uint8_t> &blob, const Source &src, const zkit::HostRest &host, double height, Result &res);

}  // namespace zimport
