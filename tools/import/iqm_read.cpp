/*
 * Reads an IQM version 2 file into a Scene: joints become nodes with rest transforms, one skin
 * covers every joint, each mesh becomes one node with one primitive, and poses with frames become
 * clips. Every offset and count is checked against the header's file size before it is read, and
 * all vectors, quaternions and scales are turned from Z-up to Y-up as they are read, with triangle
 * winding reversed. IqmToScene holds the bytes, the scene it fills, the header and the vertex
 * arrays it picked; read() runs header, joints, compute_world, skin, vertex_arrays, meshes and
 * clips in that order, keeping a clip error in clip_error instead of failing. read_iqm_animations
 * reads only the header and clips, playing them on the joints of a model already read.
 */
#include "iqm_read.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "stages.h"

namespace zimport {
namespace {

// 16 bytes of magic plus 27 four-byte fields: 16 + 108 = 124.
constexpr uint64_t kHeaderBytes = 124;
// Records a file may hold; a rig takes 256 bones, and the joint map refuses
// more with the count.
constexpr uint32_t kMaxJoints = 1u << 16, kMaxMeshes = 1u << 16, kMaxVertexArrays = 1u << 10;
// Keys all clips may hold together (about 170 MB): animations may share the
// file's frames, so the frame data alone does not bound them.
constexpr uint64_t kMaxKeysInAll = 1u << 22;

// Vertex array type codes the reader keeps; codes 1, 3 and 6 and those from kCustom up are read
// past.
enum : uint32_t { kPosition = 0, kNormal = 2, kBlendIndexes = 4, kBlendWeights = 5, kCustom = 0x10 };
// Component format codes 0 to 8, in the order kFormatName and kFormatBytes are indexed by.
enum : uint32_t { kByte, kUbyte, kShort, kUshort, kInt, kUint, kHalf, kFloat, kDouble };
const char *const kFormatName[] = {"byte", "ubyte", "short", "ushort", "int", "uint", "half", "float", "double"};
// Bytes per component, by format code: a ushort (3) takes 2, a double (8) takes 8.
const uint64_t kFormatBytes[] = {1, 1, 2, 2, 4, 4, 2, 4, 8};
// Names for type codes 0 to 6, used only in messages.
const char *const kTypeName[] = {"position", "texcoord", "normal", "tangent", "blend indexes", "blend weights", "color"};

// The header after its 16-byte magic: 27 little-endian u32, in file order.
struct Header {
    // Field order must match the file's, since header() copies 27 words read in order straight
    // over this struct.
    uint32_t version, filesize, flags, num_text, ofs_text, num_meshes, ofs_meshes, num_vertexarrays, num_vertexes,
        ofs_vertexarrays, num_triangles, ofs_triangles, ofs_adjacency, num_joints, ofs_joints, num_poses, ofs_poses,
        num_anims, ofs_anims, num_frames, num_framechannels, ofs_frames, ofs_bounds, num_comment, ofs_comment,
        num_extensions, ofs_extensions;
};
static_assert(sizeof(Header) == 27 * 4, "27 fields, no padding");

// The file's bytes up to the header's file size. Reads are little-endian and
// unaligned; every one lies in a block checked by block() first.
struct File {
    // Points into the caller's bytes, which must outlive the File.
    const uint8_t *p = nullptr;
    // Set to the header's file size, which header() has checked is no more than the bytes held.
    uint64_t size = 0;

    // Built byte by byte, so neither the host's byte order nor alignment matters.
    uint32_t u32(uint64_t at) const {
        return (uint32_t)p[at] | (uint32_t)p[at + 1] << 8 | (uint32_t)p[at + 2] << 16 | (uint32_t)p[at + 3] << 24;
    }
    int32_t i32(uint64_t at) const { return (int32_t)u32(at); }
    uint16_t u16(uint64_t at) const { return (uint16_t)(p[at] | p[at + 1] << 8); }
    float f32(uint64_t at) const {
        const uint32_t b = u32(at);
        float v;
        std::memcpy(&v, &b, 4);
        return v;
    }
    double f64(uint64_t at) const {
        // Low word first, as little-endian order puts it.
        const uint64_t b = u32(at) | (uint64_t)u32(at + 4) << 32;
        double v;
        std::memcpy(&v, &b, 8);
        return v;
    }
    // `count` records of `each` bytes at `offset` lie inside the file; by
    // division, so that no product or sum can wrap.
    void block(const std::string &what, uint64_t offset, uint64_t count, uint64_t each) const {
        if (count == 0) return;
        // Example: size 1000, offset 900, each 12: (1000 - 900) / 12 = 8, so 8 records fit and 9
        // fail. A zero count passes at any offset.
        if (offset > size || count > (size - offset) / each)
            fail(what + ": " + std::to_string(count) + " x " + std::to_string(each) + " bytes at offset " +
                 std::to_string(offset) + " run past the end of the file (" + std::to_string(size) + " bytes)");
    }
};

// One vertex array the reader uses.
struct Array {
    bool present = false;
    // format is one of the codes above; size is components per vertex.
    uint32_t format = 0, size = 0;
    uint64_t offset = 0;
    std::string what;  // "vertex array 3 (blend indexes)", for messages
};

// Component c of vertex v (a block already checked), integers as they are.
double component(const File &f, const Array &a, uint64_t v, uint32_t c) {
    // Example: a ushort array of size 4, vertex 2, component 1 lies (2 * 4 + 1) * 2 = 18 bytes
    // past the array's offset. Integer formats come back unscaled; meshes() divides weights
    // itself.
    const uint64_t at = a.offset + (v * a.size + c) * kFormatBytes[a.format];
    switch (a.format) {
    case kByte: return (int8_t)f.p[at];
    case kUbyte: return f.p[at];
    case kShort: return (int16_t)f.u16(at);
    case kUshort: return f.u16(at);
    case kInt: return f.i32(at);
    case kUint: return f.u32(at);
    case kFloat: return f.f32(at);
    case kDouble: return f.f64(at);
    }
    return 0;  // half: refused before anything is read
}

// Z-up to Y-up: (x, y, z) -> (x, z, -y). A local transform L = T R S becomes
// U L U^T: its translation turns, its rotation's axis turns (the angle stays),
// and its scale's y and z swap.
void up_vector(double *v) {
    // Example: (1, 2, 3) becomes (1, 3, -2). Applied to a quaternion's first three values it turns
    // the axis and leaves w alone.
    const double y = v[1];
    v[1] = v[2], v[2] = -y;
}
void up_scale(double *s) { std::swap(s[1], s[2]); }

// A quaternion made unit; false when it is zero or not finite.
bool unit_quaternion(double *q) {
    // A NaN norm fails the first test too, since every comparison with NaN is false. Example: (0,
    // 0, 0, 2) becomes (0, 0, 0, 1).
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!(n > 1e-12) || !std::isfinite(n)) return false;
    for (int k = 0; k < 4; ++k) q[k] /= n;
    return true;
}

bool all_finite(const double *v, int n) {
    for (int k = 0; k < n; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

// Gives " 'Body'" to follow a label, or nothing for an empty name.
std::string named(const std::string &name) { return name.empty() ? "" : " '" + excerpt(name, 60) + "'"; }

// Holds the input bytes and the scene it fills by reference; the members after them are filled by
// header(), vertex_arrays() and joints() or borrow_joints(), in the order read() or
// read_iqm_animations() calls them.
struct IqmToScene {
    const std::vector<uint8_t> &bytes;
    Scene &sc;
    File f;
    Header h{};
    Array pos, nrm, idx, wgt;
    // The joints the poses drive: the node of each and the joint its parent
    // is (-1 for a root). The file's own, or those of the model an animation
    // file without joints was made for (--skeleton).
    std::vector<int> joint_node, joint_parent;
    // Set by borrow_joints; in clips() it changes only the wording of messages.
    bool borrowed = false;

    // Checks run in order: enough bytes for a header, the magic, version 2, then a file size
    // between the header's and the bytes held. Counts are capped before any block is checked, and
    // f.size is set first so each block is bounded by the header's file size. Record sizes: meshes
    // 24, vertex arrays 20, triangles and adjacency 12, joints 48, poses 88, animations 20, frame
    // values 2, bounds 32.
    void header() {
        if (bytes.size() < kHeaderBytes)
            fail("an IQM header takes " + std::to_string(kHeaderBytes) + " bytes, the file has " + std::to_string(bytes.size()));
        if (std::memcmp(bytes.data(), "INTERQUAKEMODEL\0", 16) != 0) fail("not an IQM file (no INTERQUAKEMODEL magic)");
        uint32_t fields[27];
        f.p = bytes.data();
        // The 27 words end at byte 16 + 27 * 4 = 124, inside the length checked above.
        for (int k = 0; k < 27; ++k) fields[k] = f.u32(16 + 4 * (uint64_t)k);
        std::memcpy(&h, fields, sizeof h);
        if (h.version != 2)
            fail("IQM version " + std::to_string(h.version) + "; this reader takes version 2 (export the model again as IQM 2)");
        if (h.filesize > bytes.size())
            fail("the header says the file has " + std::to_string(h.filesize) + " bytes, it has " + std::to_string(bytes.size()) + ": cut short");
        if (h.filesize < kHeaderBytes) fail("the header's file size " + std::to_string(h.filesize) + " is smaller than the header");
        f.size = h.filesize;
        const struct {
            uint32_t count;
            uint64_t limit;
            const char *what;
        } limits[] = {{h.num_joints, kMaxJoints, "joints"},           {h.num_poses, kMaxJoints, "poses"},
                      {h.num_meshes, kMaxMeshes, "meshes"},           {h.num_vertexarrays, kMaxVertexArrays, "vertex arrays"},
                      {h.num_vertexes, kMaxRawVertices, "vertices"},  {h.num_triangles, kMaxRawTriangles, "triangles"},
                      {h.num_anims, kMaxClips, "animations"}};
        for (const auto &l : limits)
            if (l.count > l.limit)
                fail(std::to_string(l.count) + " " + l.what + ", more than the " + std::to_string(l.limit) + " this reader takes");
        f.block("text", h.ofs_text, h.num_text, 1);
        f.block("meshes", h.ofs_meshes, h.num_meshes, 24);
        f.block("vertex arrays", h.ofs_vertexarrays, h.num_vertexarrays, 20);
        f.block("triangles", h.ofs_triangles, h.num_triangles, 12);
        // Adjacency and bounds are bounded only when their offset is not zero; nothing here reads
        // them.
        if (h.ofs_adjacency) f.block("triangle adjacency", h.ofs_adjacency, h.num_triangles, 12);
        f.block("joints", h.ofs_joints, h.num_joints, 48);
        f.block("poses", h.ofs_poses, h.num_poses, 88);
        f.block("animations", h.ofs_anims, h.num_anims, 20);
        // Both counts are 32-bit, so their product fits in 64 bits without wrapping.
        f.block("frames", h.ofs_frames, (uint64_t)h.num_frames * h.num_framechannels, 2);
        if (h.ofs_bounds) f.block("frame bounds", h.ofs_bounds, h.num_frames, 32);
        f.block("comment", h.ofs_comment, h.num_comment, 1);
    }

    // A name: a NUL-terminated string inside the text block.
    std::string text(uint32_t offset, const std::string &what) const {
        // An empty text block with offset 0 gives an empty name. The NUL search stops at the
        // block's end: with 10 text bytes and offset 4, it looks at 6 bytes.
        if (h.num_text == 0 && offset == 0) return "";
        if (offset >= h.num_text)
            fail(what + ": its name at text offset " + std::to_string(offset) + " lies past the text block (" +
                 std::to_string(h.num_text) + " bytes)");
        const uint8_t *s = f.p + h.ofs_text + offset;
        const void *nul = std::memchr(s, 0, h.num_text - offset);
        if (!nul) fail(what + ": its name at text offset " + std::to_string(offset) + " runs past the text block (no NUL ends it)");
        return std::string((const char *)s, (const char *)nul);
    }

    // Joints: nodes with their rest transforms, each parent before its child.
    void joints() {
        // Each 48-byte record holds a name offset, a parent, then ten floats: translation (3),
        // rotation quaternion (4), scale (3). A negative parent means a root; a parent must have a
        // smaller index, so node index equals joint index and sc.order comes out parents first, as
        // compute_world needs.
        for (uint32_t j = 0; j < h.num_joints; ++j) {
            const uint64_t at = h.ofs_joints + 48 * (uint64_t)j;
            Node n;
            n.name = text(f.u32(at), "joint " + std::to_string(j));
            const std::string what = "joint " + std::to_string(j) + named(n.name);
            const int32_t parent = f.i32(at + 4) < 0 ? -1 : f.i32(at + 4);
            if (parent >= (int32_t)j)
                fail(what + ": its parent " + std::to_string(parent) + " does not come before it (a parent must come first)");
            double v[10];
            for (int k = 0; k < 10; ++k) v[k] = f.f32(at + 8 + 4 * (uint64_t)k);
            if (!all_finite(v, 10)) fail(what + ": its rest transform is not finite");
            if (!unit_quaternion(v + 3)) fail(what + ": its rest rotation is zero");
            // Converted after the quaternion is made unit, so the node gets a unit rotation in
            // Y-up axes.
            up_vector(v), up_vector(v + 3), up_scale(v + 7);
            std::copy(v, v + 3, n.t), std::copy(v + 3, v + 7, n.q), std::copy(v + 7, v + 10, n.s);
            n.has_trs = true;
            n.local = from_trs(n.t, n.q, n.s);
            n.parent = parent;
            // parent < j, so its node is already in sc.nodes.
            if (parent >= 0) sc.nodes[parent].children.push_back((int)j);
            joint_node.push_back((int)j), joint_parent.push_back(parent);
            sc.nodes.push_back(n);
            sc.order.push_back((int)j);
        }
    }

    // One skin over every joint, bound at the rest pose the meshes are given in.
    void skin() {
        // Reads sc.world, so compute_world must have run after joints(); joint j is node j since
        // joints are the first nodes. Each inverse bind is the inverse of the joint's rest world,
        // so meshes bind in the rest pose.
        if (h.num_joints == 0) return;
        Skin s;
        for (uint32_t j = 0; j < h.num_joints; ++j) {
            M4 inv;
            if (!inverse_affine(sc.world[j], inv)) fail(sc.node_name((int)j) + ": its rest transform is singular (a zero scale)");
            s.joints.push_back((int)j);
            s.inverse_bind.push_back(inv);
        }
        sc.skins.push_back(std::move(s));
    }

    void vertex_arrays() {
        for (uint32_t k = 0; k < h.num_vertexarrays; ++k) {
            const uint64_t at = h.ofs_vertexarrays + 20 * (uint64_t)k;
            // Each 20-byte record holds type, a word at +4 that is not read, format, components
            // per vertex and byte offset.
            const uint32_t type = f.u32(at), format = f.u32(at + 8), size = f.u32(at + 12), offset = f.u32(at + 16);
            const std::string what = "vertex array " + std::to_string(k) + " (" +
                                     (type < 7 ? kTypeName[type] : type >= kCustom ? "custom" : "type " + std::to_string(type)) + ")";
            if (format > kDouble) fail(what + ": unknown component format " + std::to_string(format));
            // Every array is bounded, used or not; format was checked first since it indexes
            // kFormatBytes.
            f.block(what, offset, (uint64_t)h.num_vertexes * size, kFormatBytes[format]);
            Array *slot = type == kPosition ? &pos : type == kNormal ? &nrm : type == kBlendIndexes ? &idx : type == kBlendWeights ? &wgt : nullptr;
            if (!slot) continue;  // texture coordinates, tangents, colours, custom data: not used
            // Only one array of each kept kind is allowed; a second fails.
            if (slot->present) fail(what + ": a second array of this kind");
            *slot = Array{true, format, size, offset, what};
        }
        // Checks a present array's format against the allowed list and its size against lo to hi;
        // an absent array passes.
        auto take = [](const Array &a, std::initializer_list<uint32_t> formats, uint32_t lo, uint32_t hi, const char *want) {
            if (!a.present) return;
            bool ok = false;
            for (uint32_t fm : formats) ok |= a.format == fm;
            if (!ok || a.size < lo || a.size > hi)
                fail(a.what + ": " + kFormatName[a.format] + " x " + std::to_string(a.size) + "; this reader takes " + want);
        };
        take(pos, {kFloat, kDouble}, 3, 3, "float or double x 3");
        take(nrm, {kFloat, kDouble}, 3, 3, "float or double x 3");
        take(idx, {kUbyte, kUshort, kUint}, 1, 8, "ubyte, ushort or uint x 1 to 8");
        take(wgt, {kUbyte, kUshort, kFloat, kDouble}, 1, 8, "ubyte or ushort (normalised), float or double x 1 to 8");
        // Blend arrays come as a pair with the same component count, since meshes() reads index c
        // together with weight c.
        if (idx.present != wgt.present) fail(idx.present ? "blend indexes without blend weights" : "blend weights without blend indexes");
        if (idx.present && idx.size != wgt.size)
            fail("blend indexes x " + std::to_string(idx.size) + " but blend weights x " + std::to_string(wgt.size));
        // A position array may be missing only when there are no meshes or no vertices.
        if (h.num_meshes > 0 && h.num_vertexes > 0 && !pos.present) fail("vertices without a position array");
    }

    struct MeshRecord {
        std::string name, label;  // the file's name; "mesh 2 'Body'" for messages
        uint32_t first_vertex, vertices, first_triangle, triangles;
    };

    // The mesh records, each range inside the file's vertices and triangles,
    // before any is read: meshes may share vertices and triangles, so what all
    // of them read together is bounded too.
    std::vector<MeshRecord> mesh_records() const {
        // Each 24-byte record holds a name offset, a word at +4 that is not read, then first
        // vertex, vertex count, first triangle and triangle count. Sums are taken in 64 bits. The
        // running totals are tested by subtraction so they cannot wrap, and overlapping meshes
        // count shared ranges again, so all reads together stay within kMaxRawVertices and
        // kMaxRawTriangles.
        std::vector<MeshRecord> out;
        uint64_t vertices_read = 0, triangles_read = 0;
        for (uint32_t m = 0; m < h.num_meshes; ++m) {
            const uint64_t at = h.ofs_meshes + 24 * (uint64_t)m;
            MeshRecord r;
            r.name = text(f.u32(at), "mesh " + std::to_string(m));
            r.label = "mesh " + std::to_string(m) + named(r.name);
            r.first_vertex = f.u32(at + 8), r.vertices = f.u32(at + 12), r.first_triangle = f.u32(at + 16), r.triangles = f.u32(at + 20);
            if ((uint64_t)r.first_vertex + r.vertices > h.num_vertexes)
                fail(r.label + ": its " + std::to_string(r.vertices) + " vertices from vertex " + std::to_string(r.first_vertex) +
                     " run past the file's " + std::to_string(h.num_vertexes));
            if ((uint64_t)r.first_triangle + r.triangles > h.num_triangles)
                fail(r.label + ": its " + std::to_string(r.triangles) + " triangles from triangle " + std::to_string(r.first_triangle) +
                     " run past the file's " + std::to_string(h.num_triangles));
            if (r.vertices > kMaxRawVertices - vertices_read || r.triangles > kMaxRawTriangles - triangles_read)
                fail(r.label + ": more than " + std::to_string(kMaxRawVertices) + " vertices or " +
                     std::to_string(kMaxRawTriangles) + " triangles read in all");
            vertices_read += r.vertices, triangles_read += r.triangles;
            out.push_back(std::move(r));
        }
        return out;
    }

    // Meshes: one node each (skinned when the file has blend data and
    // joints), with the mesh's own vertices; triangles name the file's
    // vertices and must stay inside their mesh's.
    void meshes() {
        // Blend data is used only when there are joints for it to name; without joints, meshes
        // come out unskinned. Integer weights are normalised: a ubyte 255 gives 1.0, 51 gives 0.2.
        const bool skinned = idx.present && h.num_joints > 0;
        const double weight_unit = wgt.format == kUbyte ? 255.0 : wgt.format == kUshort ? 65535.0 : 1.0;
        for (const MeshRecord &r : mesh_records()) {
            const uint32_t first_vertex = r.first_vertex, vertices = r.vertices, first_triangle = r.first_triangle;
            const uint64_t vertex_end = (uint64_t)first_vertex + vertices, triangle_end = (uint64_t)first_triangle + r.triangles;
            Node node;
            node.name = r.name;
            Mesh mesh;
            mesh.name = r.label;
            Primitive p;
            p.name = mesh.name;
            p.count = vertices;
            p.has_normal = nrm.present;
            p.position.resize(3 * (size_t)vertices);
            if (p.has_normal) p.normal.resize(3 * (size_t)vertices);
            // Vertices are copied from the file's range starting at first_vertex, so vertex 0 of
            // the primitive is the file's vertex first_vertex.
            for (uint64_t v = 0; v < vertices; ++v)
                for (int c = 0; c < 3; ++c) {
                    p.position[3 * v + c] = component(f, pos, first_vertex + v, c);
                    if (p.has_normal) p.normal[3 * v + c] = component(f, nrm, first_vertex + v, c);
                }
            for (uint64_t v = 0; v < vertices; ++v) {
                up_vector(&p.position[3 * v]);
                if (p.has_normal) up_vector(&p.normal[3 * v]);
            }
            if (skinned) {
                p.influences = idx.size;
                p.joint.resize(idx.size * (size_t)vertices);
                p.weight.resize(idx.size * (size_t)vertices);
                for (uint64_t v = 0; v < vertices; ++v)
                    for (uint32_t c = 0; c < idx.size; ++c) {
                        const double j = component(f, idx, first_vertex + v, c), w = component(f, wgt, first_vertex + v, c) / weight_unit;
                        // An index is checked only when its weight is not 0; an index with weight
                        // 0 is stored as read.
                        if (w != 0 && j >= h.num_joints)
                            fail(mesh.name + ": vertex " + std::to_string(first_vertex + v) + " has blend index " +
                                 std::to_string((uint64_t)j) + ", past the file's " + std::to_string(h.num_joints) + " joints");
                        p.joint[idx.size * v + c] = (uint32_t)j;
                        p.weight[idx.size * v + c] = w;
                    }
            }
            p.triangles.reserve(r.triangles);
            for (uint64_t t = first_triangle; t < triangle_end; ++t) {
                uint32_t corner[3];
                for (int c = 0; c < 3; ++c) {
                    // Triangle t's three u32 corners start 12 * t bytes into the triangle block.
                    corner[c] = f.u32(h.ofs_triangles + 12 * t + 4 * (uint64_t)c);
                    if (corner[c] >= h.num_vertexes)
                        fail("triangle " + std::to_string(t) + " names vertex " + std::to_string(corner[c]) + ", past the file's " +
                             std::to_string(h.num_vertexes) + " vertices");
                    if (corner[c] < first_vertex || corner[c] >= vertex_end)
                        fail(mesh.name + ": triangle " + std::to_string(t) + " names vertex " + std::to_string(corner[c]) +
                             ", outside the mesh's vertices " + std::to_string(first_vertex) + " to " + std::to_string(vertex_end - 1));
                    // Rebased to the primitive: with first_vertex 100, corner 105 becomes 5.
                    corner[c] -= first_vertex;
                }
                // (a, b, c) is stored as (a, c, b).
                p.triangles.push_back({corner[0], corner[2], corner[1]});  // clockwise -> counter-clockwise
            }
            mesh.primitives.push_back(std::move(p));
            node.mesh = (int)sc.meshes.size();
            // skinned implies num_joints > 0, so skin() has pushed the skin used here as skin 0.
            node.skin = skinned ? 0 : -1;
            sc.meshes.push_back(std::move(mesh));
            // Mesh nodes come after all joints in nodes and order, and no parent is set for them
            // here.
            sc.order.push_back((int)sc.nodes.size());
            sc.nodes.push_back(std::move(node));
        }
    }

    struct Pose {
        // Bit k set means channel k reads a value from each frame; that value becomes offset +
        // value * scale.
        uint32_t mask = 0;
        double offset[10], scale[10];
    };

    // Animations: the poses' channel masks against the frames, then each
    // animation's frame range; a key per frame for each animated path of a
    // joint, one key for a path its pose holds constant.
    void clips() {
        // Needs one pose per joint with the same parent and, when there are frames, as many values
        // per frame as set mask bits over all poses. Frame values are read joint by joint, and
        // within a joint by set channel from 0 to 9.
        if (h.num_anims == 0) return;
        const uint32_t joints = (uint32_t)joint_node.size();
        if (joints == 0)
            fail(std::to_string(h.num_anims) + " animation(s) of " + std::to_string(h.num_poses) +
                 " poses but no joints to play them on: an animation file made for a model; give that model with "
                 "--skeleton MODEL");
        if (h.num_poses != joints)
            fail(std::to_string(h.num_poses) + " poses for " + (borrowed ? "the model's " : "") + std::to_string(joints) +
                 " joints: animations need one pose per joint" +
                 (borrowed ? " (--skeleton: not the model this animation file was made for?)" : ""));
        std::vector<Pose> poses(h.num_poses);
        uint64_t channels = 0;
        for (uint32_t j = 0; j < h.num_poses; ++j) {
            const uint64_t at = h.ofs_poses + 88 * (uint64_t)j;
            const int32_t parent = f.i32(at) < 0 ? -1 : f.i32(at);
            const std::string what = "pose " + std::to_string(j);
            if (parent != joint_parent[j])
                fail(what + ": its parent " + std::to_string(parent) + " differs from " +
                     (borrowed ? "the model's joint " + std::to_string(j) + named(sc.nodes[joint_node[j]].name) + ", whose parent is " +
                                     std::to_string(joint_parent[j]) + " (--skeleton: not the model this animation file was made for?)"
                               : "joint " + std::to_string(j) + "'s, " + std::to_string(joint_parent[j])));
            Pose &p = poses[j];
            p.mask = f.u32(at + 4);
            // Any bit from 10 up, such as 0x400, fails.
            if (p.mask >> 10) fail(what + ": its channel mask " + std::to_string(p.mask) + " sets bits past the 10 channels");
            for (int k = 0; k < 10; ++k) {
                p.offset[k] = f.f32(at + 8 + 4 * (uint64_t)k);
                p.scale[k] = f.f32(at + 48 + 4 * (uint64_t)k);
                channels += p.mask >> k & 1;
            }
            if (!all_finite(p.offset, 10) || !all_finite(p.scale, 10)) fail(what + ": a channel offset or scale is not finite");
        }
        if (h.num_frames > 0 && channels != h.num_framechannels)
            fail("the poses' channel masks need " + std::to_string(channels) + " values per frame, the frames hold " +
                 std::to_string(h.num_framechannels) + (channels > h.num_framechannels ? " (frame data too short)" : ""));
        uint64_t keys = 0;
        for (uint32_t a = 0; a < h.num_anims; ++a) {
            const uint64_t at = h.ofs_anims + 20 * (uint64_t)a;
            Clip clip;
            clip.name = text(f.u32(at), "animation " + std::to_string(a));
            const std::string what = "animation " + std::to_string(a) + named(clip.name);
            const uint32_t first = f.u32(at + 4), frames = f.u32(at + 8);
            const double rate = f.f32(at + 12);
            if ((uint64_t)first + frames > h.num_frames)
                fail(what + ": its " + std::to_string(frames) + " frames from frame " + std::to_string(first) +
                     " run past the file's " + std::to_string(h.num_frames));
            // Tested before the empty-animation skip, so a bad rate fails even with no frames.
            if (!(std::isfinite(rate) && rate > 0)) fail(what + ": its frame rate " + std::to_string(rate) + " is not above 0");
            if (frames == 0) continue;  // nothing to play
            if (frames > kMaxClipKeys) fail(what + ": " + std::to_string(frames) + " frames, more than " + std::to_string(kMaxClipKeys));
            if (clip.name.empty()) clip.name = "clip " + std::to_string(a);
            // Example: 31 frames at 30 per second end at 30 / 30 = 1 s.
            clip.end = (frames - 1) / rate;
            // Channels per joint: translation, rotation, scale; masks 0-2, 3-6, 7-9.
            const uint32_t path_mask[3] = {0x7, 0x78, 0x380};
            for (uint32_t j = 0; j < joints; ++j)
                for (int k = 0; k < 3; ++k) keys += poses[j].mask & path_mask[k] ? frames : 1;
            if (keys > kMaxKeysInAll) fail("the animations hold more than " + std::to_string(kMaxKeysInAll) + " keys in all");
            clip.channels.resize(3 * (size_t)joints);
            for (uint32_t j = 0; j < joints; ++j)
                for (int k = 0; k < 3; ++k) {
                    ClipChannel &c = clip.channels[3 * j + k];
                    c.node = joint_node[j];
                    c.path = (ClipChannel::Path)k;
                    const uint32_t n = poses[j].mask & path_mask[k] ? frames : 1;
                    c.times.reserve(n);
                    c.values.reserve(n * (k == 1 ? 4 : 3));
                }
            for (uint32_t k = 0; k < frames; ++k) {
                // Frame first + k starts num_framechannels two-byte values after the one before
                // it; cursor then steps 2 bytes for each set channel.
                uint64_t cursor = h.ofs_frames + 2 * ((uint64_t)first + k) * h.num_framechannels;
                for (uint32_t j = 0; j < joints; ++j) {
                    const Pose &p = poses[j];
                    double v[10];
                    for (int ch = 0; ch < 10; ++ch) {
                        v[ch] = p.offset[ch];
                        // An unset channel keeps its offset alone.
                        if (p.mask >> ch & 1) v[ch] += f.u16(cursor) * p.scale[ch], cursor += 2;
                    }
                    if (!all_finite(v, 10) || !unit_quaternion(v + 3))
                        fail(what + ": frame " + std::to_string(k) + " of joint " + std::to_string(j) + " is not finite or its rotation is zero");
                    up_vector(v), up_vector(v + 3), up_scale(v + 7);
                    for (int path = 0; path < 3; ++path) {
                        ClipChannel &c = clip.channels[3 * j + path];
                        // A path with no animated channel keeps just its frame-0 key.
                        if (k > 0 && !(p.mask & path_mask[path])) continue;
                        c.times.push_back(k / rate);
                        // Value start per path: translation 0, rotation 3 (four values), scale 7.
                        const int from = path == 0 ? 0 : path == 1 ? 3 : 7;
                        c.values.insert(c.values.end(), v + from, v + from + (path == 1 ? 4 : 3));
                    }
                }
            }
            sc.clips.push_back(std::move(clip));
        }
    }

    // The joints of `model` an animation file without joints was made for:
    // its first skin's, in order (an IQM model's skin lists every joint in
    // file order), each joint's parent the skin's joint its node hangs from.
    void borrow_joints(const Scene &model) {
        // Refuses a file with joints of its own. Example: skin [3, 5, 8], node 8's parent 5 gives
        // joint 2 the parent 1; a parent outside the skin becomes -1.
        if (h.num_joints > 0)
            fail("--skeleton: the file has its own " + std::to_string(h.num_joints) +
                 " joints (--skeleton is for an animation file without joints)");
        if (model.skins.empty() || model.skins[0].joints.empty()) fail("--skeleton: the model has no skin, so no joints to play on");
        const std::vector<int> &skin = model.skins[0].joints;
        joint_node = skin;
        for (int node : skin) {
            const int parent = model.nodes[(size_t)node].parent;
            const auto at = std::find(skin.begin(), skin.end(), parent);
            joint_parent.push_back(parent >= 0 && at != skin.end() ? (int)(at - skin.begin()) : -1);
        }
        borrowed = true;
    }

    // header comes first; the first compute_world comes before skin, which reads sc.world;
    // vertex_arrays comes before meshes, which reads the arrays it picks.
    void read() {
        header();
        joints();
        compute_world(sc);
        skin();
        vertex_arrays();
        meshes();
        compute_world(sc);  // again, with the mesh nodes (roots at the origin)
        sc.notes.push_back("IQM: up axis +z of the file turned to +y (joints, vertices and animations), "
                           "its clockwise triangles turned counter-clockwise");
        if (h.num_meshes == 0)
            sc.notes.push_back("IQM: no mesh: " + std::to_string(h.num_joints) + " joints and " + std::to_string(h.num_anims) +
                               " animation(s) (an animation file)");
        // A broken clip fails only what uses clips (zrv motion), not an import.
        try {
            clips();
        } catch (const Fail &e) {
            // Clips already read are dropped along with the error, so sc.clips is either complete
            // or empty.
            sc.clips.clear();
            sc.clip_error = first_line(e.what());
        }
    }
};

}  // namespace

// Starts from a copy of model, so the clips' node indices point at the model's nodes. Besides the
// animations only the header is read from the file. Here a broken clip fails the call, and on
// failure scene is left empty.
bool read_iqm_animations(const std::vector<uint8_t> &bytes, const std::string &name, const Scene &model, Scene &scene,
                         std::string &error) {
    scene = model;
    scene.clips.clear();
    scene.clip_error.clear();
    const bool ok = guarded(name, error, [&] {
        IqmToScene r{bytes, scene};
        r.header();
        r.borrow_joints(model);
        r.clips();
        if (scene.clips.empty()) fail("no animation with frames to play");
    });
    if (!ok) scene = Scene();
    return ok;
}

// Any Fail, bad_alloc or std::exception during reading comes back as false, with the file's name
// in error.
bool read_iqm(const std::vector<uint8_t> &bytes, const std::string &name, Scene &scene, std::string &error) {
    return guarded(name, error, [&] {
        IqmToScene r{bytes, scene};
        r.read();
    });
}

}  // namespace zimport
