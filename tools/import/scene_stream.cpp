/*
 * Serialises a Scene into a flat byte stream and parses it back; a separate error variant carries
 * only a message. Out appends fields in host byte order to a growing vector, and In walks a
 * borrowed byte vector with a cursor, turning any overrun into a fail call. The writer and reader
 * must handle fields in the same order: nodes, skins, meshes, notes, clip error, unit, clips, then
 * the end tag. Before each resize the reader checks the count against a cap and against the bytes
 * left. It checks each cross-reference once the table it points into is known, and it computes
 * world transforms last.
 */
#include "scene_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zimport {
namespace {

// Strings longer than kMaxString bytes are cut when written and refused when read. Node, skin,
// joint, mesh and primitive counts are each capped at kMaxNodes (65536).
constexpr uint32_t kMaxString = 4096, kMaxNodes = 1u << 16;

struct Out {
    std::vector<uint8_t> b;
    // Every typed writer goes through here, so a double always takes 8 bytes and an int 4.
    void raw(const void *p, size_t n) { b.insert(b.end(), (const uint8_t *)p, (const uint8_t *)p + n); }
    void u32(uint32_t v) { raw(&v, 4); }
    void i32(int32_t v) { raw(&v, 4); }
    void f64(double v) { raw(&v, 8); }
    void str(const std::string &s) {
        // Cutting to kMaxString keeps each written string within the limit In::str enforces, so a
        // long name cannot make the writer produce a stream its own reader rejects.
        const std::string t = s.size() > kMaxString ? s.substr(0, kMaxString) : s;
        u32((uint32_t)t.size());
        raw(t.data(), t.size());
    }
    // Row by row, 16 doubles (128 bytes), in the same order In::m4 reads them back.
    void m4(const M4 &m) {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) f64(m.m[i][j]);
    }
};

struct In {
    // This is a reference, so the byte vector must outlive the reader.
    const std::vector<uint8_t> &b;
    size_t at = 0;
    // The cursor never passes b.size(), so the subtraction cannot wrap, and comparing against the
    // remainder avoids overflow in at + n.
    void need(size_t n) const {
        if (n > b.size() - at) fail("the model reader's scene is cut short");
    }
    void raw(void *p, size_t n) {
        need(n);
        std::memcpy(p, b.data() + at, n);
        at += n;
    }
    uint32_t u32() {
        uint32_t v;
        raw(&v, 4);
        return v;
    }
    int32_t i32() {
        int32_t v;
        raw(&v, 4);
        return v;
    }
    double f64() {
        double v;
        raw(&v, 8);
        return v;
    }
    // A count of records of at least `each` bytes, at most `max`.
    uint32_t count(size_t each, uint32_t max, const char *what) {
        // Checks the caller's cap and also checks that n records of the minimum size still fit in
        // the bytes left, so a forged count fails before any resize allocates. Example: 1000 nodes
        // at 272 bytes each need 272000 bytes left.
        const uint32_t n = u32();
        if (n > max) fail(std::string("the model reader's scene has too many ") + what);
        need((size_t)n * each);
        return n;
    }
    std::string str() {
        // Each character is one byte, so count has already proved that the n bytes are present.
        const uint32_t n = count(1, kMaxString, "characters in a name");
        std::string s(b.begin() + (ptrdiff_t)at, b.begin() + (ptrdiff_t)(at + n));
        at += n;
        return s;
    }
    M4 m4() {
        M4 m;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) m.m[i][j] = f64();
        return m;
    }
};

// Used for a stream that is long enough but breaks a rule of the format, unlike the truncation
// message from need.
void bad(const std::string &what) { fail("the model reader's scene is inconsistent: " + what); }

// Clips: every channel's node, path and keys checked (times finite and
// ascending, values finite).
void read_clips(In &in, Scene &sc) {
    // A minimum clip is 24 bytes: a 4-byte name length, the start and end doubles (16), and a
    // 4-byte channel count.
    const uint32_t clips = in.count(4 + 16 + 4, (uint32_t)kMaxClips, "clips");
    sc.clips.resize(clips);
    for (Clip &c : sc.clips) {
        c.name = in.str();
        c.start = in.f64(), c.end = in.f64();
        // The negated test rejects NaN as well as a reversed span; start == end is allowed.
        if (!std::isfinite(c.start) || !std::isfinite(c.end) || !(c.start <= c.end)) bad("clip span");
        // A minimum channel is 45 bytes: node, path, step byte and key count (13), plus one key at
        // the narrowest width, which is one time and three values (32).
        const uint32_t channels = in.count(4 + 4 + 1 + 4 + 8 + 24, (uint32_t)kMaxClipChannels, "clip channels");
        if (channels == 0) bad("a clip without channels");
        c.channels.resize(channels);
        for (size_t k = 0; k < channels; ++k) {
            ClipChannel &ch = c.channels[k];
            ch.node = in.i32();
            // Nodes are checked against sc.nodes, so clips must be read after the nodes.
            if (ch.node < 0 || (size_t)ch.node >= sc.nodes.size()) bad("clip channel node");
            const uint32_t path = in.u32();
            // Values above kScale are refused before the cast, so ch.path never holds anything
            // above kScale.
            if (path > ClipChannel::kScale) bad("clip channel path");
            ch.path = (ClipChannel::Path)path;
            uint8_t step;
            in.raw(&step, 1);
            if (step > 1) bad("clip channel step flag");
            ch.step = step;
            // Rotation keys carry four values and the other paths three, so a key is 40 or 32
            // bytes.
            const size_t width = ch.path == ClipChannel::kRotation ? 4 : 3;
            const uint32_t keys = in.count(8 * (1 + width), (uint32_t)kMaxClipKeys, "clip keys");
            if (keys == 0) bad("a clip channel without keys");
            ch.times.resize(keys);
            for (size_t i = 0; i < keys; ++i) {
                ch.times[i] = in.f64();
                // Times may repeat but never decrease, and the negated test also rejects NaN.
                // Example: 0, 0.5, 0.5, 1 passes, but 0, 1, 0.5 fails at the third key.
                if (!std::isfinite(ch.times[i]) || (i > 0 && !(ch.times[i] >= ch.times[i - 1]))) bad("clip key times");
            }
            ch.values.resize(width * keys);
            for (double &v : ch.values)
                if (!std::isfinite(v = in.f64())) bad("clip key value");
        }
    }
}

}  // namespace

// Status 1 makes read_scene_stream fail with the message that follows; that reader never reaches
// the end tag.
std::vector<uint8_t> write_error_stream(const std::string &message) {
    Out o;
    o.raw("ZSC1", 4);
    o.u32(1);
    o.str(message);
    o.raw("END1", 4);
    return o.b;
}

std::vector<uint8_t> write_scene_stream(const Scene &sc) {
    Out o;
    o.raw("ZSC1", 4);
    o.u32(0);
    o.u32((uint32_t)sc.nodes.size());
    for (const Node &n : sc.nodes) {
        o.str(n.name);
        o.i32(n.parent);
        o.m4(n.local);
        o.m4(n.clip_base);
        o.i32(n.mesh);
        o.i32(n.skin);
    }
    o.u32((uint32_t)sc.skins.size());
    for (const Skin &s : sc.skins) {
        o.u32((uint32_t)s.joints.size());
        for (size_t k = 0; k < s.joints.size(); ++k) {
            o.i32(s.joints[k]);
            o.m4(s.inverse_bind[k]);
        }
    }
    o.u32((uint32_t)sc.meshes.size());
    for (const Mesh &m : sc.meshes) {
        o.str(m.name);
        o.u32((uint32_t)m.primitives.size());
        for (const Primitive &p : m.primitives) {
            o.str(p.name);
            o.str(p.skip);
            // The flag is written as one byte, which the reader requires to be 0 or 1.
            o.raw(&p.has_normal, 1);
            o.u32((uint32_t)p.count);
            for (double v : p.position) o.f64(v);
            if (p.has_normal)
                for (double v : p.normal) o.f64(v);
            o.u32((uint32_t)p.influences);
            // Joint and weight are interleaved entry by entry; the reader reads influences * count
            // pairs.
            for (size_t i = 0; i < p.joint.size(); ++i) o.u32(p.joint[i]), o.f64(p.weight[i]);
            o.u32((uint32_t)p.triangles.size());
            for (const auto &t : p.triangles) o.u32(t[0]), o.u32(t[1]), o.u32(t[2]);
        }
    }
    o.u32((uint32_t)sc.notes.size());
    for (const std::string &s : sc.notes) o.str(s);
    o.str(sc.clip_error);
    o.f64(sc.unit_metres);
    o.str(sc.unit_source);
    o.u32((uint32_t)sc.clips.size());
    for (const Clip &c : sc.clips) {
        o.str(c.name);
        o.f64(c.start), o.f64(c.end);
        o.u32((uint32_t)c.channels.size());
        for (const ClipChannel &ch : c.channels) {
            o.i32(ch.node);
            o.u32((uint32_t)ch.path);
            o.raw(&ch.step, 1);
            o.u32((uint32_t)ch.times.size());
            for (double t : ch.times) o.f64(t);
            for (double v : ch.values) o.f64(v);
        }
    }
    o.raw("END1", 4);
    return o.b;
}

void read_scene_stream(const std::vector<uint8_t> &bytes, Scene &sc) {
    In in{bytes};
    char tag[4];
    in.raw(tag, 4);
    if (std::memcmp(tag, "ZSC1", 4) != 0) fail("the model reader sent no scene");
    const uint32_t status = in.u32();
    // An error stream ends the read here, and the child's message becomes the failure.
    if (status == 1) fail(in.str());
    if (status != 0) bad("status");
    // A minimum node is 272 bytes: name length 4, parent 4, two 128-byte matrices, and mesh and
    // skin 8.
    const uint32_t nodes = in.count(4 + 4 + 2 * 128 + 8, kMaxNodes, "nodes");
    sc.nodes.resize(nodes);
    for (uint32_t i = 0; i < nodes; ++i) {
        Node &n = sc.nodes[i];
        n.name = in.str();
        n.parent = in.i32();
        n.local = in.m4();
        n.clip_base = in.m4();
        if (!finite(n.clip_base)) bad("node " + std::to_string(i) + " clip base");
        n.mesh = in.i32();
        n.skin = in.i32();
        // A parent must come earlier in the stream, or be -1. This rules out cycles, lets a child
        // be attached to its parent as soon as it is read, and makes index order a parent-first
        // order.
        if (n.parent < -1 || n.parent >= (int32_t)i) bad("node " + std::to_string(i) + " parent");
        if (n.parent >= 0) sc.nodes[n.parent].children.push_back((int)i);
        sc.order.push_back((int)i);
    }
    const uint32_t skins = in.count(4, kMaxNodes, "skins");
    sc.skins.resize(skins);
    for (Skin &s : sc.skins) {
        const uint32_t joints = in.count(4 + 128, kMaxNodes, "joints");
        for (uint32_t k = 0; k < joints; ++k) {
            const int32_t node = in.i32();
            if (node < 0 || (uint32_t)node >= nodes) bad("joint node");
            s.joints.push_back(node);
            s.inverse_bind.push_back(in.m4());
            M4 inv;
            // The inverse is computed only to test invertibility and is then discarded.
            if (!finite(s.inverse_bind.back()) || !inverse_affine(s.inverse_bind.back(), inv))
                fail("a bone's offset matrix is not finite or not invertible");
        }
    }
    const uint32_t meshes = in.count(8, kMaxNodes, "meshes");
    sc.meshes.resize(meshes);
    size_t vertices = 0, triangles = 0;
    for (Mesh &m : sc.meshes) {
        m.name = in.str();
        // A minimum primitive is 21 bytes: two string lengths, the vertex, influence and triangle
        // counts (20), and the normal flag byte.
        const uint32_t prims = in.count(4 * 5 + 1, kMaxNodes, "primitives");
        m.primitives.resize(prims);
        for (Primitive &p : m.primitives) {
            p.name = in.str();
            p.skip = in.str();
            uint8_t hn;
            in.raw(&hn, 1);
            if (hn > 1) bad("normal flag");
            p.has_normal = hn;
            // The cap is a running budget over every primitive of every mesh: each may use only
            // what the earlier ones left of kMaxRawVertices. Each vertex needs at least 24 bytes,
            // for its position.
            p.count = in.count(24, (uint32_t)(kMaxRawVertices - vertices), "vertices");
            vertices += p.count;
            p.position.resize(3 * p.count);
            for (double &v : p.position) v = in.f64();
            if (p.has_normal) {
                in.need(24 * p.count);
                p.normal.resize(3 * p.count);
                for (double &v : p.normal) v = in.f64();
            }
            p.influences = in.u32();
            if (p.influences > kMaxInfluences) bad("influences");
            // Each influence entry is a u32 joint and an f64 weight, 12 bytes.
            in.need(12 * p.influences * p.count);
            p.joint.resize(p.influences * p.count);
            p.weight.resize(p.influences * p.count);
            for (size_t i = 0; i < p.joint.size(); ++i) p.joint[i] = in.u32(), p.weight[i] = in.f64();
            // Triangles draw on a running budget like vertices, at 12 bytes each.
            const uint32_t tris = in.count(12, (uint32_t)(kMaxRawTriangles - triangles), "triangles");
            triangles += tris;
            p.triangles.resize(tris);
            for (auto &t : p.triangles)
                for (uint32_t &c : t) {
                    c = in.u32();
                    if (c >= p.count) bad("triangle corner");
                }
        }
    }
    // Mesh and skin links can only be checked once both tables are sized; -1 means none.
    for (uint32_t i = 0; i < nodes; ++i) {
        const Node &n = sc.nodes[i];
        if (n.mesh < -1 || n.mesh >= (int32_t)meshes || n.skin < -1 || n.skin >= (int32_t)skins) bad("node mesh or skin");
    }
    const uint32_t notes = in.count(4, 256, "notes");
    for (uint32_t i = 0; i < notes; ++i) sc.notes.push_back(first_line(in.str()));
    sc.clip_error = first_line(in.str());
    sc.unit_metres = in.f64();
    // Accepts 0 up to, but not including, 1e9; the negated range also refuses NaN.
    if (!(sc.unit_metres >= 0 && sc.unit_metres < 1e9)) bad("unit");
    sc.unit_source = first_line(in.str());
    read_clips(in, sc);
    in.raw(tag, 4);
    // The end tag must finish exactly at the last byte, so trailing bytes are refused.
    if (std::memcmp(tag, "END1", 4) != 0 || in.at != bytes.size()) bad("end");
    compute_world(sc);
}

}  // namespace zimport
