// glTF 2.0 / VRM reader: tinygltf's model into the plain scene. Every
// accessor, buffer view, index, joint and node link of the file is checked
// here before it is used.
#include <algorithm>
#include <cstring>

#define TINYGLTF_IMPLEMENTATION
#include "tinygltf_config.h"

#include "file_io.h"
#include "gltf_messages.h"
#include "stages.h"

namespace zimport {
namespace {

// ------------------------------------------------------------ file reading
struct FsContext {
    // Empty means the model came from memory, and every external file is then refused.
    std::string base;     // directory of the model file; "" when reading from memory
    std::string refused;  // why an external file was refused
    std::string unread;   // why an external file could not be read
    std::vector<std::string> files;  // the external files read, in order
    // Shared by all external files: each read may take only what earlier reads left.
    uint64_t budget = kMaxModelBytes;  // bytes all external files may still take
};

// Refuses empty, rooted, drive-letter or scheme URIs, and any path segment that is exactly "..":
// "tex/a.bin" passes, "tex/../a.bin" and "c:x" do not, while "..." is an ordinary name.
bool safe_relative(const std::string &uri) {
    if (uri.empty() || uri[0] == '/' || uri[0] == '\\' || uri.find(':') != std::string::npos) return false;
    size_t start = 0;
    // The <= also visits the final segment, which is empty after a trailing slash.
    while (start <= uri.size()) {
        size_t end = uri.find_first_of("/\\", start);
        if (end == std::string::npos) end = uri.size();
        if (uri.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// Existence callback used to approve a candidate path; an approved path is read later by fs_read.
bool fs_exists(const std::string &path, void *user) {
    auto *ctx = static_cast<FsContext *>(user);
    if (ctx->base.empty()) {
        ctx->refused = "external file '" + excerpt(path) + "' (only self-contained files can be read from memory)";
        return false;
    }
    const std::string prefix = ctx->base.back() == '/' ? ctx->base : ctx->base + "/";
    // Candidates outside the model's folder are turned down without setting `refused`, so only a
    // bad URI inside it names a reason.
    if (path.compare(0, prefix.size(), prefix) != 0) return false;  // the "." search path: never
    const std::string rel = path.substr(prefix.size());
    if (!safe_relative(rel)) {
        ctx->refused = "URI '" + excerpt(rel) + "' is absolute or leaves the model's folder";
        return false;
    }
    return true;
}
std::string fs_expand(const std::string &path, void *) { return path; }
// Reads an approved path with the remaining budget as its limit, records it and charges its size
// to the budget.
bool fs_read(std::vector<unsigned char> *out, std::string *err, const std::string &path, void *user) {
    auto *ctx = static_cast<FsContext *>(user);
    if (ctx->base.empty()) return false;
    std::string e;
    if (!zkit::read_file(path, ctx->budget, *out, e)) {
        // read_file's reason names the path once (and the byte limit only
        // when the file is too large); tinygltf's would repeat it.
        ctx->unread = "external buffer " + e;
        if (err) *err = ctx->unread;
        return false;
    }
    ctx->files.push_back(path);
    ctx->budget -= out->size();
    return true;
}
// Writing is never allowed, and images are reported as handled without being decoded.
bool fs_write(std::string *, const std::string &, const std::vector<unsigned char> &, void *) { return false; }
bool no_image(tinygltf::Image *, const int, std::string *, std::string *, int, int, const unsigned char *, int,
              void *) {
    return true;  // images are never decoded
}

// ------------------------------------------------------------ accessors
// Bounds-checked reading of one accessor's elements as doubles.
struct Reader {
    const tinygltf::Model &model;

    // Checks an accessor and returns the components of element i (count
    // components of the given type), normalised integers mapped to 0..1.
    struct View {
        // `data` points at element 0; element i starts i * stride bytes further, and its
        // components lie packed after that.
        const unsigned char *data = nullptr;
        size_t count = 0, stride = 0, comps = 0;
        int type = 0;
        bool normalized = false;
        // Reads component c of element i by memcpy, so unaligned data is fine; an unlisted
        // component type yields 0.
        double get(size_t i, size_t c) const {
            const unsigned char *p = data + i * stride;
            switch (type) {
            case TINYGLTF_COMPONENT_TYPE_FLOAT: {
                float f;
                std::memcpy(&f, p + 4 * c, 4);
                return f;
            }
            case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return normalized ? p[c] / 255.0 : p[c];
            case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
                uint16_t v;
                std::memcpy(&v, p + 2 * c, 2);
                return normalized ? v / 65535.0 : v;
            }
            case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
                uint32_t v;
                std::memcpy(&v, p + 4 * c, 4);
                return v;
            }
            case TINYGLTF_COMPONENT_TYPE_BYTE: {
                int8_t v;
                std::memcpy(&v, p + c, 1);
                // Signed normalised values map by dividing by the largest positive value, and the
                // one lower step is clamped: -128 / 127 becomes -1.
                return normalized ? std::max(v / 127.0, -1.0) : v;
            }
            case TINYGLTF_COMPONENT_TYPE_SHORT: {
                int16_t v;
                std::memcpy(&v, p + 2 * c, 2);
                return normalized ? std::max(v / 32767.0, -1.0) : v;
            }
            }
            return 0;
        }
        // Truncates the double; exact for any 8, 16 or 32-bit unsigned index.
        uint32_t index(size_t i) const { return (uint32_t)get(i, 0); }
    };

    // Checks an accessor against its buffer view and buffer before any byte is read; any failure
    // calls fail naming `what` and the accessor.
    View view(int accessor, const std::string &what, int want_type, std::initializer_list<int> comp_types) const {
        if (accessor < 0 || (size_t)accessor >= model.accessors.size())
            fail(what + ": accessor " + std::to_string(accessor) + " does not exist");
        const tinygltf::Accessor &a = model.accessors[accessor];
        const std::string name = what + " (accessor " + std::to_string(accessor) + ")";
        if (a.type != want_type) fail(name + ": type " + std::to_string(a.type) + " is not the one expected");
        if (std::find(comp_types.begin(), comp_types.end(), a.componentType) == comp_types.end())
            fail(name + ": component type " + std::to_string(a.componentType) + " is not supported here");
        if (a.sparse.isSparse) fail(name + ": sparse accessors are not supported");
        if (a.bufferView < 0 || (size_t)a.bufferView >= model.bufferViews.size())
            fail(name + ": no buffer view (accessors without data are not supported)");
        const tinygltf::BufferView &bv = model.bufferViews[a.bufferView];
        if (bv.buffer < 0 || (size_t)bv.buffer >= model.buffers.size())
            fail(name + ": buffer view " + std::to_string(a.bufferView) + " names no buffer");
        const tinygltf::Buffer &buf = model.buffers[bv.buffer];
        View v;
        v.type = a.componentType;
        v.normalized = a.normalized;
        v.comps = (size_t)tinygltf::GetNumComponentsInType(a.type);
        const int csize = tinygltf::GetComponentSizeInBytes(a.componentType);
        if (csize <= 0 || v.comps == 0) fail(name + ": unknown component layout");
        const size_t elem = v.comps * (size_t)csize;
        // A byte stride of 0 means elements are packed tightly, one element apart.
        v.stride = bv.byteStride ? bv.byteStride : elem;
        if (v.stride < elem || v.stride > 252) fail(name + ": byte stride " + std::to_string(v.stride) + " is invalid");
        v.count = a.count;
        // Written as a subtraction so that byteOffset + byteLength cannot overflow.
        if (bv.byteOffset > buf.data.size() || bv.byteLength > buf.data.size() - bv.byteOffset)
            fail(name + ": buffer view " + std::to_string(a.bufferView) + " reaches past its buffer of " +
                 std::to_string(buf.data.size()) + " bytes");
        if (v.count == 0) fail(name + ": no elements");
        if (a.byteOffset > bv.byteLength) fail(name + ": starts past its buffer view");
        // Computed in 64 bits; e.g. offset 0, 3 elements, stride 12 and element size 12 need 36
        // bytes of the view.
        const uint64_t need = (uint64_t)a.byteOffset + (uint64_t)(v.count - 1) * v.stride + elem;
        if (need > bv.byteLength)
            fail(name + ": " + std::to_string(v.count) + " elements reach past its buffer view of " +
                 std::to_string(bv.byteLength) + " bytes");
        v.data = buf.data.data() + bv.byteOffset + a.byteOffset;
        return v;
    }
};


// A node's local matrix, from its 16 numbers when given, otherwise from translation, rotation and
// scale, each defaulting to identity when absent or of the wrong length.
M4 node_transform(const tinygltf::Node &n) {
    if (n.matrix.size() == 16) {
        M4 r;
        for (int c = 0; c < 4; ++c)
            for (int row = 0; row < 4; ++row) r.m[row][c] = n.matrix[4 * c + row];  // column-major in glTF
        return r;
    }
    double t[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1}, s[3] = {1, 1, 1};
    if (n.translation.size() == 3) std::copy(n.translation.begin(), n.translation.end(), t);
    if (n.rotation.size() == 4) std::copy(n.rotation.begin(), n.rotation.end(), q);
    if (n.scale.size() == 3) std::copy(n.scale.begin(), n.scale.end(), s);
    return from_trs(t, q, s);
}

// Copies a loaded tinygltf model into the Scene stage by stage. walk_nodes must run first, because
// the later stages index sc.nodes and read_meshes follows sc.order.
struct GltfToScene {
    const tinygltf::Model &model;
    Scene &sc;
    Reader rd{model};
    size_t vertices_read = 0;  // over all primitives read, against kMaxRawVertices

    // Node links: indices in range, one parent each, no cycles; the scene's
    // nodes in an order where a parent comes before its children.
    void walk_nodes() {
        // Parent links are set while reading the children lists; a node named as a child twice, or
        // as its own child, fails right away.
        const size_t n = model.nodes.size();
        if (n == 0) fail("no nodes");
        sc.nodes.resize(n);
        for (size_t i = 0; i < n; ++i) sc.nodes[i].name = model.nodes[i].name;
        for (size_t i = 0; i < n; ++i)
            for (int c : model.nodes[i].children) {
                if (c < 0 || (size_t)c >= n) fail(sc.node_name((int)i) + ": child " + std::to_string(c) + " does not exist");
                if (sc.nodes[c].parent != -1 || c == (int)i)
                    fail(sc.node_name(c) + " has two parents or is its own child (node cycle)");
                sc.nodes[c].parent = (int)i;
                sc.nodes[i].children.push_back(c);
            }
        // A cycle leaves nodes that no root reaches.
        std::vector<int> roots;
        // A negative defaultScene falls back to scene 0; without scenes, every node without a
        // parent is a root.
        int scene = model.defaultScene >= 0 ? model.defaultScene : 0;
        if (!model.scenes.empty()) {
            if ((size_t)scene >= model.scenes.size()) fail("default scene " + std::to_string(scene) + " does not exist");
            for (int r : model.scenes[scene].nodes) {
                if (r < 0 || (size_t)r >= n) fail("scene node " + std::to_string(r) + " does not exist");
                if (sc.nodes[r].parent != -1) fail(sc.node_name(r) + " is a scene root and a child");
                roots.push_back(r);
            }
        } else {
            for (size_t i = 0; i < n; ++i)
                if (sc.nodes[i].parent == -1) roots.push_back((int)i);
        }
        std::vector<char> seen(n, 0);
        // Both roots and children are pushed in reverse, so the depth-first walk pops them in
        // listed order and every parent enters sc.order before its children.
        std::vector<int> stack(roots.rbegin(), roots.rend());
        while (!stack.empty()) {
            const int i = stack.back();
            stack.pop_back();
            // Also catches a root listed twice in the scene.
            if (seen[i]) fail(sc.node_name(i) + " is reached twice (node cycle)");
            seen[i] = 1;
            sc.order.push_back(i);
            sc.nodes[i].local = node_transform(model.nodes[i]);
            const tinygltf::Node &gn = model.nodes[i];
            Node &sn = sc.nodes[i];
            // Matrix nodes are marked, so that read_clips can refuse channels that animate them.
            sn.has_trs = gn.matrix.size() != 16;
            if (gn.translation.size() == 3) std::copy(gn.translation.begin(), gn.translation.end(), sn.t);
            if (gn.rotation.size() == 4) std::copy(gn.rotation.begin(), gn.rotation.end(), sn.q);
            if (gn.scale.size() == 3) std::copy(gn.scale.begin(), gn.scale.end(), sn.s);
            const auto &ch = model.nodes[i].children;
            for (auto it = ch.rbegin(); it != ch.rend(); ++it) stack.push_back(*it);
        }
        // An unreached node whose parent chain ends at -1 only lies outside the chosen scene and
        // is left out of sc.order; a chain still going after n+1 steps is a cycle. E.g. nodes 0
        // and 1 naming each other as a child: neither is a root, and the walk from 0 goes 0, 1, 0,
        // ... and fails.
        for (size_t i = 0; i < n; ++i)
            if (!seen[i] && sc.nodes[i].parent != -1) {
                // Nodes below a cycle are never reached from a root.
                int k = (int)i;
                for (size_t steps = 0; steps <= n && k >= 0; ++steps) k = sc.nodes[k].parent;
                if (k >= 0) fail(sc.node_name((int)i) + " lies on a node cycle");
            }
        compute_world(sc);
    }

    // Skins: joints in range, inverse bind matrices checked (identity when absent).
    // Clips: every channel's node, path, sampler and keys checked; weights
    // (morph targets) are left out.
    void read_clips() {
        for (size_t a = 0; a < model.animations.size(); ++a) {
            const tinygltf::Animation &anim = model.animations[a];
            Clip clip;
            clip.name = anim.name.empty() ? "clip " + std::to_string(a) : anim.name;
            const std::string what = "animation " + std::to_string(a);
            bool any = false;
            for (size_t c = 0; c < anim.channels.size(); ++c) {
                const tinygltf::AnimationChannel &ch = anim.channels[c];
                const std::string where = what + " channel " + std::to_string(c);
                // Morph-weight channels are skipped without a warning, and a clip holding only
                // those is dropped.
                if (ch.target_path == "weights") continue;
                ClipChannel out;
                if (ch.target_path == "translation") out.path = ClipChannel::kTranslation;
                else if (ch.target_path == "rotation") out.path = ClipChannel::kRotation;
                else if (ch.target_path == "scale") out.path = ClipChannel::kScale;
                else fail(where + ": unknown target path '" + excerpt(ch.target_path, 40) + "'");
                if (ch.target_node < 0 || (size_t)ch.target_node >= sc.nodes.size())
                    fail(where + ": target node " + std::to_string(ch.target_node) + " does not exist");
                if (!sc.nodes[ch.target_node].has_trs) fail(where + ": animates " + sc.node_name(ch.target_node) + ", which is given by a matrix");
                out.node = ch.target_node;
                if (ch.sampler < 0 || (size_t)ch.sampler >= anim.samplers.size())
                    fail(where + ": sampler " + std::to_string(ch.sampler) + " does not exist");
                const tinygltf::AnimationSampler &smp = anim.samplers[ch.sampler];
                // A cubic spline stores in-tangent, value and out-tangent for each key, hence
                // three outputs per key: 10 keys need 30 values.
                const bool cubic = smp.interpolation == "CUBICSPLINE";
                out.step = smp.interpolation == "STEP";
                const Reader::View in = rd.view(smp.input, where + " key times", TINYGLTF_TYPE_SCALAR, {TINYGLTF_COMPONENT_TYPE_FLOAT});
                const int type = out.path == ClipChannel::kRotation ? TINYGLTF_TYPE_VEC4 : TINYGLTF_TYPE_VEC3;
                const Reader::View v = rd.view(smp.output, where + " key values", type,
                                               {TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_COMPONENT_TYPE_BYTE,
                                                TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE, TINYGLTF_COMPONENT_TYPE_SHORT,
                                                TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT});
                if (in.count > kMaxClipKeys) fail(where + ": " + std::to_string(in.count) + " keys, more than " + std::to_string(kMaxClipKeys));
                if (v.count != in.count * (cubic ? 3 : 1))
                    fail(where + ": " + std::to_string(v.count) + " values for " + std::to_string(in.count) + " keys");
                for (size_t k = 0; k < in.count; ++k) {
                    const double t = in.get(k, 0);
                    // Times must be non-decreasing; equal neighbours are accepted.
                    if (!std::isfinite(t) || (k > 0 && !(t >= out.times.back()))) fail(where + ": key times are not finite and ascending");
                    out.times.push_back(t);
                    for (size_t i = 0; i < v.comps; ++i) {
                        // For a spline, element 3k+1 is the value between the two tangents.
                        const double x = v.get(cubic ? 3 * k + 1 : k, i);  // a spline's value, not its tangents
                        if (!std::isfinite(x)) fail(where + ": key value " + std::to_string(k) + " is not finite");
                        out.values.push_back(x);
                    }
                }
                // The clip's span is the union of all its channels' spans; `any` marks whether a
                // first channel has set it.
                clip.start = any ? std::min(clip.start, out.times.front()) : out.times.front();
                clip.end = any ? std::max(clip.end, out.times.back()) : out.times.back();
                any = true;
                clip.channels.push_back(std::move(out));
            }
            if (any) sc.clips.push_back(std::move(clip));
        }
    }

    void read_skins() {
        // Joints of all skins are range-checked before any skin is built.
        for (size_t s = 0; s < model.skins.size(); ++s)
            for (int j : model.skins[s].joints)
                if (j < 0 || (size_t)j >= model.nodes.size())
                    fail("skin " + std::to_string(s) + ": joint node " + std::to_string(j) + " does not exist");
        for (size_t s = 0; s < model.skins.size(); ++s) {
            const tinygltf::Skin &skin = model.skins[s];
            Skin out;
            out.name = skin.name;
            out.joints = skin.joints;
            // Joints without matrices keep identity; extra matrices beyond the joint count are
            // ignored.
            out.inverse_bind.assign(skin.joints.size(), identity4());
            if (skin.inverseBindMatrices >= 0) {
                const std::string what = "skin " + std::to_string(s) + " inverse bind matrices";
                const Reader::View v = rd.view(skin.inverseBindMatrices, what, TINYGLTF_TYPE_MAT4, {TINYGLTF_COMPONENT_TYPE_FLOAT});
                if (v.count < skin.joints.size())
                    fail(what + ": " + std::to_string(v.count) + " matrices for " + std::to_string(skin.joints.size()) + " joints");
                for (size_t k = 0; k < out.inverse_bind.size(); ++k) {
                    M4 &m = out.inverse_bind[k];
                    for (int c = 0; c < 4; ++c)
                        for (int r = 0; r < 4; ++r) m.m[r][c] = v.get(k, 4 * c + r);
                    M4 inv;
                    // The inverse is computed only to prove the matrix invertible, then thrown
                    // away.
                    if (!finite(m) || !inverse_affine(m, inv))
                        fail(what + ": matrix " + std::to_string(k) + " is not finite or not invertible");
                }
            }
            sc.skins.push_back(std::move(out));
        }
        for (size_t i = 0; i < model.nodes.size(); ++i) sc.nodes[i].skin = model.nodes[i].skin;
    }

    // The VRM humanoid map (VRM 1.0 and 0.x).
    void read_humanoid() {
        // VRM 1.0 keys humanBones by bone name, each with {"node": n}; VRM 0.x lists {"bone",
        // "node"} pairs in an array.
        auto ext = model.extensions.find("VRMC_vrm");
        if (ext != model.extensions.end() && ext->second.Has("humanoid")) {
            const tinygltf::Value &hb = ext->second.Get("humanoid").Get("humanBones");
            if (hb.IsObject())
                for (const std::string &k : hb.Keys()) {
                    const tinygltf::Value &n = hb.Get(k).Get("node");
                    if (n.IsInt()) sc.humanoid.push_back({k, n.GetNumberAsInt()}), sc.vrm_version = 2;
                }
        }
        ext = model.extensions.find("VRM");
        if (ext != model.extensions.end() && ext->second.Has("humanoid")) {
            const tinygltf::Value &hb = ext->second.Get("humanoid").Get("humanBones");
            if (hb.IsArray())
                for (size_t i = 0; i < hb.ArrayLen(); ++i) {
                    const tinygltf::Value &e = hb.Get((int)i);
                    if (e.Get("bone").IsString() && e.Get("node").IsInt()) {
                        sc.humanoid.push_back({e.Get("bone").Get<std::string>(), e.Get("node").GetNumberAsInt()});
                        // vrm_version stays 2 when both extensions are present, though the 0.x
                        // entries are still appended.
                        if (!sc.vrm_version) sc.vrm_version = 1;
                    }
                }
        }
    }

    // Meshes the scene's nodes use, each read once.
    void read_meshes() {
        // Maps a glTF mesh index to its Scene mesh, -1 while unread; nodes sharing a mesh share
        // one Scene mesh, and meshes on nodes outside sc.order are never read.
        std::vector<int> mesh_index(model.meshes.size(), -1);
        for (int ni : sc.order) {
            const tinygltf::Node &node = model.nodes[ni];
            if (node.mesh < 0) continue;
            if ((size_t)node.mesh >= model.meshes.size())
                fail(sc.node_name(ni) + ": mesh " + std::to_string(node.mesh) + " does not exist");
            if (mesh_index[node.mesh] < 0) {
                const tinygltf::Mesh &mesh = model.meshes[node.mesh];
                Mesh out;
                out.name = "mesh " + std::to_string(node.mesh) + (mesh.name.empty() ? "" : " '" + excerpt(mesh.name, 60) + "'");
                for (size_t pi = 0; pi < mesh.primitives.size(); ++pi) {
                    Primitive p;
                    p.name = out.name + " primitive " + std::to_string(pi);
                    read_primitive(mesh.primitives[pi], p);
                    out.primitives.push_back(std::move(p));
                }
                mesh_index[node.mesh] = (int)sc.meshes.size();
                sc.meshes.push_back(std::move(out));
            }
            sc.nodes[ni].mesh = mesh_index[node.mesh];
        }
    }

    // Runs `f`; a failure becomes the message kept in `into`.
    template <class F>
    static void keep_failure(std::string &into, F f) {
        // Only Fail is caught, so a primitive's problem is kept on the primitive instead of ending
        // the import; other exceptions pass through.
        try {
            f();
        } catch (const Fail &e) {
            into = e.what();
        }
    }

    void read_primitive(const tinygltf::Primitive &prim, Primitive &p) {
        const std::string &name = p.name;
        // An unset mode (-1) means triangles; points and lines are recorded in `skip`, not as an
        // error.
        const int mode = prim.mode < 0 ? TINYGLTF_MODE_TRIANGLES : prim.mode;
        if (mode != TINYGLTF_MODE_TRIANGLES && mode != TINYGLTF_MODE_TRIANGLE_STRIP && mode != TINYGLTF_MODE_TRIANGLE_FAN) {
            p.skip = name + ": points or lines (mode " + std::to_string(mode) + ") left out";
            return;
        }
        auto attr = [&](const char *a) {
            auto it = prim.attributes.find(a);
            return it == prim.attributes.end() ? -1 : it->second;
        };
        keep_failure(p.error, [&] {
            if (attr("POSITION") < 0) fail(name + ": no POSITION");
            const Reader::View pos = rd.view(attr("POSITION"), name + " POSITION", TINYGLTF_TYPE_VEC3, {TINYGLTF_COMPONENT_TYPE_FLOAT});
            Reader::View nrm;
            p.has_normal = attr("NORMAL") >= 0;
            if (p.has_normal) {
                nrm = rd.view(attr("NORMAL"), name + " NORMAL", TINYGLTF_TYPE_VEC3, {TINYGLTF_COMPONENT_TYPE_FLOAT});
                if (nrm.count != pos.count) fail(name + ": NORMAL count differs from POSITION count");
            }
            // The subtraction keeps the running total from overflowing; the total counts every
            // primitive read so far, even one whose weights or indices fail later.
            if (pos.count > kMaxRawVertices - vertices_read)
                fail(name + ": more than " + std::to_string(kMaxRawVertices) + " vertices read in all (a rig holds 8192)");
            vertices_read += pos.count;
            p.count = pos.count;
            p.position.resize(3 * p.count);
            for (size_t i = 0; i < p.count; ++i)
                for (size_t c = 0; c < 3; ++c) p.position[3 * i + c] = pos.get(i, c);
            if (p.has_normal) {
                p.normal.resize(3 * p.count);
                for (size_t i = 0; i < p.count; ++i)
                    for (size_t c = 0; c < 3; ++c) p.normal[3 * i + c] = nrm.get(i, c);
            }
        });
        // Weights and triangles need the vertex count, so they run only after positions are read;
        // each has its own error slot, so bad indices do not discard weights.
        if (!p.error.empty()) return;
        keep_failure(p.weights_error, [&] { read_weights(prim, p, attr); });
        keep_failure(p.index_error, [&] { read_triangles(prim, mode, p); });
    }

    template <class Attr>
    void read_weights(const tinygltf::Primitive &, Primitive &p, Attr attr) {
        const std::string &name = p.name;
        std::vector<Reader::View> joints, weights;
        // Sets are read from 0 up to 8 and stop at the first set with neither attribute: with set
        // 0 and set 2 but no set 1, set 2 is never read.
        for (int set = 0; set < 8; ++set) {
            const std::string js = "JOINTS_" + std::to_string(set), ws = "WEIGHTS_" + std::to_string(set);
            if (attr(js.c_str()) < 0 && attr(ws.c_str()) < 0) break;
            if (attr(js.c_str()) < 0 || attr(ws.c_str()) < 0) fail(name + ": " + js + " and " + ws + " come in pairs");
            joints.push_back(rd.view(attr(js.c_str()), name + " " + js, TINYGLTF_TYPE_VEC4,
                                     {TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE, TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT}));
            weights.push_back(rd.view(attr(ws.c_str()), name + " " + ws, TINYGLTF_TYPE_VEC4,
                                      {TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE,
                                       TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT}));
            if (joints.back().count != p.count || weights.back().count != p.count)
                fail(name + ": " + js + "/" + ws + " count differs from POSITION count");
            // Integer weights must be normalised so that they read as 0..1.
            if (weights.back().type != TINYGLTF_COMPONENT_TYPE_FLOAT && !weights.back().normalized)
                fail(name + ": " + ws + " integers must be normalized");
        }
        // Four slots per set; a primitive without sets gets 0 influences and empty arrays.
        p.influences = 4 * joints.size();
        p.joint.resize(p.influences * p.count);
        p.weight.resize(p.influences * p.count);
        for (size_t i = 0; i < p.count; ++i)
            for (size_t s = 0; s < joints.size(); ++s)
                for (int c = 0; c < 4; ++c) {
                    // Per vertex, `influences` slots in a row, set s starting at slot 4*s.
                    const size_t at = p.influences * i + 4 * s + (size_t)c;
                    p.weight[at] = weights[s].get(i, (size_t)c);
                    p.joint[at] = (uint32_t)joints[s].get(i, (size_t)c);
                }
    }

    void read_triangles(const tinygltf::Primitive &prim, int mode, Primitive &p) {
        const std::string &name = p.name;
        std::vector<uint32_t> idx;
        if (prim.indices >= 0) {
            const Reader::View iv = rd.view(prim.indices, name + " indices", TINYGLTF_TYPE_SCALAR,
                                            {TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE, TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT,
                                             TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT});
            // The count is checked before anything is read, so a huge index accessor fails at
            // once.
            if (iv.count > 3 * kMaxRawTriangles) fail(name + ": " + std::to_string(iv.count) + " indices, too many");
            for (size_t i = 0; i < iv.count; ++i) {
                const uint32_t k = iv.index(i);
                if (k >= p.count)
                    fail(name + ": index " + std::to_string(i) + " is " + std::to_string(k) + ", past the " +
                         std::to_string(p.count) + " vertices");
                idx.push_back(k);
            }
        } else {
            // Without indices, the vertices are taken in order.
            for (size_t i = 0; i < p.count; ++i) idx.push_back((uint32_t)i);
        }
        auto &tris = p.triangles;
        if (mode == TINYGLTF_MODE_TRIANGLES) {
            // One or two leftover indices are ignored: 7 indices give 2 triangles.
            for (size_t k = 0; k + 2 < idx.size(); k += 3) tris.push_back({idx[k], idx[k + 1], idx[k + 2]});
        } else if (mode == TINYGLTF_MODE_TRIANGLE_STRIP) {
            // Every odd triangle of a strip swaps its first two corners to keep one winding:
            // 0,1,2,3 gives (0,1,2) and (2,1,3).
            for (size_t k = 0; k + 2 < idx.size(); ++k)
                tris.push_back(k % 2 ? std::array<uint32_t, 3>{idx[k + 1], idx[k], idx[k + 2]}
                                     : std::array<uint32_t, 3>{idx[k], idx[k + 1], idx[k + 2]});
        } else {
            // A fan shares its first index: 0,1,2,3 gives (0,1,2) and (0,2,3).
            for (size_t k = 1; k + 1 < idx.size(); ++k) tris.push_back({idx[0], idx[k], idx[k + 1]});
        }
    }
};

}  // namespace

// Loads with tinygltf under the file callbacks above, after look_before_loading has vetted the
// version and required extensions, then fills `scene` through GltfToScene. On failure `error` is
// one line starting with `name`.
bool read_gltf(const std::vector<uint8_t> &bytes, const std::string &name, const std::string &base, Scene &scene,
               std::string &error) {
    tinygltf::Model model;
    tinygltf::TinyGLTF loader;
    // An empty `base` puts the callbacks in memory mode, where fs_exists refuses every external
    // file.
    FsContext ctx{base, {}};
    tinygltf::FsCallbacks fs{&fs_exists, &fs_expand, &fs_read, &fs_write, &ctx};
    loader.SetFsCallbacks(fs);
    loader.SetImageLoader(&no_image, nullptr);
    std::string err, warn;
    bool ok = false;
    try {
        const bool binary = bytes.size() >= 4 && std::memcmp(bytes.data(), "glTF", 4) == 0;
        // The loader takes the length as an unsigned int, so larger inputs are refused here.
        if (bytes.size() > 0xffffffffu) {
            error = name + ": too large";
            return false;
        }
        // Version and required extensions before the loader reads the rest.
        const std::string why = look_before_loading(bytes);
        if (!why.empty()) {
            error = name + ": " + why;
            return false;
        }
        if (binary)
            ok = loader.LoadBinaryFromMemory(&model, &err, &warn, bytes.data(), (unsigned)bytes.size(), base);
        else
            ok = loader.LoadASCIIFromString(&model, &err, &warn, reinterpret_cast<const char *>(bytes.data()),
                                            (unsigned)bytes.size(), base);
    } catch (const std::exception &e) {
        err = e.what();
        ok = false;
    }
    // Set even on failure, so the caller still learns which external files were read.
    scene.external_files = ctx.files;
    // A refusal comes before a read failure, and both come before the loader's own text, which
    // would be less specific after a callback said no.
    if (!ok || !ctx.refused.empty()) {
        error = name + ": " + first_line(!ctx.refused.empty() ? ctx.refused
                                         : !ctx.unread.empty() ? ctx.unread
                                                               : loader_message(err));
        return false;
    }
    return guarded(name, error, [&] {
        GltfToScene g{model, scene};
        // glTF positions are in metres, so the scale starts at 1.
        scene.unit_metres = 1;
        scene.unit_source = "glTF is in metres";
        g.walk_nodes();
        g.read_skins();
        g.read_humanoid();
        g.read_meshes();
        // A broken clip fails only what uses clips (zrv motion), not an import.
        try {
            g.read_clips();
        } catch (const Fail &e) {
            scene.clips.clear();
            scene.clip_error = first_line(e.what());
        }
    });
}

}  // namespace zimport
