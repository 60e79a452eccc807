// The plain in-memory scene every model reader fills and every later stage of
// the import reads: nodes with names, parents and rest transforms, skins with
// inverse bind matrices, meshes with their weights, and the humanoid map a
// VRM file carries. Readers check what they read against the file's own
// bounds; links between the scene's records are checked again by the stages
// that use them. Host-side only.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "affine.h"

namespace zimport {

// Largest model file read, and the largest external buffer.
constexpr uint64_t kMaxModelBytes = 512ull << 20;
constexpr size_t kMaxBones = 256;
// Bounds on what is read before welding, so a hostile file cannot make the
// importer hold more than a few hundred megabytes.
constexpr size_t kMaxRawVertices = 1u << 20, kMaxRawTriangles = 1u << 22;
// Influences a scene vertex may carry (glTF: 8 JOINTS/WEIGHTS sets of 4).
constexpr size_t kMaxInfluences = 32;
// Keys a clip channel may hold (about an hour at 30 per second), channels a
// clip may hold, clips a scene may hold.
constexpr size_t kMaxClipKeys = 1u << 17, kMaxClipChannels = 3u << 16, kMaxClips = 4096;

// An import failure: the message becomes the one-line error.
struct Fail : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] inline void fail(const std::string &m) { throw Fail(m); }

// One line of text: trailing blanks dropped, line breaks and other control
// characters (names and URIs come from the file) replaced.
std::string first_line(std::string s);
// A piece of the file quoted in a message, at most `max` characters.
std::string excerpt(const std::string &s, size_t max = 80);

// One drawable piece of a mesh: vertices in the mesh's own space, triangles.
// Problems found while reading are kept as messages and raised only when a
// stage uses the primitive, so a mesh the import leaves out cannot fail it.
struct Primitive {
    std::string name;           // "mesh 0 'Body' primitive 0", for messages
    std::string skip;           // non-empty: left out with this warning (points, lines)
    std::string error;          // non-empty: positions or normals unusable
    std::string weights_error;  // non-empty: joints/weights unusable (raised when skinned)
    std::string index_error;    // non-empty: triangles unusable
    bool has_normal = false;
    size_t count = 0;                 // vertices
    std::vector<double> position;     // 3 per vertex
    std::vector<double> normal;       // 3 per vertex when has_normal
    size_t influences = 0;            // joint/weight slots per vertex (0: none read)
    std::vector<uint32_t> joint;      // influences per vertex: index into the node's skin joints
    std::vector<double> weight;       // influences per vertex
    std::vector<std::array<uint32_t, 3>> triangles;  // vertex indices < count
};

struct Mesh {
    std::string name;  // "mesh 0 'Body'", for messages
    std::vector<Primitive> primitives;
};

struct Skin {
    std::string name;               // the file's name for it ("" when it has none)
    std::vector<int> joints;        // node indices
    std::vector<M4> inverse_bind;   // one per joint (identity when the file has none)
};

struct Node {
    std::string name;
    int parent = -1;
    std::vector<int> children;
    M4 local = identity4();
    // The same as translation, rotation (quaternion x, y, z, w) and scale,
    // which animation clips replace one by one; has_trs is false for a node
    // given by a matrix (clips cannot animate it).
    bool has_trs = false;
    double t[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1}, s[3] = {1, 1, 1};
    int mesh = -1;  // index into Scene::meshes, or -1
    int skin = -1;  // index into Scene::skins, or -1
    // What an animated local goes under: transforms the reader folded into
    // this node from above (FBX pivot helpers, the up-axis turn of a root).
    M4 clip_base = identity4();
};

// One animated property of a node in a clip: key times (ascending seconds)
// and values (3 per key for translation and scale, 4 for a rotation
// quaternion x, y, z, w), linear or step between keys (cubic splines are
// read as their key values, linear between them).
struct ClipChannel {
    int node = -1;
    enum Path { kTranslation, kRotation, kScale } path = kTranslation;
    bool step = false;
    std::vector<double> times, values;
};

// An animation clip of the file.
struct Clip {
    std::string name;
    double start = 0, end = 0;  // seconds: the first and last key of all channels
    std::vector<ClipChannel> channels;
};

// A humanoid map a file carries (VRM): humanoid bone name and node.
struct HumanBone {
    std::string bone;
    int node;
};

struct Scene {
    std::vector<Node> nodes;
    std::vector<int> order;    // nodes of the scene, parents first
    std::vector<M4> world;     // world transform of each node in the file's default pose
    std::vector<Skin> skins;
    std::vector<Mesh> meshes;
    std::vector<HumanBone> humanoid;  // empty unless the file has a humanoid map
    int vrm_version = 0;              // 0 (none), 1 for VRM 0.x, 2 for VRM 1.0
    std::vector<std::string> notes;   // what the reader did (units, axes, helper nodes), for the report
    std::vector<std::string> external_files;  // the files read beside the model (external buffers)
    M4 turn = identity4();            // the turn given to the roots since reading (bind poses turn with it)
    std::vector<Clip> clips;          // animation clips, in file order
    std::string clip_error;           // why the clips could not be read ("" when they could)
    // Metres per unit of the scene's coordinates as the file declares them
    // (0: it declares none), and where that comes from, for the report.
    double unit_metres = 0;
    std::string unit_source;

    // "node 3 'Hips'", for messages.
    std::string node_name(int n) const;
};

// Local transforms of every node at `seconds` into the clip (clamped to its
// keys): the animated properties of its channels, the rest of the node's own.
void clip_locals(const Scene &scene, const Clip &clip, double seconds, std::vector<M4> &local);
// World transforms from local ones along scene.order.
void world_from_locals(const Scene &scene, const std::vector<M4> &local, std::vector<M4> &world);

// World transforms of the scene's nodes from their local ones, along `order`;
// fails on a non-finite transform.
void compute_world(Scene &scene);

}  // namespace zimport
