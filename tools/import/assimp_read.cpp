/*
 * Reads a model through assimp, converts the resulting aiScene into the importer's Scene and
 * serialises it as a scene stream. stream_or_error sets up an Importer that can open no file but
 * the given bytes. It then runs Convert's stages in a fixed order: nodes() folds FBX pivot helpers
 * and fills the name map, meshes() resolves bones through that map, up_axis() and unit() adjust
 * the roots and units, and clips() reads the animations last. A Fail becomes an error stream, but
 * a failure in clips alone only drops the clips. read_assimp runs this work in a child process and
 * parses the returned stream here.
 */
#include "assimp_read.h"

#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include "child_process.h"
#include "scene_stream.h"
#include "stages.h"

namespace zimport {
namespace {

// No file but the one in memory is ever opened: references to textures,
// animation files or other parts of a model are refused.
struct NoFiles : Assimp::IOSystem {
    // Exists is false and Open returns nullptr for every path, so assimp finds each external
    // reference missing.
    bool Exists(const char *) const override { return false; }
    char getOsSeparator() const override { return '/'; }
    Assimp::IOStream *Open(const char *, const char *) override { return nullptr; }
    void Close(Assimp::IOStream *f) override { delete f; }
};

// aiMatrix4x4 is row-major with the translation in a4, b4 and c4, the same layout as M4, so the
// rows copy straight across.
M4 to_m4(const aiMatrix4x4 &a) {
    const double v[4][4] = {{a.a1, a.a2, a.a3, a.a4}, {a.b1, a.b2, a.b3, a.b4}, {a.c1, a.c2, a.c3, a.c4}, {a.d1, a.d2, a.d3, a.d4}};
    M4 m;
    std::memcpy(m.m, v, sizeof v);
    return m;
}

// The copy is bounded by aiString's length and cut at 1024 bytes.
std::string name_of(const aiString &s) { return std::string(s.C_Str(), std::min<size_t>(s.length, 1024)); }

// assimp's FBX reader inserts helper nodes "<name>_$AssimpFbx$_<Pivot...>"
// for pivots it could not fold; they carry transforms only.
bool fbx_helper(const std::string &name) { return name.find("_$AssimpFbx$_") != std::string::npos; }

// Holds the aiScene being read and the Scene being built. nodes() fills node_by_name and folded,
// and skin() and clips() read them, so nodes() must run first.
struct Convert {
    const aiScene &in;
    Scene sc;
    // emplace keeps the first node of each name, so bones and channels with a duplicated name
    // resolve to the node visited first.
    std::map<std::string, int> node_by_name;
    std::set<std::string> folded;  // names of the helper nodes folded away
    int helpers = 0;

    // Nodes in parent-first order; a helper node with one child and no mesh
    // is folded into that child's transform.
    void nodes() {
        struct Item {
            const aiNode *n;
            int parent;
            M4 pre;  // folded helper transforms above it
        };
        // An explicit stack rather than recursion, so deep hierarchies cannot exhaust the call
        // stack. A node gets its index before any of its children are visited.
        std::vector<Item> stack{{in.mRootNode, -1, identity4()}};
        while (!stack.empty()) {
            const Item it = stack.back();
            stack.pop_back();
            const aiNode *n = it.n;
            if (!n) continue;
            const std::string name = name_of(n->mName);
            // pre is the product of the folded helpers above this node, applied outside its own
            // transform: local = helpers * own.
            const M4 local = mul(it.pre, to_m4(n->mTransformation));
            // Only a helper with exactly one child and no mesh is folded. It gets no index; its
            // child takes over its parent and its accumulated transform.
            if (fbx_helper(name) && n->mNumChildren == 1 && n->mNumMeshes == 0 && n->mChildren) {
                ++helpers;
                folded.insert(name);
                stack.push_back({n->mChildren[0], it.parent, local});
                continue;
            }
            if (sc.nodes.size() >= (1u << 16)) fail("more than 65536 nodes");
            const int index = (int)sc.nodes.size();
            Node node;
            node.name = name;
            node.parent = it.parent;
            node.local = local;
            // The folded helper transforms alone, kept apart from the node's own transform.
            node.clip_base = it.pre;
            sc.nodes.push_back(node);
            node_by_name.emplace(name, index);
            // Each mesh becomes its own node (a node holds one mesh and one skin).
            for (unsigned k = 0; n->mMeshes && k < n->mNumMeshes; ++k) {
                if (n->mMeshes[k] >= in.mNumMeshes) fail("node '" + excerpt(name, 60) + "' names a mesh that does not exist");
                int holder = index;
                // A node with several meshes gets an unnamed child node for each of them. For
                // example, three meshes give three children holding meshes 0, 1 and 2.
                if (n->mNumMeshes > 1 || sc.nodes[index].mesh >= 0) {
                    Node extra;
                    extra.parent = index;
                    holder = (int)sc.nodes.size();
                    // push_back may reallocate, which is why the holder is reached by index
                    // through sc.nodes and not by a reference.
                    sc.nodes.push_back(extra);
                }
                sc.nodes[holder].mesh = (int)n->mMeshes[k];  // an aiMesh index until meshes() runs
            }
            if (!n->mChildren) continue;
            // Children are pushed in reverse, so they pop and receive their indices in file order.
            for (unsigned c = n->mNumChildren; c-- > 0;) stack.push_back({n->mChildren[c], index, identity4()});
        }
        if (helpers) sc.notes.push_back("FBX pivot helper nodes folded into their bones: " + std::to_string(helpers));
    }

    // Meshes with their bones as skins; the nodes' aiMesh indices become
    // scene mesh indices (one scene mesh per aiMesh used).
    void meshes() {
        // done maps an aiMesh index to its scene mesh, so a mesh shared by several nodes is
        // converted once and shared; skin_of shares its skin the same way.
        std::vector<int> done(in.mNumMeshes, -1), skin_of(in.mNumMeshes, -1);
        for (Node &node : sc.nodes) {
            if (node.mesh < 0) continue;
            const unsigned mi = (unsigned)node.mesh;
            // mi was checked against mNumMeshes in nodes().
            const aiMesh *m = in.mMeshes ? in.mMeshes[mi] : nullptr;
            if (!m) fail("mesh " + std::to_string(mi) + " is missing");
            if (done[mi] < 0) {
                done[mi] = (int)sc.meshes.size();
                // The skin is built first, so that mesh() knows whether to read weights.
                if (m->mNumBones > 0) skin_of[mi] = skin(*m, mi);
                sc.meshes.push_back(mesh(*m, mi, skin_of[mi] >= 0));
            }
            node.mesh = done[mi];
            node.skin = skin_of[mi];
        }
    }

    int skin(const aiMesh &m, unsigned mi) {
        Skin s;
        if (!m.mBones) fail("mesh " + std::to_string(mi) + ": bones missing");
        for (unsigned b = 0; b < m.mNumBones; ++b) {
            const aiBone *bone = m.mBones[b];
            if (!bone) fail("mesh " + std::to_string(mi) + ": bone missing");
            const std::string bn = name_of(bone->mName);
            // Folded helper names are absent from node_by_name, so a bone on a helper fails here.
            auto it = node_by_name.find(bn);
            if (it == node_by_name.end())
                fail("mesh " + std::to_string(mi) + ": bone '" + excerpt(bn, 60) + "' names no node");
            s.joints.push_back(it->second);
            // assimp's offset matrix maps mesh space into bone space, which is the inverse bind
            // matrix.
            s.inverse_bind.push_back(to_m4(bone->mOffsetMatrix));
            M4 inv;
            // The inverse is discarded; this call only tests that the offset can be inverted.
            if (!finite(s.inverse_bind.back()) || !inverse_affine(s.inverse_bind.back(), inv))
                fail("mesh " + std::to_string(mi) + ": bone '" + excerpt(bn, 60) + "': offset matrix is not finite or not invertible");
        }
        sc.skins.push_back(std::move(s));
        return (int)sc.skins.size() - 1;
    }

    Mesh mesh(const aiMesh &m, unsigned mi, bool skinned) {
        Mesh out;
        const std::string nm = name_of(m.mName);
        out.name = "mesh " + std::to_string(mi) + (nm.empty() ? "" : " '" + excerpt(nm, 60) + "'");
        Primitive p;
        p.name = out.name;
        // A mesh without triangles or polygons still yields one primitive, with skip set and no
        // data, so that its scene mesh index stays valid.
        if (!(m.mPrimitiveTypes & (aiPrimitiveType_TRIANGLE | aiPrimitiveType_POLYGON))) {
            p.skip = p.name + ": points or lines left out";
            out.primitives.push_back(std::move(p));
            return out;
        }
        if (!m.mVertices || m.mNumVertices == 0) fail(p.name + ": no vertices");
        if (m.mNumVertices > kMaxRawVertices) fail(p.name + ": more than " + std::to_string(kMaxRawVertices) + " vertices");
        p.count = m.mNumVertices;
        p.has_normal = m.mNormals != nullptr;
        for (unsigned i = 0; i < m.mNumVertices; ++i) {
            p.position.insert(p.position.end(), {m.mVertices[i].x, m.mVertices[i].y, m.mVertices[i].z});
            if (p.has_normal) p.normal.insert(p.normal.end(), {m.mNormals[i].x, m.mNormals[i].y, m.mNormals[i].z});
        }
        if (skinned) {
            // Per vertex: (bone, weight) pairs; the strongest kept when there are too many.
            std::vector<std::vector<std::pair<double, uint32_t>>> lists(p.count);
            for (unsigned b = 0; b < m.mNumBones; ++b) {
                const aiBone *bone = m.mBones[b];
                if (bone->mNumWeights && !bone->mWeights) fail(p.name + ": bone weights missing");
                for (unsigned k = 0; k < bone->mNumWeights; ++k) {
                    const aiVertexWeight &w = bone->mWeights[k];
                    if (w.mVertexId >= p.count) fail(p.name + ": a bone weight names vertex " + std::to_string(w.mVertexId) + ", past the mesh");
                    lists[w.mVertexId].push_back({w.mWeight, b});
                }
            }
            // most starts at 1, so even a mesh without weights gets one slot per vertex (joint 0,
            // weight 0).
            size_t most = 1, dropped = 0;
            for (auto &l : lists) {
                if (l.size() > kMaxInfluences) {
                    // Sorted by descending weight only when the list is over the limit. With a
                    // limit of 4, a vertex with 6 weights keeps its 4 heaviest and adds 2 to
                    // dropped.
                    std::sort(l.begin(), l.end(), [](auto &a, auto &b) { return a.first > b.first; });
                    dropped += l.size() - kMaxInfluences;
                    l.resize(kMaxInfluences);
                }
                most = std::max(most, l.size());
            }
            if (dropped) sc.notes.push_back(p.name + ": " + std::to_string(dropped) + " weakest bone weights beyond " +
                                            std::to_string(kMaxInfluences) + " per vertex dropped");
            // The slot count is the longest list over all vertices. Shorter lists are padded with
            // joint 0 and weight 0, and slot k of vertex i is stored at most*i + k.
            p.influences = most;
            p.joint.assign(most * p.count, 0);
            p.weight.assign(most * p.count, 0.0);
            for (size_t i = 0; i < p.count; ++i)
                for (size_t k = 0; k < lists[i].size(); ++k) {
                    p.weight[most * i + k] = lists[i][k].first;
                    p.joint[most * i + k] = lists[i][k].second;
                }
        }
        if (m.mNumFaces && !m.mFaces) fail(p.name + ": faces missing");
        for (unsigned f = 0; f < m.mNumFaces; ++f) {
            const aiFace &face = m.mFaces[f];
            // Faces with fewer than three indices, which may remain after SortByPType, are
            // skipped.
            if (face.mNumIndices < 3 || !face.mIndices) continue;
            for (unsigned k = 0; k < face.mNumIndices; ++k)
                if (face.mIndices[k] >= p.count) fail(p.name + ": face " + std::to_string(f) + " names a vertex past the mesh");
            // A fan over any polygon the triangulation left.
            for (unsigned k = 1; k + 1 < face.mNumIndices; ++k) {
                // Checked before each push, so the triangle count never exceeds the cap.
                if (p.triangles.size() >= kMaxRawTriangles) fail(p.name + ": more than " + std::to_string(kMaxRawTriangles) + " triangles");
                p.triangles.push_back({face.mIndices[0], face.mIndices[k], face.mIndices[k + 1]});
            }
        }
        out.primitives.push_back(std::move(p));
        return out;
    }

    // FBX axis settings: a file whose up axis is not +y is turned so that it
    // is (a rotation about the axis perpendicular to both; never a mirror).
    void up_axis() {
        if (!in.mMetaData || sc.nodes.empty()) return;
        int32_t axis = 1, sign = 1;
        if (!in.mMetaData->Get("UpAxis", axis) || !in.mMetaData->Get("UpAxisSign", sign)) return;
        // UpAxis 0, 1 and 2 stand for x, y and z. A file with +y up, or one missing either key,
        // keeps its nodes as they are.
        if (axis < 0 || axis > 2 || (axis == 1 && sign >= 0)) return;
        M4 turn = identity4();
        const double s = sign < 0 ? -1 : 1;
        // diag(-1, -1, 1) maps (0, -1, 0) to (0, 1, 0) and has a determinant of 1.
        if (axis == 1) {  // -y up: half a turn about z
            turn.m[0][0] = -1, turn.m[1][1] = -1;
        } else if (axis == 2) {  // z up: a quarter turn about x takes s*z to +y
            turn.m[1][1] = 0, turn.m[1][2] = s, turn.m[2][1] = -s, turn.m[2][2] = 0;
        } else {  // x up: a quarter turn about z takes s*x to +y
            turn.m[0][0] = 0, turn.m[0][1] = s, turn.m[1][0] = -s, turn.m[1][1] = 0;
        }
        // Only roots are turned; every other node inherits the turn through its parent.
        for (Node &n : sc.nodes)
            if (n.parent < 0) n.local = mul(turn, n.local), n.clip_base = mul(turn, n.clip_base);
        // "xyz"[axis] picks the axis letter for the note.
        sc.notes.push_back(std::string("up axis ") + (s < 0 ? "-" : "+") + "xyz"[axis] + " of the file turned to +y");
    }

    // Animations: each node channel becomes a translation, a rotation and a
    // scale channel (a key list the file leaves empty holds the node's own
    // value), times in seconds. A channel on a folded helper node cannot be
    // played on its bone, so such a file's clips are refused as a whole.
    void clips() {
        if (in.mNumAnimations > kMaxClips) fail(std::to_string(in.mNumAnimations) + " animations, more than " + std::to_string(kMaxClips));
        for (unsigned a = 0; in.mAnimations && a < in.mNumAnimations; ++a) {
            const aiAnimation *an = in.mAnimations[a];
            if (!an) fail("animation " + std::to_string(a) + " is missing");
            Clip clip;
            clip.name = name_of(an->mName);
            if (clip.name.empty()) clip.name = "clip " + std::to_string(a);
            const std::string what = "animation " + std::to_string(a) + " '" + excerpt(clip.name, 60) + "'";
            // Without a rate, 25 ticks per second is used.
            const double ticks = an->mTicksPerSecond > 0 ? an->mTicksPerSecond : 25.0;  // 0: the file gives no rate
            if (!std::isfinite(ticks)) fail(what + ": ticks per second not finite");
            // Each aiNodeAnim becomes three channels, so the channel cap is divided by 3.
            if (an->mNumChannels > kMaxClipChannels / 3)
                fail(what + ": " + std::to_string(an->mNumChannels) + " channels, more than " + std::to_string(kMaxClipChannels / 3));
            // Shared by all channels of one clip, so start and end cover only real keys.
            bool any = false;  // keys seen
            for (unsigned c = 0; an->mChannels && c < an->mNumChannels; ++c) {
                const aiNodeAnim *ch = an->mChannels[c];
                if (!ch) fail(what + ": channel " + std::to_string(c) + " is missing");
                const std::string target = name_of(ch->mNodeName), where = what + " channel " + std::to_string(c);
                // Tested before the name lookup; a folded helper is not in node_by_name and would
                // otherwise get the less specific "names no node".
                if (folded.count(target))
                    fail(where + " animates the FBX pivot helper '" + excerpt(target, 60) +
                         "', which is folded into its bone; its clips cannot be played");
                auto node = node_by_name.find(target);
                if (node == node_by_name.end()) fail(where + " animates '" + excerpt(target, 60) + "', which names no node");
                // Rest values come from the aiNode's own transform, without the folded helpers.
                // The defaults are unit scale, zero translation and the identity quaternion.
                const aiNode *source = in.mRootNode->FindNode(ch->mNodeName);
                aiVector3D rest_s(1, 1, 1), rest_t;
                aiQuaternion rest_q;
                if (source) source->mTransformation.Decompose(rest_s, rest_q, rest_t);
                add_keys(clip, where, node->second, ClipChannel::kTranslation, ch->mPositionKeys, ch->mNumPositionKeys, ticks, rest_t, any);
                add_keys(clip, where, node->second, ClipChannel::kRotation, ch->mRotationKeys, ch->mNumRotationKeys, ticks, rest_q, any);
                add_keys(clip, where, node->second, ClipChannel::kScale, ch->mScalingKeys, ch->mNumScalingKeys, ticks, rest_s, any);
            }
            if (!clip.channels.empty()) sc.clips.push_back(std::move(clip));
        }
    }

    static void values(const aiVector3D &v, std::vector<double> &out) { out.insert(out.end(), {v.x, v.y, v.z}); }
    // Stored as x, y, z, w, the order from_trs() takes.
    static void values(const aiQuaternion &q, std::vector<double> &out) { out.insert(out.end(), {q.x, q.y, q.z, q.w}); }

    template <class Key, class Value>
    void add_keys(Clip &clip, const std::string &where, int node, ClipChannel::Path path, const Key *keys, unsigned n,
                  double ticks, const Value &rest, bool &any) {
        ClipChannel out;
        out.node = node;
        out.path = path;
        if (n > kMaxClipKeys) fail(where + ": " + std::to_string(n) + " keys, more than " + std::to_string(kMaxClipKeys));
        // A channel without keys gets one key at time 0 holding the rest value, so every channel
        // has at least one key.
        if (n == 0 || !keys) {
            out.times.push_back(0);
            values(rest, out.values);
        }
        for (unsigned k = 0; keys && k < n; ++k) {
            // Ticks become seconds: 48 ticks at 24 ticks per second give 2 s.
            const double t = keys[k].mTime / ticks;
            // The negated >= also rejects NaN, and it allows equal times.
            if (!std::isfinite(t) || (k > 0 && !(t >= out.times.back()))) fail(where + ": key times are not finite and ascending");
            out.times.push_back(t);
            values(keys[k].mValue, out.values);
        }
        for (double v : out.values)
            if (!std::isfinite(v)) fail(where + ": a key value is not finite");
        if (n > 0 && keys) {  // a rest value held alone does not stretch the clip
            clip.start = any ? std::min(clip.start, out.times.front()) : out.times.front();
            clip.end = any ? std::max(clip.end, out.times.back()) : out.times.back();
            any = true;
        }
        clip.channels.push_back(std::move(out));
    }

    // The file's unit: an FBX file's unit scale (centimetres per unit; assimp
    // keeps the file's coordinates), a COLLADA file's <unit> (assimp scales
    // the scene to metres by it; 1 m when the file declares none).
    void unit(const ModelFormat &format, const std::vector<uint8_t> &bytes) {
        double unit = 0;
        float unit_f = 0;
        // The factor may be stored as a double or a float. The float branch assigns unit inside
        // the condition, which fails when the value is 0. For example, 2.54 cm gives unit_metres
        // 0.0254 for FBX.
        if (in.mMetaData && (in.mMetaData->Get("UnitScaleFactor", unit) || (in.mMetaData->Get("UnitScaleFactor", unit_f) && (unit = unit_f)))) {
            sc.notes.push_back("file unit: " + std::to_string(unit) + " cm");
            if (format.name == "FBX" && std::isfinite(unit) && unit > 0 && unit < 1e7) {
                sc.unit_metres = unit / 100;
                sc.unit_source = "FBX unit scale " + std::to_string(unit) + " cm";
            }
        }
        if (format.name == "COLLADA") {
            // assimp has already scaled a COLLADA scene to metres, so the unit is 1; collada_unit
            // only words the note.
            sc.unit_metres = 1;
            sc.unit_source = "COLLADA <unit> " + collada_unit(bytes) + ", applied by the reader";
        }
    }
    static std::string collada_unit(const std::vector<uint8_t> &bytes) {
        // Only the first 64 KiB of the file are searched.
        const std::string head(bytes.begin(), bytes.begin() + (std::ptrdiff_t)std::min<size_t>(bytes.size(), 1 << 16));
        const size_t u = head.find("<unit");
        const size_t m = u == std::string::npos ? u : head.find("meter=\"", u);
        // The meter attribute counts only when it starts within 200 characters of "<unit".
        if (m == std::string::npos || m > u + 200) return "absent, 1 m";
        const size_t e = head.find('"', m + 7);
        // m + 7 skips the seven characters of meter=" before the value.
        return e == std::string::npos ? "1 m" : excerpt(head.substr(m + 7, e - m - 7), 20) + " m";
    }
};

std::vector<uint8_t> stream_or_error(const std::vector<uint8_t> &bytes, const ModelFormat &format) {
    Assimp::Importer importer;
    // The Importer takes ownership of the IOSystem and deletes it.
    importer.SetIOHandler(new NoFiles);
    // Pivots are folded by the reader where it can, which leaves the _$AssimpFbx$_ helper nodes
    // that nodes() handles.
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, false);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_NO_SKELETON_MESHES, true);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_CAMERAS, false);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_LIGHTS, false);
    // Together with aiProcess_SortByPType below, this removes point and line primitives, and
    // Triangulate splits polygons.
    importer.SetPropertyInteger(AI_CONFIG_PP_SBP_REMOVE, aiPrimitiveType_POINT | aiPrimitiveType_LINE);
    const aiScene *s = importer.ReadFileFromMemory(bytes.data(), bytes.size(),
                                                   aiProcess_Triangulate | aiProcess_SortByPType, format.hint.c_str());
    // The aiScene belongs to the importer and is freed with it, so the whole conversion must
    // finish inside this function.
    if (!s) return write_error_stream("the " + format.name + " reader refused the file: " + excerpt(importer.GetErrorString(), 200));
    if (!s->mRootNode) return write_error_stream("the " + format.name + " file has no nodes");
    std::string error;
    std::vector<uint8_t> out;
    if (!guarded(format.name, error, [&] {
            // Default-constructs sc and node_by_name; the remaining members take their
            // initialisers.
            Convert c{*s, {}, {}};
            c.nodes();
            c.meshes();
            c.up_axis();
            c.unit(format, bytes);
            // A broken clip fails only what uses clips (zrv motion), not an import.
            try {
                c.clips();
            } catch (const Fail &e) {
                // Partial clips are cleared, and only the message's first line is kept for the
                // scene.
                c.sc.clips.clear();
                c.sc.clip_error = first_line(e.what());
            }
            // The stream is written inside guarded, so a failure while writing also becomes an
            // error stream.
            out = write_scene_stream(c.sc);
        }))
        return write_error_stream(error.substr(format.name.size() + 2));
    return out;
}

}  // namespace

bool assimp_available() { return true; }

std::vector<uint8_t> assimp_scene_stream(const std::vector<uint8_t> &bytes, const ModelFormat &format) {
    return stream_or_error(bytes, format);
}

bool read_assimp(const std::vector<uint8_t> &bytes, const ModelFormat &format, const std::string &name, Scene &scene,
                 std::string &error) {
    std::vector<uint8_t> stream;
    std::string problem;
    const ChildLimits limits;
    // Other exceptions become an error stream in the child. bad_alloc is rethrown; the second
    // function passed to run_in_child words the out-of-memory case.
    auto work = [&] {
        try {
            return stream_or_error(bytes, format);
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::exception &e) {
            return write_error_stream("the " + format.name + " reader failed: " + excerpt(e.what(), 200));
        }
    };
    if (!run_in_child(work,
                      [&] {
                          // memory_bytes >> 20 gives mebibytes: 1 << 30 bytes is reported as 1024
                          // MB.
                          return write_error_stream("the " + format.name + " reader ran out of memory (it may use " +
                                                    std::to_string(limits.memory_bytes >> 20) + " MB)");
                      },
                      limits, stream, problem)) {
        error = name + ": the " + format.name + " reader " + problem;
        return false;
    }
    // The stream is parsed in this process under guarded, so whatever read_scene_stream throws on
    // the child's stream becomes the one-line error.
    return guarded(name, error, [&] { read_scene_stream(stream, scene); });
}

}  // namespace zimport
