/*
 * Turns a glTF or GLB model into a rig blob. The model is loaded with external files limited to
 * its own folder and images skipped. The node tree is walked into world transforms, and skin
 * joints plus nodes named by a map file become bones. The 18 source joints are matched to bones by
 * VRM humanoid data, common names or the map file, in that order. Skinned or rigidly attached
 * primitives are read into rest-pose vertices with per-bone weights, then scaled, welded and split
 * into parts. Importer::run fixes the order of these stages, each filling the vectors the next one
 * reads. Every failure throws Fail, which the entry points turn into a one-line error after a
 * final self-check of the written blob.
 */
#include "gltf_import.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#define TINYGLTF_IMPLEMENTATION
#include "tinygltf_config.h"

#include "file_io.h"
#include "rig_writer.h"
#include "sample_character.h"
#include "zoravel.h"

namespace zimport {
namespace {

using nlohmann::json;

// Largest model file read, and the largest external buffer.
constexpr uint64_t kMaxModelBytes = 512ull << 20;
// kMaxBones caps bones including the anchor bones map_joints adds; kMaxPartIndices caps the
// vertices one part may receive in build.
constexpr size_t kMaxBones = 256, kMaxPartIndices = 256;
// Bounds on what is read before welding, so a hostile file cannot make the
// importer hold more than a few hundred megabytes.
constexpr size_t kMaxRawVertices = 1u << 20, kMaxRawTriangles = 1u << 22;

// An import failure: the message becomes the one-line error.
struct Fail : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Every check in this file reports through here; callers catching Fail get the message, and
// control never returns to the failing check.
[[noreturn]] void fail(const std::string &m) { throw Fail(m); }

// ---------------------------------------------------------------- math (double)
struct M4 {
    double m[4][4];  // row-major, column vectors: p' = m * p
};
M4 identity4() {
    M4 r{};
    for (int i = 0; i < 4; ++i) r.m[i][i] = 1;
    return r;
}
// r = a·b, so mul(parent_world, local) applies the local transform first and the parent's after
// it.
M4 mul(const M4 &a, const M4 &b) {
    M4 r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) r.m[i][j] += a.m[i][k] * b.m[k][j];
    return r;
}
// Applies the upper 3x4 block including translation; the bottom row is never read, so the matrix
// is taken as affine.
std::array<double, 3> point(const M4 &a, const double p[3]) {
    std::array<double, 3> r;
    for (int i = 0; i < 3; ++i) r[i] = a.m[i][0] * p[0] + a.m[i][1] * p[1] + a.m[i][2] * p[2] + a.m[i][3];
    return r;
}
// Like point but without translation; read_primitive uses it to carry normals through each skin
// matrix.
std::array<double, 3> direction(const M4 &a, const double v[3]) {
    std::array<double, 3> r;
    for (int i = 0; i < 3; ++i) r[i] = a.m[i][0] * v[0] + a.m[i][1] * v[1] + a.m[i][2] * v[2];
    return r;
}
// Determinant of the upper 3x3 block only; its sign tells nearest_rotation whether the block
// mirrors.
double det3(const M4 &a) {
    return a.m[0][0] * (a.m[1][1] * a.m[2][2] - a.m[1][2] * a.m[2][1]) -
           a.m[0][1] * (a.m[1][0] * a.m[2][2] - a.m[1][2] * a.m[2][0]) +
           a.m[0][2] * (a.m[1][0] * a.m[2][1] - a.m[1][1] * a.m[2][0]);
}
// Inverse of an affine matrix (bottom row 0 0 0 1); false when singular.
bool inverse_affine(const M4 &a, M4 &out) {
    // The threshold is absolute: a uniform scale of about 1e-4 already gives a determinant near
    // 1e-12 and counts as singular.
    const double d = det3(a);
    if (!std::isfinite(d) || std::fabs(d) < 1e-12) return false;
    double inv[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Cyclic indices pick the cofactor of a[j][i] with its sign built in, so inv is the
            // adjugate transposed divided by the determinant.
            const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
            inv[i][j] = (a.m[i1][j1] * a.m[i2][j2] - a.m[i1][j2] * a.m[i2][j1]) / d;
        }
    out = identity4();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) out.m[i][j] = inv[i][j];
        // The inverse translation is -inv·t, so out undoes a's offset after undoing its 3x3 block.
        out.m[i][3] = -(inv[i][0] * a.m[0][3] + inv[i][1] * a.m[1][3] + inv[i][2] * a.m[2][3]);
    }
    return true;
}
// The rotation nearest to the 3x3 block (polar decomposition by iteration);
// a mirrored block gives the rotation of its negation.
void nearest_rotation(const M4 &a, double r[3][3]) {
    double q[3][3];
    // Negating a 3x3 block flips its determinant's sign, so q starts with a positive determinant
    // and the iteration converges to a proper rotation.
    const double s = det3(a) < 0 ? -1 : 1;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) q[i][j] = s * a.m[i][j];
    // Newton iteration for the orthogonal polar factor; it stops once no entry moves by 1e-15 or
    // after 60 rounds.
    for (int it = 0; it < 60; ++it) {
        // q = (q + q^-T) / 2
        M4 t = identity4();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) t.m[i][j] = q[i][j];
        M4 inv;
        // On a singular block the loop ends at once and r receives the sign-adjusted block
        // unchanged.
        if (!inverse_affine(t, inv)) break;
        double delta = 0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                // inv.m[j][i] reads the inverse transposed, giving the q^-T term of the average.
                const double n = 0.5 * (q[i][j] + inv.m[j][i]);
                delta = std::max(delta, std::fabs(n - q[i][j]));
                q[i][j] = n;
            }
        if (delta < 1e-15) break;
    }
    std::memcpy(r, q, sizeof q);
}
// A node's local transform: a 16-entry matrix takes precedence; otherwise T·R·S built from
// whichever TRS fields have the right length, with identity defaults for the rest.
M4 from_trs(const tinygltf::Node &n) {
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
    // The quaternion is normalised first; an all-zero quaternion stays zero, and the formula below
    // then yields the identity rotation.
    const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (len > 0)
        for (double &c : q) c /= len;
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double R[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    M4 r = identity4();
    for (int i = 0; i < 3; ++i) {
        // Scaling column j by s[j] forms R·diag(s), so scale acts before rotation as glTF
        // requires.
        for (int j = 0; j < 3; ++j) r.m[i][j] = R[i][j] * s[j];
        r.m[i][3] = t[i];
    }
    return r;
}
bool finite(const M4 &a) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (!std::isfinite(a.m[i][j])) return false;
    return true;
}

// A rigid frame: rotation and origin.
struct Frame {
    // r stays orthonormal (from nearest_rotation or products of such frames); inverse relies on
    // this when it transposes.
    double r[3][3];
    double t[3];
};
// Row-major 3x4 with the origin in column 3, narrowed to float.
zkit::Mat34 to_mat34(const Frame &f) {
    zkit::Mat34 m;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m.m[4 * i + j] = (float)f.r[i][j];
        m.m[4 * i + 3] = (float)f.t[i];
    }
    return m;
}
// Rigid inverse: the transposed rotation and origin -Rᵀ·t; correct only because r is orthonormal.
Frame inverse(const Frame &f) {
    Frame o;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) o.r[i][j] = f.r[j][i];
        o.t[i] = -(f.r[0][i] * f.t[0] + f.r[1][i] * f.t[1] + f.r[2][i] * f.t[2]);
    }
    return o;
}
// a∘b, applying b first: rotations multiply as a.r·b.r, and b's origin is carried by a before a's
// origin is added.
Frame compose(const Frame &a, const Frame &b) {
    Frame o;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) o.r[i][j] = a.r[i][0] * b.r[0][j] + a.r[i][1] * b.r[1][j] + a.r[i][2] * b.r[2][j];
        o.t[i] = a.r[i][0] * b.t[0] + a.r[i][1] * b.t[1] + a.r[i][2] * b.t[2] + a.t[i];
    }
    return o;
}

// One line of text: trailing blanks dropped, line breaks and other control
// characters (names and URIs come from the file) replaced.
std::string first_line(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    // Trailing line breaks and spaces are dropped first; then "a\nb\t" becomes "a;b?", since the
    // tab is not trailing-stripped but is a control character.
    for (char &c : s)
        if (c == '\n' || c == '\r') c = ';';
        else if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
    return s;
}

// A piece of the file quoted in a message, at most `max` characters.
std::string excerpt(const std::string &s, size_t max = 80) {
    // The cut happens before sanitising, and "..." is appended, so a 100-character name with max
    // 80 comes back as 83 characters.
    return first_line(s.size() > max ? s.substr(0, max) + "..." : s);
}

// ------------------------------------------------------------ file reading
struct FsContext {
    std::string base;     // directory of the model file; "" when reading from memory
    std::string refused;  // why an external file was refused
    // fs_read passes this as the read limit and subtracts each file's size, so all external
    // buffers together share one budget.
    uint64_t budget = kMaxModelBytes;  // bytes all external files may still take
};

// Rejects an empty URI, a leading slash or backslash, any colon (drive letters, URI schemes) and
// any path segment that is exactly "..". "bin/../x.bin" fails, while "a..b/x.bin" passes because
// its segment is "a..b".
bool safe_relative(const std::string &uri) {
    if (uri.empty() || uri[0] == '/' || uri[0] == '\\' || uri.find(':') != std::string::npos) return false;
    size_t start = 0;
    while (start <= uri.size()) {
        size_t end = uri.find_first_of("/\\", start);
        if (end == std::string::npos) end = uri.size();
        if (uri.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// The loader calls this to probe candidate paths. Loads from memory refuse every external file,
// and loads from disk accept only paths under the model's folder whose remainder passes
// safe_relative. The reason for a refusal is stored so load_model fails even when the loader
// itself carries on.
bool fs_exists(const std::string &path, void *user) {
    auto *ctx = static_cast<FsContext *>(user);
    if (ctx->base.empty()) {
        ctx->refused = "external file '" + excerpt(path) + "' (only self-contained files can be read from memory)";
        return false;
    }
    const std::string prefix = ctx->base.back() == '/' ? ctx->base : ctx->base + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) return false;  // the "." search path: never
    const std::string rel = path.substr(prefix.size());
    if (!safe_relative(rel)) {
        ctx->refused = "URI '" + excerpt(rel) + "' is absolute or leaves the model's folder";
        return false;
    }
    return true;
}
// Paths are returned unchanged, so no environment or home-directory expansion ever takes place.
std::string fs_expand(const std::string &path, void *) { return path; }
// Reads one external file within the remaining budget; loads from memory never read anything.
bool fs_read(std::vector<unsigned char> *out, std::string *err, const std::string &path, void *user) {
    auto *ctx = static_cast<FsContext *>(user);
    if (ctx->base.empty()) return false;
    std::string e;
    if (!zkit::read_file(path, ctx->budget, *out, e)) {
        if (err) *err = e + " (external files may take " + std::to_string(kMaxModelBytes) + " bytes in all)";
        return false;
    }
    // Buffers share the budget: after a 300 MiB buffer the next may take at most 212 MiB.
    ctx->budget -= out->size();
    return true;
}
// Writing is always refused, so loading never creates files.
bool fs_write(std::string *, const std::string &, const std::vector<unsigned char> &, void *) { return false; }
// Reports success without touching the bytes, so image data never affects the import.
bool no_image(tinygltf::Image *, const int, std::string *, std::string *, int, int, const unsigned char *, int,
              void *) {
    return true;  // images are never decoded
}


// ------------------------------------------------------------ accessors
// Bounds-checked reading of one accessor's elements as doubles.
struct Reader {
    // Views point straight into this model's buffers, so the model must outlive every View taken
    // from it.
    const tinygltf::Model &model;

    // Checks an accessor and returns the components of element i (count
    // components of the given type), normalised integers mapped to 0..1.
    struct View {
        // data is the first element, stride the bytes between elements, comps the components per
        // element, type the glTF component type.
        const unsigned char *data = nullptr;
        size_t count = 0, stride = 0, comps = 0;
        int type = 0;
        bool normalized = false;
        // Reads component c of element i through memcpy, so unaligned data is fine. There is no
        // range check here: view() has already proven that every element below count lies in the
        // buffer. Normalised UNSIGNED_BYTE 128 reads as 0.502, unsigned ints are never normalised,
        // and unknown types give 0.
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
                // Signed normalised values clamp at -1: BYTE -128 gives -128/127 ≈ -1.008,
                // returned as -1.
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
        // Truncates the double to uint32; every integer component type is held exactly in a
        // double, so indices come back unchanged.
        uint32_t index(size_t i) const { return (uint32_t)get(i, 0); }
    };

    // Follows accessor, buffer view and buffer, failing on any bad index, a wrong type or
    // component type, sparse data, zero elements or a stride outside elem..252. It returns a View
    // whose elements all lie inside both the buffer view and its buffer.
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
        // A stride of 0 means tightly packed elements.
        v.stride = bv.byteStride ? bv.byteStride : elem;
        if (v.stride < elem || v.stride > 252) fail(name + ": byte stride " + std::to_string(v.stride) + " is invalid");
        v.count = a.count;
        // Written as byteLength > size - offset after checking the offset, so the sum
        // offset+length can never overflow.
        if (bv.byteOffset > buf.data.size() || bv.byteLength > buf.data.size() - bv.byteOffset)
            fail(name + ": buffer view " + std::to_string(a.bufferView) + " reaches past its buffer of " +
                 std::to_string(buf.data.size()) + " bytes");
        if (v.count == 0) fail(name + ": no elements");
        if (a.byteOffset > bv.byteLength) fail(name + ": starts past its buffer view");
        // Computed in 64 bits; count is at least 1 here, so count-1 cannot wrap. Example: 100
        // float VEC3s at offset 0 with stride 12 need 99·12+12 = 1200 bytes.
        const uint64_t need = (uint64_t)a.byteOffset + (uint64_t)(v.count - 1) * v.stride + elem;
        if (need > bv.byteLength)
            fail(name + ": " + std::to_string(v.count) + " elements reach past its buffer view of " +
                 std::to_string(bv.byteLength) + " bytes");
        v.data = buf.data.data() + bv.byteOffset + a.byteOffset;
        return v;
    }
};

// ------------------------------------------------------------ joint names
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
    /*12*/ {"upperleg", "thigh", "upleg", "leg"},
    /*13*/ {"lowerleg", "shin", "calf", "knee", "leg"},
    /*14*/ {"foot", "ankle"},
    /*15*/ {"upperleg", "thigh", "upleg", "leg"},
    /*16*/ {"lowerleg", "shin", "calf", "knee", "leg"},
    /*17*/ {"foot", "ankle"},
};
// 'R' for joints on the right, 'L' on the left, 0 for the middle.
char joint_side(int j) {
    // Indexed by source joint; j must be 0..17, as every caller's loop ensures.
    static const char side[18] = {0, 0, 'R', 'R', 'R', 'R', 0, 'L', 'L', 'L', 'L', 0, 'R', 'R', 'R', 'L', 'L', 'L'};
    return side[j];
}

// Splits a node name into side ('L', 'R' or 0) and a base of letters and
// digits, lower case: "mixamorig:LeftUpLeg" -> L "upleg", "hand.R" -> R
// "hand", "l_forearm" -> L "forearm".
std::pair<char, std::string> split_name(const std::string &raw) {
    // Any text up to the last ':' or '|' is dropped as a namespace prefix. The first "left"
    // anywhere is removed, or failing that "right". Only when neither occurs is a one-letter side
    // tried as a suffix (".l", "_r", "-l", " r") or as a prefix ("l_", "r."), and only in names
    // longer than two characters. "Arm-L" gives L "arm". Non-alphanumerics are then dropped from
    // the base.
    std::string s = raw;
    const size_t colon = s.find_last_of(":|");
    if (colon != std::string::npos) s = s.substr(colon + 1);
    std::string low;
    for (char c : s) low += (char)std::tolower((unsigned char)c);
    char side = 0;
    auto strip = [&](const std::string &word, char sd) {
        const size_t at = low.find(word);
        if (at == std::string::npos) return false;
        low.erase(at, word.size());
        side = sd;
        return true;
    };
    if (!strip("left", 'L') && !strip("right", 'R')) {
        const size_t n = low.size();
        if (n > 2 && (low[n - 2] == '.' || low[n - 2] == '_' || low[n - 2] == '-' || low[n - 2] == ' ') &&
            (low[n - 1] == 'l' || low[n - 1] == 'r')) {
            side = low[n - 1] == 'l' ? 'L' : 'R';
            low.resize(n - 2);
        } else if (n > 2 && (low[1] == '_' || low[1] == '.') && (low[0] == 'l' || low[0] == 'r')) {
            side = low[0] == 'l' ? 'L' : 'R';
            low.erase(0, 2);
        }
    }
    std::string base;
    for (char c : low)
        if (std::isalnum((unsigned char)c)) base += c;
    return {side, base};
}

}  // namespace

// Joints are matched in order 0..17, each taking an unused name whose side equals the joint's side
// and whose base equals the best-ranked synonym. A name can serve only one joint, so earlier
// joints claim first: a single right "Leg" node goes to joint 12, and joint 13 must find another
// name. The result holds indices into names, or -1.
std::vector<int> match_joint_names(const std::vector<std::string> &names) {
    std::vector<int> found(18, -1);
    std::set<size_t> used;
    for (int j = 0; j < 18; ++j) {
        const auto &syn = kSynonyms[j];
        size_t best_rank = syn.size();
        for (size_t i = 0; i < names.size(); ++i) {
            if (used.count(i)) continue;
            const auto sb = split_name(names[i]);
            if (sb.first != joint_side(j)) continue;
            for (size_t r = 0; r < best_rank; ++r)
                if (sb.second == syn[r]) found[j] = (int)i, best_rank = r;
        }
        if (found[j] >= 0) used.insert((size_t)found[j]);
    }
    return found;
}

// Reads {"joints": {...}} where each key is a source joint 0..17. A value of null unmaps the joint
// (-1), {"node": i} names a node by index, and a string must match exactly one node name. Entries
// follow the JSON object's key order. On any failure the entries are cleared and the message is
// returned in error.
bool read_joint_map(const std::string &map_json, const std::vector<std::string> &names,
                    std::vector<JointMapEntry> &entries, std::string &error) {
    entries.clear();
    try {
        json m;
        try {
            m = json::parse(map_json);
        } catch (const std::exception &e) {
            fail(std::string("map file: not JSON: ") + first_line(e.what()));
        }
        if (!m.is_object() || !m.contains("joints") || !m["joints"].is_object())
            fail("map file: needs {\"joints\": {\"<source joint>\": <node name or {\"node\": index}>}}");
        for (auto it = m["joints"].begin(); it != m["joints"].end(); ++it) {
            const std::string key = it.key(), ctx = "map file: joint " + key;
            char *end = nullptr;
            // The whole key must parse in base 10: for "3x" strtol stops at 'x', *end is nonzero,
            // and the key is refused.
            const long j = std::strtol(key.c_str(), &end, 10);
            if (key.empty() || *end || j < 0 || j > 17) fail("map file: joint '" + key + "' is not a source joint 0..17");
            const json &v = it.value();
            int found = -1;
            if (v.is_null()) {
                found = -1;
            } else if (v.is_object() && v.contains("node")) {
                const json &n = v["node"];
                if (!n.is_number_integer() || n.get<int64_t>() < 0 || (size_t)n.get<int64_t>() >= names.size())
                    fail(ctx + ": node index out of range");
                found = (int)n.get<int64_t>();
            } else if (v.is_string()) {
                const std::string name = v.get<std::string>();
                for (size_t i = 0; i < names.size(); ++i)
                    if (names[i] == name) {
                        // Two nodes with the same name make the choice ambiguous, so the file must
                        // name one of them by index instead.
                        if (found >= 0) fail(ctx + ": two nodes are named '" + excerpt(name) + "'; name it by {\"node\": index}");
                        found = (int)i;
                    }
                if (found < 0) fail(ctx + ": no node is named '" + excerpt(name) + "'");
            } else {
                fail(ctx + ": give a node name or {\"node\": index}");
            }
            entries.push_back({(int)j, found});
        }
    } catch (const Fail &f) {
        entries.clear();
        error = f.what();
        return false;
    }
    return true;
}

namespace {

// VRM humanoid bone names of the 18 source joints (VRM 0.x and 1.0 share them).
const char *const kVrmBone[18] = {"hips",         "chest",        "rightShoulder", "rightUpperArm", "rightLowerArm",
                                  "rightHand",    "neck",         "leftShoulder",  "leftUpperArm",  "leftLowerArm",
                                  "leftHand",     "head",         "rightUpperLeg", "rightLowerLeg", "rightFoot",
                                  "leftUpperLeg", "leftLowerLeg", "leftFoot"};

// ------------------------------------------------------------ source skeleton
struct Source {
    // Rest positions of source joints 0..17; parse_source keeps every coordinate finite and within
    // ±1e6.
    double pos[18][3];
    double rot[18][3][3];  // rest rotations
    double ground = 0;     // height of the floor under the source skeleton
};

// The JSON must hold exactly 18 joint objects, each with a position and an optional quaternion
// that defaults to the identity. Rotations become matrices through from_trs, and the ground is the
// lowest joint height unless given. Every failure throws Fail with the joint number.
Source parse_source(const std::string &text) {
    Source s{};
    json j;
    try {
        j = json::parse(text);
    } catch (const std::exception &e) {
        fail(std::string("source skeleton: not JSON: ") + first_line(e.what()));
    }
    if (!j.is_object() || !j.contains("joints") || !j["joints"].is_array() || j["joints"].size() != 18)
        fail("source skeleton: needs \"joints\", an array of 18 objects");
    for (int k = 0; k < 18; ++k) {
        const json &e = j["joints"][k];
        if (!e.is_object() || !e.contains("position") || !e["position"].is_array() || e["position"].size() != 3)
            fail("source skeleton: joint " + std::to_string(k) + " needs \"position\": [x, y, z]");
        for (int c = 0; c < 3; ++c) {
            if (!e["position"][c].is_number()) fail("source skeleton: joint " + std::to_string(k) + ": position is not numbers");
            s.pos[k][c] = e["position"][c].get<double>();
            if (!std::isfinite(s.pos[k][c]) || std::fabs(s.pos[k][c]) > 1e6)
                fail("source skeleton: joint " + std::to_string(k) + ": position out of range");
        }
        double q[4] = {0, 0, 0, 1};
        if (e.contains("rotation")) {
            if (!e["rotation"].is_array() || e["rotation"].size() != 4)
                fail("source skeleton: joint " + std::to_string(k) + ": \"rotation\" is a quaternion [x, y, z, w]");
            for (int c = 0; c < 4; ++c) {
                if (!e["rotation"][c].is_number()) fail("source skeleton: joint " + std::to_string(k) + ": rotation is not numbers");
                q[c] = e["rotation"][c].get<double>();
            }
        }
        // A bare node carries the quaternion through from_trs, so the source and glTF nodes share
        // one conversion and one normalisation.
        tinygltf::Node n;
        n.rotation.assign(q, q + 4);
        const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        // Lengths strictly between 0.5 and 2 are accepted and normalised: [0,0,0,0.9] becomes the
        // identity, while [0,0,0,0] is refused.
        if (!(len > 0.5 && len < 2)) fail("source skeleton: joint " + std::to_string(k) + ": rotation is not a unit quaternion");
        const M4 m = from_trs(n);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) s.rot[k][r][c] = m.m[r][c];
    }
    // Seeding with joint 14 only starts the minimum; the loop then takes the lowest y over all 18
    // joints.
    s.ground = s.pos[14][1];
    for (int k = 0; k < 18; ++k) s.ground = std::min(s.ground, s.pos[k][1]);
    if (j.contains("ground")) {
        if (!j["ground"].is_number()) fail("source skeleton: \"ground\" is a number");
        s.ground = j["ground"].get<double>();
    }
    // build divides by this hips height to get the source scale, so it must be positive; the
    // negated form also refuses a NaN difference.
    if (!(s.pos[0][1] - s.ground > 1e-6)) fail("source skeleton: joint 0 must lie above the ground");
    return s;
}

// ------------------------------------------------------------ the import
struct VertexKey {
    // Bit patterns of the scaled position and unit normal, so vertices weld only when every float
    // is identical; +0.0 and -0.0 count as different.
    std::array<uint32_t, 6> pn;
    std::vector<std::pair<uint32_t, uint32_t>> w;  // bone, weight bits
    // Lexicographic on the six position/normal bits first, then on the (bone, weight-bits) list.
    bool operator<(const VertexKey &o) const { return std::tie(pn, w) < std::tie(o.pn, o.w); }
};

// Raw IEEE bits of f, used as exact map keys and copied back into output floats.
uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// One import of one model. Results go into res, and run calls the stages in an order where each
// stage reads what the previous ones filled.
struct Importer {
    const tinygltf::Model &model;
    const Options &opt;
    Result &res;
    // Declared after model, so it is initialised with the already-bound model reference.
    Reader rd{model};

    std::vector<int> parent;      // node -> parent node
    std::vector<int> order;       // nodes of the scene, parents first
    std::vector<M4> world;        // node world transforms (default pose)
    std::vector<int> bone_of;     // node -> bone index or -1
    std::vector<int> bone_node;   // bone -> node
    std::vector<int> bone_parent; // bone -> parent bone
    // Bone -> source joint 0..17 or -1; map_joints fills it and extends it for anchor bones.
    std::vector<int> joint_of_bone;
    std::vector<Frame> frame;     // rest frame of each bone, model units
    std::vector<M4> bind_world;   // per bone: inverse of an inverse bind matrix, when --rest bind
    // True when some skin's inverse bind matrix set bind_world for the bone; the first skin
    // listing the joint wins.
    std::vector<bool> has_bind;
    // Rig units per model unit, chosen in build and applied to positions and frame origins.
    double scale = 1;

    // A rest-pose vertex in model units before scaling. w holds per-bone weights normalised to sum
    // to 1, and mesh labels the source primitive for messages.
    struct RawVertex {
        double p[3], n[3];
        bool has_normal;
        std::vector<std::pair<int, double>> w;  // bone, weight
        std::string mesh;
    };
    std::vector<RawVertex> raw;
    // Triangles index raw globally, already offset by each primitive's first vertex.
    std::vector<std::array<uint32_t, 3>> raw_tris;

    // warn records a problem the import survived; note adds a line to the step-by-step report.
    void warn(const std::string &s) { res.warnings.push_back(s); }
    void note(const std::string &s) { res.report.push_back(s); }

    // Label for messages, with the name sanitised and cut to 60 characters.
    std::string node_name(int n) const {
        const std::string &nm = model.nodes[n].name;
        return "node " + std::to_string(n) + (nm.empty() ? "" : " '" + excerpt(nm, 60) + "'");
    }

    // Only extensionsRequired is checked, so a file that merely lists these extensions as used
    // goes on to normal reading.
    void check_extensions() {
        static const char *const refused[] = {"KHR_draco_mesh_compression", "EXT_meshopt_compression",
                                              "KHR_mesh_quantization", "EXT_mesh_gpu_instancing"};
        for (const std::string &e : model.extensionsRequired)
            for (const char *r : refused)
                if (e == r) fail("required extension " + e + " is not supported (export without it)");
    }

    // Node links: indices in range, one parent each, no cycles; the scene's
    // nodes in an order where a parent comes before its children.
    void walk_nodes() {
        // Node links are checked first, because the traversal below relies on each node having one
        // parent.
        const size_t n = model.nodes.size();
        if (n == 0) fail("no nodes");
        parent.assign(n, -1);
        for (size_t i = 0; i < n; ++i)
            for (int c : model.nodes[i].children) {
                if (c < 0 || (size_t)c >= n) fail(node_name((int)i) + ": child " + std::to_string(c) + " does not exist");
                // A second parent or a node listing itself would break the single-parent tree that
                // order and world rely on.
                if (parent[c] != -1 || c == (int)i)
                    fail(node_name(c) + " has two parents or is its own child (node cycle)");
                parent[c] = (int)i;
            }
        // A cycle leaves nodes that no root reaches.
        std::vector<int> roots;
        // With no default scene set, scene 0 is used; a file without scenes takes every parentless
        // node as a root.
        int scene = model.defaultScene >= 0 ? model.defaultScene : 0;
        if (!model.scenes.empty()) {
            if ((size_t)scene >= model.scenes.size()) fail("default scene " + std::to_string(scene) + " does not exist");
            for (int r : model.scenes[scene].nodes) {
                if (r < 0 || (size_t)r >= n) fail("scene node " + std::to_string(r) + " does not exist");
                if (parent[r] != -1) fail(node_name(r) + " is a scene root and a child");
                roots.push_back(r);
            }
        } else {
            for (size_t i = 0; i < n; ++i)
                if (parent[i] == -1) roots.push_back((int)i);
        }
        world.assign(n, identity4());
        std::vector<char> seen(n, 0);
        // Roots and children are pushed in reverse, so popping visits them in listed order
        // depth-first; each parent therefore enters order, and gets its world matrix, before any
        // of its children.
        std::vector<int> stack(roots.rbegin(), roots.rend());
        while (!stack.empty()) {
            const int i = stack.back();
            stack.pop_back();
            // With single parents this can only come from a root listed twice in the scene.
            if (seen[i]) fail(node_name(i) + " is reached twice (node cycle)");
            seen[i] = 1;
            order.push_back(i);
            const M4 local = from_trs(model.nodes[i]);
            if (!finite(local)) fail(node_name(i) + ": transform is not finite");
            // world = parent world · local, available because the parent was popped earlier.
            world[i] = parent[i] >= 0 ? mul(world[parent[i]], local) : local;
            const auto &ch = model.nodes[i].children;
            for (auto it = ch.rbegin(); it != ch.rend(); ++it) stack.push_back(*it);
        }
        // An unreached node with a parent either hangs below a root outside the scene, in which
        // case its parent chain ends at -1 and it is just left out, or it lies on a cycle, where
        // the chain never ends within n steps.
        for (size_t i = 0; i < n; ++i)
            if (!seen[i] && parent[i] != -1) {
                // Nodes below a cycle are never reached from a root.
                int k = (int)i;
                for (size_t steps = 0; steps <= n && k >= 0; ++steps) k = parent[k];
                if (k >= 0) fail(node_name((int)i) + " lies on a node cycle");
            }
    }

    // Joints of every skin of a node in the scene become bones, in scene order.
    void make_bones() {
        // Bones are skin joints plus nodes named by the map file, numbered in scene order. A
        // bone's parent is its nearest ancestor that is a bone, so a parent bone always has a
        // smaller index than its children. parse_map must run first.
        const size_t n = model.nodes.size();
        std::vector<char> is_joint(n, 0), in_scene(n, 0);
        for (int i : order) in_scene[i] = 1;
        for (size_t s = 0; s < model.skins.size(); ++s)
            for (int j : model.skins[s].joints) {
                if (j < 0 || (size_t)j >= n) fail("skin " + std::to_string(s) + ": joint node " + std::to_string(j) + " does not exist");
                is_joint[j] = 1;
            }
        for (const auto &e : map_entries)
            if (e.second >= 0) {
                // A map-named node must be in the scene, since bones are numbered from order.
                if (!in_scene[e.second]) fail("map file: joint " + std::to_string(e.first) + ": " + node_name(e.second) + " is not in the scene");
                is_joint[e.second] = 1;
            }
        bone_of.assign(n, -1);
        for (int i : order)
            if (is_joint[i]) {
                bone_of[i] = (int)bone_node.size();
                bone_node.push_back(i);
            }
        if (bone_node.empty()) fail("no skin with joints in the scene and no node named by a map file (nothing to rig)");
        if (bone_node.size() > kMaxBones)
            fail(std::to_string(bone_node.size()) + " joints, more than the " + std::to_string(kMaxBones) + " bones a rig holds");
        // Ancestors that are not bones are skipped, so their transforms reach the bones only
        // through world matrices.
        for (int i : bone_node) {
            int p = parent[i];
            while (p >= 0 && bone_of[p] < 0) p = parent[p];
            bone_parent.push_back(p >= 0 ? bone_of[p] : -1);
        }
        // Checked after numbering: a skin joint outside the scene never received a bone, and that
        // would leave bone_of at -1 for it later.
        for (size_t s = 0; s < model.skins.size(); ++s)
            for (int j : model.skins[s].joints)
                if (!in_scene[j]) fail("skin " + std::to_string(s) + ": joint " + node_name(j) + " is not in the scene");
    }

    // Inverse bind matrices of a skin, checked (identity when absent).
    std::vector<M4> inverse_binds(int s) {
        const tinygltf::Skin &skin = model.skins[s];
        std::vector<M4> ibm(skin.joints.size(), identity4());
        if (skin.inverseBindMatrices < 0) return ibm;
        const std::string what = "skin " + std::to_string(s) + " inverse bind matrices";
        const Reader::View v = rd.view(skin.inverseBindMatrices, what, TINYGLTF_TYPE_MAT4, {TINYGLTF_COMPONENT_TYPE_FLOAT});
        if (v.count < skin.joints.size())
            fail(what + ": " + std::to_string(v.count) + " matrices for " + std::to_string(skin.joints.size()) + " joints");
        for (size_t k = 0; k < ibm.size(); ++k) {
            for (int c = 0; c < 4; ++c)
                for (int r = 0; r < 4; ++r) ibm[k].m[r][c] = v.get(k, 4 * c + r);
            M4 inv;
            if (!finite(ibm[k]) || !inverse_affine(ibm[k], inv))
                fail(what + ": matrix " + std::to_string(k) + " is not finite or not invertible");
        }
        return ibm;
    }

    // Rest frames of the bones, in model units.
    void make_frames() {
        // For each bone, bind_world is the inverse of the first inverse bind matrix any skin gives
        // it. The rest frame then comes from that bind matrix under --rest bind when one exists,
        // otherwise from the scene's world matrix. Scale and shear are removed by
        // nearest_rotation, and the origin is kept.
        bind_world.assign(bone_node.size(), identity4());
        has_bind.assign(bone_node.size(), false);
        for (size_t s = 0; s < model.skins.size(); ++s) {
            const std::vector<M4> ibm = inverse_binds((int)s);
            for (size_t k = 0; k < ibm.size(); ++k) {
                const int b = bone_of[model.skins[s].joints[k]];
                // Only the first skin in skin order that lists a joint sets its bind matrix.
                if (b < 0 || has_bind[b]) continue;
                inverse_affine(ibm[k], bind_world[b]);
                has_bind[b] = true;
            }
        }
        frame.resize(bone_node.size());
        for (size_t b = 0; b < bone_node.size(); ++b) {
            const M4 &g = opt.rest_bind && has_bind[b] ? bind_world[b] : world[bone_node[b]];
            nearest_rotation(g, frame[b].r);
            for (int i = 0; i < 3; ++i) frame[b].t[i] = g.m[i][3];
        }
    }

    // The world position of every vertex of every skinned primitive, with
    // its weights per bone.
    void read_meshes() {
        // Scene nodes are visited in order. A skinned node gets one rest matrix per skin joint; an
        // unskinned mesh hangs from its own node when that node is a bone, otherwise from the
        // nearest bone ancestor. Meshes with neither are warned about and skipped.
        for (int ni : order) {
            const tinygltf::Node &node = model.nodes[ni];
            if (node.mesh < 0) continue;
            if ((size_t)node.mesh >= model.meshes.size()) fail(node_name(ni) + ": mesh " + std::to_string(node.mesh) + " does not exist");
            const tinygltf::Mesh &mesh = model.meshes[node.mesh];
            const std::string mname = "mesh " + std::to_string(node.mesh) + (mesh.name.empty() ? "" : " '" + excerpt(mesh.name, 60) + "'");
            int rigid_bone = -1;
            std::vector<M4> skin_matrix;  // per skin joint: the rest pose world times inverse bind
            std::vector<int> skin_bone;
            if (node.skin >= 0) {
                if ((size_t)node.skin >= model.skins.size()) fail(node_name(ni) + ": skin " + std::to_string(node.skin) + " does not exist");
                const tinygltf::Skin &skin = model.skins[node.skin];
                if (skin.joints.empty()) fail("skin " + std::to_string(node.skin) + " has no joints");
                const std::vector<M4> ibm = inverse_binds(node.skin);
                for (size_t k = 0; k < skin.joints.size(); ++k) {
                    const int b = bone_of[skin.joints[k]];
                    skin_bone.push_back(b);
                    // Bind rest: the mesh as bound (joint world = inverse bind inverse).
                    const M4 jw = opt.rest_bind ? bind_world[b] : world[skin.joints[k]];
                    // Default rest: joint world · inverse bind puts vertices where the scene's
                    // rest pose has them. Under --rest bind the product is bind_world · inverse
                    // bind, which is the identity for the skin that set bind_world, so its
                    // vertices keep their authored positions.
                    skin_matrix.push_back(opt.rest_bind ? mul(jw, ibm[k]) : mul(world[skin.joints[k]], ibm[k]));
                }
            } else {
                int p = parent[ni];
                // A mesh on a joint node hangs from that joint itself.
                if (bone_of[ni] >= 0) p = ni;
                while (p >= 0 && bone_of[p] < 0) p = parent[p];
                if (p < 0) {
                    warn(mname + " on " + node_name(ni) + " is neither skinned nor under a joint: left out");
                    continue;
                }
                rigid_bone = bone_of[p];
                note(mname + " hangs rigidly from bone " + std::to_string(rigid_bone) + " (" + node_name(p) + ")");
            }
            for (size_t pi = 0; pi < mesh.primitives.size(); ++pi)
                read_primitive(mesh.primitives[pi], mname + " primitive " + std::to_string(pi), world[ni], rigid_bone,
                               skin_matrix, skin_bone, node.skin);
        }
        if (raw.empty()) fail("no skinned or rigidly attached mesh with triangles");
    }

    void read_primitive(const tinygltf::Primitive &prim, const std::string &name, const M4 &node_world, int rigid_bone,
                        const std::vector<M4> &skin_matrix, const std::vector<int> &skin_bone, int skin) {
        // A negative mode is taken as plain triangles; other modes than triangles, strips and fans
        // are skipped with a warning.
        const int mode = prim.mode < 0 ? TINYGLTF_MODE_TRIANGLES : prim.mode;
        if (mode != TINYGLTF_MODE_TRIANGLES && mode != TINYGLTF_MODE_TRIANGLE_STRIP && mode != TINYGLTF_MODE_TRIANGLE_FAN) {
            warn(name + ": points or lines (mode " + std::to_string(mode) + ") left out");
            return;
        }
        // Accessor index of the named attribute, or -1 when the primitive lacks it.
        auto attr = [&](const char *a) {
            auto it = prim.attributes.find(a);
            return it == prim.attributes.end() ? -1 : it->second;
        };
        if (attr("POSITION") < 0) fail(name + ": no POSITION");
        const Reader::View pos = rd.view(attr("POSITION"), name + " POSITION", TINYGLTF_TYPE_VEC3, {TINYGLTF_COMPONENT_TYPE_FLOAT});
        const size_t count = pos.count;
        Reader::View nrm;
        const bool has_normal = attr("NORMAL") >= 0;
        if (has_normal) {
            nrm = rd.view(attr("NORMAL"), name + " NORMAL", TINYGLTF_TYPE_VEC3, {TINYGLTF_COMPONENT_TYPE_FLOAT});
            if (nrm.count != count) fail(name + ": NORMAL count differs from POSITION count");
        }
        std::vector<Reader::View> joints, weights;
        // Rigid primitives ignore any JOINTS/WEIGHTS attributes; their single weight goes to
        // rigid_bone.
        if (rigid_bone < 0) {
            // Sets are read from 0 upward and stop at the first set missing both attributes, so
            // JOINTS_2 after a missing set 1 is never read.
            for (int set = 0; set < 8; ++set) {
                const std::string js = "JOINTS_" + std::to_string(set), ws = "WEIGHTS_" + std::to_string(set);
                if (attr(js.c_str()) < 0 && attr(ws.c_str()) < 0) break;
                if (attr(js.c_str()) < 0 || attr(ws.c_str()) < 0) fail(name + ": " + js + " and " + ws + " come in pairs");
                joints.push_back(rd.view(attr(js.c_str()), name + " " + js, TINYGLTF_TYPE_VEC4,
                                         {TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE, TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT}));
                weights.push_back(rd.view(attr(ws.c_str()), name + " " + ws, TINYGLTF_TYPE_VEC4,
                                          {TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE,
                                           TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT}));
                if (joints.back().count != count || weights.back().count != count)
                    fail(name + ": " + js + "/" + ws + " count differs from POSITION count");
                // Integer weights are only meaningful as normalised 0..1 values, so non-normalised
                // ones are refused.
                if (weights.back().type != TINYGLTF_COMPONENT_TYPE_FLOAT && !weights.back().normalized)
                    fail(name + ": " + ws + " integers must be normalized");
            }
            if (joints.empty()) fail(name + ": the mesh has a skin but no JOINTS_0/WEIGHTS_0");
        }
        const size_t first = raw.size();
        // Written as count > max - size, since size never exceeds the maximum, so the test cannot
        // overflow.
        if (count > kMaxRawVertices - raw.size())
            fail(name + ": more than " + std::to_string(kMaxRawVertices) + " vertices read in all (a rig holds 8192)");
        uint64_t zero_weight = 0;
        for (size_t i = 0; i < count; ++i) {
            RawVertex v;
            double p[3] = {pos.get(i, 0), pos.get(i, 1), pos.get(i, 2)};
            double n[3] = {0, 0, 1};
            if (has_normal) n[0] = nrm.get(i, 0), n[1] = nrm.get(i, 1), n[2] = nrm.get(i, 2);
            for (int c = 0; c < 3; ++c)
                if (!std::isfinite(p[c]) || !std::isfinite(n[c]) || std::fabs(p[c]) > 1e7)
                    fail(name + ": vertex " + std::to_string(i) + " position or normal is not finite or too large");
            v.has_normal = has_normal;
            v.mesh = name;
            std::array<double, 3> wp{}, wn{};
            // Rigid vertex: one weight of 1, with the position carried by the node's world matrix.
            if (rigid_bone >= 0) {
                v.w.push_back({rigid_bone, 1.0});
                wp = point(node_world, p);
                M4 inv;
                if (!inverse_affine(node_world, inv)) fail(name + ": its node's transform is singular");
                // Normals by the inverse transpose.
                for (int r = 0; r < 3; ++r) wn[r] = inv.m[0][r] * n[0] + inv.m[1][r] * n[1] + inv.m[2][r] * n[2];
            } else {
                // Entries for the same joint add up across sets and components: joint 2 listed
                // with 0.3 and 0.2 gets 0.5. Zero weights are skipped before the joint index is
                // checked.
                std::map<int, double> per_joint;
                for (size_t s = 0; s < joints.size(); ++s)
                    for (int c = 0; c < 4; ++c) {
                        const double w = weights[s].get(i, c);
                        if (!std::isfinite(w) || w < 0) fail(name + ": vertex " + std::to_string(i) + " has a negative or non-finite weight");
                        if (w == 0) continue;
                        const uint32_t j = (uint32_t)joints[s].get(i, (size_t)c);
                        if (j >= skin_bone.size())
                            fail(name + ": vertex " + std::to_string(i) + " names joint " + std::to_string(j) + " of skin " +
                                 std::to_string(skin) + ", which has " + std::to_string(skin_bone.size()));
                        per_joint[(int)j] += w;
                    }
                // Weights are normalised to sum to 1: 0.5 and 0.3 sum to 0.8 and become 0.625 and
                // 0.375.
                double sum = 0;
                for (auto &pj : per_joint) sum += pj.second;
                // A vertex with no weight falls back to skin joint 0 with weight 1 and is counted
                // for the warning.
                if (!(sum > 1e-9)) {
                    ++zero_weight;
                    per_joint.clear();
                    per_joint[0] = 1;
                    sum = 1;
                }
                std::map<int, double> per_bone;
                for (auto &pj : per_joint) {
                    const double w = pj.second / sum;
                    // Linear blend at rest: position and normal are the weighted sums of each
                    // joint's rest matrix applied to them.
                    const std::array<double, 3> a = point(skin_matrix[pj.first], p), d = direction(skin_matrix[pj.first], n);
                    for (int r = 0; r < 3; ++r) wp[r] += w * a[r], wn[r] += w * d[r];
                    // Skin joints that name the same node share a bone, so their weights merge
                    // here.
                    per_bone[skin_bone[pj.first]] += w;
                }
                for (auto &pb : per_bone) v.w.push_back(pb);
            }
            for (int r = 0; r < 3; ++r) {
                if (!std::isfinite(wp[r]) || !std::isfinite(wn[r]) || std::fabs(wp[r]) > 1e12)
                    fail(name + ": vertex " + std::to_string(i) + " lands at a non-finite or huge position in the rest pose");
                v.p[r] = wp[r], v.n[r] = wn[r];
            }
            raw.push_back(std::move(v));
        }
        if (zero_weight)
            warn(name + ": " + std::to_string(zero_weight) + " vertices with no weight bound to the skin's first joint");
        // Triangles.
        std::vector<uint32_t> idx;
        // Indices are checked against this primitive's vertex count; without indices the vertices
        // are taken in order.
        if (prim.indices >= 0) {
            const Reader::View iv = rd.view(prim.indices, name + " indices", TINYGLTF_TYPE_SCALAR,
                                            {TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE, TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT,
                                             TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT});
            if (iv.count > 3 * kMaxRawTriangles) fail(name + ": " + std::to_string(iv.count) + " indices, too many");
            for (size_t i = 0; i < iv.count; ++i) {
                const uint32_t k = iv.index(i);
                if (k >= count)
                    fail(name + ": index " + std::to_string(i) + " is " + std::to_string(k) + ", past the " +
                         std::to_string(count) + " vertices");
                idx.push_back(k);
            }
        } else {
            for (size_t i = 0; i < count; ++i) idx.push_back((uint32_t)i);
        }
        std::vector<std::array<uint32_t, 3>> tris;
        if (mode == TINYGLTF_MODE_TRIANGLES) {
            // Trailing indices that do not fill a whole triangle are ignored.
            for (size_t k = 0; k + 2 < idx.size(); k += 3) tris.push_back({idx[k], idx[k + 1], idx[k + 2]});
        } else if (mode == TINYGLTF_MODE_TRIANGLE_STRIP) {
            // Odd strip triangles swap their first two corners so the winding stays the same:
            // indices 0 1 2 3 give (0,1,2) and (2,1,3).
            for (size_t k = 0; k + 2 < idx.size(); ++k)
                tris.push_back(k % 2 ? std::array<uint32_t, 3>{idx[k + 1], idx[k], idx[k + 2]}
                                     : std::array<uint32_t, 3>{idx[k], idx[k + 1], idx[k + 2]});
        } else {
            // A fan shares its first index: 0 1 2 3 give (0,1,2) and (0,2,3).
            for (size_t k = 1; k + 1 < idx.size(); ++k) tris.push_back({idx[0], idx[k], idx[k + 1]});
        }
        // Missing normals: area-weighted face normals of the rest mesh.
        if (!has_normal) {
            // The (0,0,1) placeholders are reset. Each face adds its cross product, twice its
            // area, to its corners, which gives the area weighting. build normalises the sums, and
            // a vertex on no triangle keeps a zero normal that build replaces with +Y.
            for (size_t i = first; i < raw.size(); ++i) raw[i].n[0] = raw[i].n[1] = raw[i].n[2] = 0;
            for (const auto &t : tris) {
                const double *a = raw[first + t[0]].p, *b = raw[first + t[1]].p, *c = raw[first + t[2]].p;
                const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
                const double f[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
                for (uint32_t k : t)
                    for (int r = 0; r < 3; ++r) raw[first + k].n[r] += f[r];
            }
        }
        // Checked after the vertices were appended; a failure here aborts the whole import anyway.
        if (tris.size() > kMaxRawTriangles - raw_tris.size())
            fail(name + ": more than " + std::to_string(kMaxRawTriangles) + " triangles in all");
        // Local corner indices are shifted by first into raw's global numbering.
        for (const auto &t : tris)
            raw_tris.push_back({(uint32_t)(first + t[0]), (uint32_t)(first + t[1]), (uint32_t)(first + t[2])});
    }

    // ------------------------------------------------ joint map
    std::vector<int> joint_node;  // source joint -> node, -1 unmatched

    // The map file's entries: source joint and node (-1 to unmap). A node it
    // names becomes a bone even when no skin lists it, so a model built of
    // rigid parts can be rigged by naming its nodes.
    std::vector<std::pair<int, int>> map_entries;

    // Names of all nodes are passed, not just bones, so map indices are node indices and can turn
    // non-joint nodes into bones.
    void parse_map() {
        if (opt.map_json.empty()) return;
        std::vector<std::string> names;
        for (const tinygltf::Node &n : model.nodes) names.push_back(n.name);
        std::vector<JointMapEntry> entries;
        std::string error;
        if (!read_joint_map(opt.map_json, names, entries, error)) fail(error);
        for (const JointMapEntry &e : entries) map_entries.push_back({e.joint, e.index});
    }

    // Joint sources in priority order: VRM humanoid data, then common names, then the map file,
    // which overrides them. Joints 0, 5 and 10 must end up matched. Each matched joint then claims
    // its node's bone, or a new anchor bone when that bone is taken. Frames must already exist,
    // since anchors copy them.
    void map_joints() {
        joint_node.assign(18, -1);
        std::vector<std::string> how(18);
        // 1. VRM humanoid map.
        bool vrm = false;
        // The bone name must match a kVrmBone entry exactly, case included; nodes out of range or
        // without a bone are ignored.
        auto from_vrm = [&](const std::string &bone, int node) {
            for (int j = 0; j < 18; ++j)
                if (bone == kVrmBone[j] && node >= 0 && (size_t)node < model.nodes.size() && bone_of[node] >= 0)
                    joint_node[j] = node, how[j] = "VRM humanoid '" + bone + "'";
        };
        auto ext = model.extensions.find("VRMC_vrm");
        if (ext != model.extensions.end() && ext->second.Has("humanoid")) {
            const tinygltf::Value &hb = ext->second.Get("humanoid").Get("humanBones");
            if (hb.IsObject())
                for (const std::string &k : hb.Keys()) {
                    const tinygltf::Value &n = hb.Get(k).Get("node");
                    // vrm becomes true for any integer node entry, even one from_vrm ignored, so
                    // any VRM humanoid data turns off name matching.
                    if (n.IsInt()) from_vrm(k, n.GetNumberAsInt()), vrm = true;
                }
        }
        // VRM 0.x data is read after 1.0 data, so its entries win for a joint both name.
        ext = model.extensions.find("VRM");
        if (ext != model.extensions.end() && ext->second.Has("humanoid")) {
            const tinygltf::Value &hb = ext->second.Get("humanoid").Get("humanBones");
            if (hb.IsArray())
                for (size_t i = 0; i < hb.ArrayLen(); ++i) {
                    const tinygltf::Value &e = hb.Get((int)i);
                    if (e.Get("bone").IsString() && e.Get("node").IsInt())
                        from_vrm(e.Get("bone").Get<std::string>(), e.Get("node").GetNumberAsInt()), vrm = true;
                }
        }
        // 2. Common names, for what VRM left open; each node drives one joint.
        if (!vrm) {
            std::vector<std::string> names;
            // Only bone names are matched; results index bone_node, not the node list.
            for (int b_node : bone_node) names.push_back(model.nodes[b_node].name);
            const std::vector<int> by_name = match_joint_names(names);
            for (int j = 0; j < 18; ++j)
                if (by_name[j] >= 0) joint_node[j] = bone_node[by_name[j]], how[j] = "name";
        }
        // 3. The map file overrides and completes.
        for (const auto &e : map_entries) {
            const int j = e.first, node = e.second;
            // A null entry unmaps the joint even when VRM or names matched it.
            if (node < 0) {
                joint_node[j] = -1;
                continue;
            }
            // A node the map names for several joints keeps them all (the
            // later ones get anchor bones); automatic matches give way.
            for (int k = 0; k < 18; ++k)
                if (k != j && joint_node[k] == node && how[k] != "map file") joint_node[k] = -1, how[k].clear();
            // The map's choice for j replaces any automatic one.
            joint_node[j] = node;
            how[j] = "map file";
        }
        std::string missing;
        // Joints 0, 5 and 10 are required.
        for (int j : {0, 5, 10})
            if (joint_node[j] < 0) missing += (missing.empty() ? "" : ", ") + std::to_string(j);
        // The plural test uses the text length: "10" alone is 2 characters and stays singular,
        // while "0, 5" has 4 and is plural.
        if (!missing.empty()) fail("source joint" + std::string(missing.size() > 2 ? "s " : " ") + missing +
                                   " (0 pelvis, 5 right hand, 10 left hand) matched no node; write a --map file. Nodes: " +
                                   node_tree());
        joint_of_bone.assign(bone_node.size(), -1);
        for (int j = 0; j < 18; ++j)
            if (joint_node[j] >= 0) {
                int b = bone_of[joint_node[j]];
                // The bone already drives an earlier joint, so this joint gets a new bone parented
                // to it.
                if (joint_of_bone[b] >= 0) {
                    // A second joint on the same node: an anchor bone without
                    // vertices, a child at the same rest frame.
                    if (bone_node.size() >= kMaxBones) fail("no room for the anchor bone of joint " + std::to_string(j));
                    b = (int)bone_node.size();
                    bone_node.push_back(joint_node[j]);
                    bone_parent.push_back(bone_of[joint_node[j]]);
                    joint_of_bone.push_back(-1);
                    // The anchor copies its parent's frame, so its rest local transform is the
                    // identity. No vertex refers to it, because bone_of still names the original
                    // bone.
                    frame.push_back(frame[bone_of[joint_node[j]]]);
                }
                joint_of_bone[b] = j;
                note("joint " + std::to_string(j) + " -> bone " + std::to_string(b) + " (" + node_name(joint_node[j]) +
                     ", by " + how[j] + (b != bone_of[joint_node[j]] ? ", anchor bone" : "") + ")");
            }
        std::string unmapped;
        for (int j = 0; j < 18; ++j)
            if (joint_node[j] < 0) unmapped += (unmapped.empty() ? "" : " ") + std::to_string(j);
        if (!unmapped.empty()) note("source joints driving no bone: " + unmapped);
    }

    // A pre-order listing for error messages: one '>' per depth (at most 20), the index, the
    // quoted name, and '*' on bones, e.g. "0'Root' >1'Hips'*". It stops after 300 nodes. Depth
    // comes from the parent, which order always lists first.
    std::string node_tree() const {
        std::string s;
        std::vector<int> depth(model.nodes.size(), 0);
        size_t shown = 0;
        for (int i : order) {
            depth[i] = parent[i] >= 0 ? depth[parent[i]] + 1 : 0;
            if (++shown > 300) {
                s += " ... (" + std::to_string(order.size() - 300) + " more)";
                break;
            }
            s += (s.empty() ? "" : " ") + std::string((size_t)std::min(depth[i], 20), '>') + std::to_string(i) +
                 (model.nodes[i].name.empty() ? "" : "'" + excerpt(model.nodes[i].name, 60) + "'") + (bone_of[i] >= 0 ? "*" : "");
        }
        return s + " (> per level, * joint)";
    }

    // ------------------------------------------------ build the rig
    void build(const Source &src) {
        // Unit scale.
        double lo = INFINITY, hi = -INFINITY;
        // The height is the y extent of all rest vertices in model units.
        for (const RawVertex &v : raw) lo = std::min(lo, v.p[1]), hi = std::max(hi, v.p[1]);
        const double model_height = hi - lo;
        if (!(model_height > 0)) fail("the rest mesh has no height");
        if (!(model_height < 1e12) || model_height < 1e-9)
            fail("the rest mesh is " + std::to_string(model_height) + " units tall, out of any usable range");
        if (opt.unit_scale > 0) {
            scale = opt.unit_scale;
        } else {
            scale = 1;
            // Automatic scale in powers of ten, aiming for 0.3..3 units: 175 tall becomes 1.75
            // after two divisions, and 0.0175 becomes 1.75 after two multiplications.
            for (int k = 0; k < 40 && model_height * scale > 3.0; ++k) scale /= 10;
            for (int k = 0; k < 40 && model_height * scale < 0.3; ++k) scale *= 10;
        }
        note("unit scale " + std::to_string(scale) + (opt.unit_scale > 0 ? " (given)" : " (automatic)") +
             ": model height " + std::to_string(model_height) + " -> " + std::to_string(model_height * scale));
        res.height = model_height * scale;

        zkit::Rig rig;
        rig.version = opt.version;
        for (int j = 0; j < 18; ++j)
            for (int c = 0; c < 3; ++c) rig.source_rest[j][c] = (float)src.pos[j][c];
        // Bones: rigid frames in rig units.
        std::vector<Frame> f(frame);
        for (Frame &x : f)
            for (double &t : x.t) t *= scale;
        const std::vector<std::array<double, 9>> align = opt.align_rest ? alignments(f, src) : std::vector<std::array<double, 9>>();
        for (size_t b = 0; b < bone_node.size(); ++b) {
            zkit::Bone bone;
            bone.parent = bone_parent[b];
            bone.source_joint = joint_of_bone[b];
            Frame w = f[b];
            if (bone.source_joint >= 0) {
                // The source joint's rest rotation is undone, so a source at
                // rest leaves the bone at its rest (or, aligned, turned by A
                // onto the source's limb direction).
                Frame rb = f[b];
                // rb's rotation is A·f.r, with A turning the bone in world space onto the source
                // limb.
                if (!align.empty()) {
                    const std::array<double, 9> &A = align[b];
                    for (int r = 0; r < 3; ++r)
                        for (int c = 0; c < 3; ++c)
                            rb.r[r][c] = A[3 * r] * f[b].r[0][c] + A[3 * r + 1] * f[b].r[1][c] + A[3 * r + 2] * f[b].r[2][c];
                }
                // w keeps the bone's origin and takes the rotation qᵀ·rb; with an identity source
                // rotation, w equals rb.
                const double(*q)[3] = src.rot[bone.source_joint];
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c) w.r[r][c] = q[0][r] * rb.r[0][c] + q[1][r] * rb.r[1][c] + q[2][r] * rb.r[2][c];
            }
            bone.rest_world = to_mat34(w);
            // rest_local and inverse_bind use the unaligned frames, so alignment changes only
            // rest_world.
            bone.rest_local = to_mat34(bone.parent >= 0 ? compose(inverse(f[bone.parent]), f[b]) : f[b]);
            bone.inverse_bind = to_mat34(inverse(f[b]));
            rig.bones.push_back(bone);
        }
        // The root is joint 0's own bone, never an anchor, since bone_of names original bones.
        const int root = bone_of[joint_node[0]];
        rig.root_bone = (uint32_t)root;
        // Hips height above the mesh's lowest point in rig units over the source's hips above its
        // ground: 0.95 over 0.9 gives a source scale of about 1.056.
        const double rig_hips = f[root].t[1] - lo * scale, src_hips = src.pos[0][1] - src.ground;
        double ss = rig_hips / src_hips;
        // The negated test also catches NaN and negative ratios and raises them to 0.05.
        if (!(ss >= 0.05)) warn("source scale " + std::to_string(ss) + " raised to 0.05"), ss = 0.05;
        if (ss > 8) warn("source scale " + std::to_string(ss) + " lowered to 8"), ss = 8;
        rig.source_scale = (float)ss;
        note("source scale " + std::to_string(ss) + " (hips " + std::to_string(rig_hips) + " above the floor, source " +
             std::to_string(src_hips) + ")");

        // Vertices: rig units, merged weights, welded.
        std::map<VertexKey, uint32_t> weld;
        // Maps an exact weight list to its first record, so identical lists are stored once.
        std::map<std::vector<std::pair<uint32_t, uint32_t>>, uint32_t> shared_weights;
        std::vector<uint32_t> remap(raw.size());
        std::vector<std::string> vertex_mesh;
        uint64_t adjusted = 0;
        for (size_t i = 0; i < raw.size(); ++i) {
            RawVertex &v = raw[i];
            double nl = std::sqrt(v.n[0] * v.n[0] + v.n[1] * v.n[1] + v.n[2] * v.n[2]);
            // A zero or NaN normal length falls back to +Y.
            if (!(nl > 1e-30)) v.n[0] = 0, v.n[1] = 1, v.n[2] = 0, nl = 1;
            VertexKey key;
            for (int c = 0; c < 3; ++c) {
                // Keys use float-rounded scaled values, so vertices equal after rounding to float
                // weld together.
                key.pn[c] = bits((float)(v.p[c] * scale));
                key.pn[3 + c] = bits((float)(v.n[c] / nl));
            }
            auto w = v.w;
            // Heaviest weight first, ties by bone index; the first record then names the dominant
            // bone that parts use.
            std::sort(w.begin(), w.end(), [](auto &a, auto &b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
            double sum = 0;
            for (auto &x : w) sum += x.second;
            std::vector<float> fw;
            // Normalised again in float; fit_sum repairs the float sum, and weights that come out
            // as zero are left out of the key.
            for (auto &x : w) fw.push_back((float)(x.second / sum));
            if (fit_sum(fw)) ++adjusted;
            for (size_t k = 0; k < w.size(); ++k)
                if (fw[k] != 0.0f) key.w.push_back({(uint32_t)w[k].first, bits(fw[k])});
            auto it = weld.find(key);
            if (it != weld.end()) {
                remap[i] = it->second;
                continue;
            }
            const uint32_t index = (uint32_t)rig.vertices.size();
            weld.emplace(key, index);
            remap[i] = index;
            zkit::Vertex out;
            for (int c = 0; c < 3; ++c) {
                // Output floats come from the key's bits, so stored values equal exactly what
                // welding compared.
                std::memcpy(&out.position[c], &key.pn[c], 4);
                std::memcpy(&out.normal[c], &key.pn[3 + c], 4);
            }
            auto sw = shared_weights.find(key.w);
            if (sw == shared_weights.end()) {
                sw = shared_weights.emplace(key.w, (uint32_t)rig.weights.size()).first;
                for (auto &x : key.w) {
                    float wf;
                    std::memcpy(&wf, &x.second, 4);
                    rig.weights.push_back(zkit::Weight{x.first, wf});
                }
            }
            // A vertex's weights are weight_count records starting at first_weight, possibly
            // shared with other vertices.
            out.first_weight = sw->second;
            out.weight_count = (uint32_t)key.w.size();
            rig.vertices.push_back(out);
            vertex_mesh.push_back(v.mesh);
        }
        // Version-3 rigs hold 8192 vertices, version 2 holds 4096.
        const size_t vmax = opt.version == 3 ? 8192 : 4096;
        note(std::to_string(raw.size()) + " vertices read, " + std::to_string(raw.size() - rig.vertices.size()) +
             " welded, " + std::to_string(rig.vertices.size()) + " kept; " + std::to_string(adjusted) +
             " weight lists adjusted to sum within [0.9999, 1.0001]; " + std::to_string(rig.weights.size()) +
             " weight records (identical lists shared)");
        if (rig.vertices.size() > vmax)
            fail(std::to_string(rig.vertices.size()) + " vertices after welding, more than the " + std::to_string(vmax) +
                 " of a version-" + std::to_string(opt.version) + " rig (meshes: " + meshes_of(vertex_mesh, nullptr) + ")");
        if (rig.weights.size() > 65536) fail(std::to_string(rig.weights.size()) + " weight records, more than 65536");

        // Parts: the source joint driving the dominant bone or its nearest driven ancestor.
        rig.parts.assign(opt.version == 3 ? 19 : 18, {});
        std::vector<int> part_of(rig.vertices.size());
        for (size_t i = 0; i < rig.vertices.size(); ++i) {
            // The dominant bone walks up to its nearest ancestor that drives a source joint; with
            // none, the vertex goes to part 0.
            int b = (int)rig.weights[rig.vertices[i].first_weight].bone;
            while (b >= 0 && joint_of_bone[b] < 0) b = bone_parent[b];
            part_of[i] = b >= 0 ? joint_of_bone[b] : 0;
            rig.parts[part_of[i]].push_back((uint32_t)i);
        }
        for (size_t k = 0; k < rig.parts.size(); ++k)
            if (rig.parts[k].size() > kMaxPartIndices) {
                // Marks the part's vertices so the message counts only the meshes they come from.
                std::vector<bool> in(rig.vertices.size(), false);
                for (uint32_t v : rig.parts[k]) in[v] = true;
                fail("part " + std::to_string(k) + " (source joint " + std::to_string(k) + ") gets " +
                     std::to_string(rig.parts[k].size()) + " vertices, more than the " + std::to_string(kMaxPartIndices) +
                     " a part holds (meshes: " + meshes_of(vertex_mesh, &in) + "); map more joints or simplify the mesh");
            }
        std::string parts_text;
        for (size_t k = 0; k < rig.parts.size(); ++k)
            if (!rig.parts[k].empty()) parts_text += " " + std::to_string(k) + ":" + std::to_string(rig.parts[k].size());
        note("parts (part:vertices):" + parts_text);

        // Triangle corners go through remap onto welded indices.
        for (const auto &t : raw_tris) rig.triangles.push_back(zkit::Triangle{{remap[t[0]], remap[t[1]], remap[t[2]]}});
        const char tag[] = "zrv import";
        // The tag is stored without its terminating NUL.
        rig.extra.assign(tag, tag + sizeof tag - 1);

        // The blob is set before self_check; if the check throws, run_import clears it again.
        res.blob = zkit::write(rig).bytes;
        res.bones = (uint32_t)rig.bones.size();
        res.vertices = (uint32_t)rig.vertices.size();
        res.triangles = (uint32_t)rig.triangles.size();
        std::string bones_text;
        for (size_t b = 0; b < bone_node.size(); ++b)
            bones_text += (b ? ", " : "") + std::to_string(b) + "=" +
                          (model.nodes[bone_node[b]].name.empty() ? "#" + std::to_string(bone_node[b]) : excerpt(model.nodes[bone_node[b]].name, 60)) +
                          (joint_of_bone[b] >= 0 ? "(j" + std::to_string(joint_of_bone[b]) + ")" : "");
        note(std::to_string(rig.bones.size()) + " bones: " + bones_text);
        self_check(rig, src);
    }

    // --align-rest: for each driven bone whose source joint has a child joint
    // that also drives a bone, the rotation that turns the character's limb
    // (this bone to that one, at rest) onto the source's limb (joint to child
    // joint, at rest); the identity elsewhere.
    std::vector<std::array<double, 9>> alignments(const std::vector<Frame> &f, const Source &src) {
        // For each source joint, the next joint along its limb (chest to neck, shoulder to upper
        // arm and so on), -1 at hips, hands, head and feet.
        static const int child[18] = {-1, 6, 3, 4, 5, -1, 11, 8, 9, 10, -1, -1, 13, 14, -1, 16, 17, -1};
        std::vector<std::array<double, 9>> A(bone_node.size(), {1, 0, 0, 0, 1, 0, 0, 0, 1});
        std::vector<int> bone_of_joint(18, -1);
        // Each joint drives at most one bone, so this inverse map is well defined.
        for (size_t b = 0; b < bone_node.size(); ++b)
            if (joint_of_bone[b] >= 0) bone_of_joint[joint_of_bone[b]] = (int)b;
        int turned = 0;
        for (size_t b = 0; b < bone_node.size(); ++b) {
            const int j = joint_of_bone[b];
            if (j < 0 || child[j] < 0 || bone_of_joint[child[j]] < 0) continue;
            const Frame &c = f[bone_of_joint[child[j]]];
            double u[3], v[3];
            // u is the character's limb from this bone's origin to the child joint's bone, v the
            // source limb; only their directions are used.
            for (int k = 0; k < 3; ++k) u[k] = c.t[k] - f[b].t[k], v[k] = src.pos[child[j]][k] - src.pos[j][k];
            const double lu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]), lv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            if (!(lu > 1e-9 && lv > 1e-9)) continue;
            for (int k = 0; k < 3; ++k) u[k] /= lu, v[k] /= lv;
            // Shortest-arc rotation from u to v (Rodrigues).
            const double x[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
            const double cs = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
            if (cs < -0.999999) {
                warn("--align-rest: bone " + std::to_string(b) + " points opposite its source limb; left as it is");
                continue;
            }
            const double K[9] = {0, -x[2], x[1], x[2], 0, -x[0], -x[1], x[0], 0};
            std::array<double, 9> R;
            for (int r = 0; r < 3; ++r)
                for (int q = 0; q < 3; ++q) {
                    double kk = 0;
                    for (int m = 0; m < 3; ++m) kk += K[3 * r + m] * K[3 * m + q];
                    R[3 * r + q] = (r == q) + K[3 * r + q] + kk / (1 + cs);
                }
            A[b] = R;
            // The angle goes only into the report; turns above 0.5° count toward aligned.
            const double deg = std::acos(std::max(-1.0, std::min(1.0, cs))) * 180 / 3.14159265358979;
            if (deg > 0.5) ++turned;
            note("--align-rest: bone " + std::to_string(b) + " (joint " + std::to_string(j) + ") turned by " +
                 std::to_string(deg) + " degrees onto the source's limb");
        }
        // self_check reads this to skip the comparison that aligned limbs would fail.
        aligned = turned > 0;
        return A;
    }
    bool aligned = false;

    // Vertex counts per mesh label, optionally only for vertices flagged in `in`, listed in sorted
    // label order.
    std::string meshes_of(const std::vector<std::string> &mesh, const std::vector<bool> *in) const {
        std::map<std::string, size_t> n;
        for (size_t i = 0; i < mesh.size(); ++i)
            if (!in || (*in)[i]) ++n[mesh[i]];
        std::string s;
        for (auto &x : n) s += (s.empty() ? "" : ", ") + x.first + " " + std::to_string(x.second);
        return s;
    }

    // Adjusts single-precision weights so that their sum, formed from +0 in
    // record order as validation forms it, lies in [0.9999, 1.0001], and no
    // weight exceeds 1.00001. Returns true when something changed.
    static bool fit_sum(std::vector<float> &w) {
        // Sums in float from +0 in record order, so the repair matches that exact rounding.
        auto sum = [&] {
            float s = 0.0f;
            for (float x : w) s = s + x;
            return s;
        };
        bool changed = false;
        for (int round = 0; round < 8; ++round) {
            const float s = sum();
            if (s >= 0.9999f && s <= 1.0001f) return changed;
            // Up to eight rounds move the first, heaviest weight by the shortfall, clamped to
            // 0..1. w is never empty, because every raw vertex has at least one bone.
            w[0] = std::min(1.0f, std::max(0.0f, w[0] + (1.0f - s)));
            changed = true;
        }
        // Fall back to the dominant bone alone.
        std::fill(w.begin(), w.end(), 0.0f);
        w[0] = 1.0f;
        return true;
    }

    // The blob must validate. It is then evaluated twice with the source at rest (12 floats per
    // joint: a row-major rotation plus position), first with ZRV_FLAG_BIND_POSE and then without
    // flags. Each output vertex position must stay within 1e-4 of the rig height of its stored
    // position.
    void self_check(const zkit::Rig &rig, const Source &src) {
        const std::vector<uint8_t> &blob = res.blob;
        const int32_t st = zrv_validate(blob.data(), (uint32_t)blob.size());
        if (st != 0) fail("self-check: the rig blob does not validate (status " + std::to_string(st) + ")");
        std::vector<float> pose(216, 0.0f);
        for (int j = 0; j < 18; ++j)
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) pose[12 * j + 4 * r + c] = (float)src.rot[j][r][c];
                pose[12 * j + 4 * r + 3] = (float)src.pos[j][r];
            }
        std::vector<float> bones(12 * rig.bones.size()), verts(6 * rig.vertices.size());
        // For a 1.75-tall rig the tolerance is 0.000175.
        const double tol = 1e-4 * res.height;
        for (int flags : {ZRV_FLAG_BIND_POSE, 0}) {
            if (flags == 0 && aligned) {
                note("self-check: the source at rest turns the aligned limbs, so only the bind pose is compared");
                continue;
            }
            const int32_t e = zrv_evaluate(blob.data(), (uint32_t)blob.size(), pose.data(), flags, bones.data(),
                                           (uint32_t)bones.size(), verts.data(), (uint32_t)verts.size());
            if (e != 0) fail("self-check: zrv_evaluate returned " + std::to_string(e));
            double worst = 0;
            for (size_t i = 0; i < rig.vertices.size(); ++i)
                for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs((double)verts[6 * i + c] - rig.vertices[i].position[c]));
            if (worst > tol)
                fail("self-check: " + std::string(flags ? "the bind pose" : "the source at rest") + " moves a vertex by " +
                     std::to_string(worst) + ", more than 1e-4 of the height");
            note(std::string("self-check: ") + (flags ? "bind pose" : "source at rest") + " reproduces the rest mesh within " +
                 std::to_string(worst));
        }
    }

    // parse_map must precede make_bones (map nodes become bones) and make_frames must precede
    // map_joints (anchors copy frames); build needs every earlier result.
    void run(const Source &src) {
        check_extensions();
        walk_nodes();
        parse_map();
        make_bones();
        make_frames();
        map_joints();
        read_meshes();
        build(src);
    }
};

// Checks the version and parses the source skeleton, using the sample when none is given, then
// runs the importer. Fail, out-of-memory and other exceptions become "name: message", and on
// failure the blob is cleared so no partial rig escapes.
bool run_import(const tinygltf::Model &model, const std::string &name, const Options &options, Result &result,
                std::string &error) {
    try {
        if (options.version != 2 && options.version != 3) fail("--rig-version must be 2 or 3");
        const Source src = parse_source(options.source_json.empty() ? sample_source_json() : options.source_json);
        Importer im{model, options, result};
        im.run(src);
        return true;
    } catch (const Fail &f) {
        error = name + ": " + first_line(f.what());
    } catch (const std::bad_alloc &) {
        error = name + ": out of memory";
    } catch (const std::exception &e) {
        error = name + ": " + first_line(e.what());
    }
    result.blob.clear();
    return false;
}

// Installs the restricted file callbacks and the image skipper, then picks GLB when the bytes
// start with "glTF" and text otherwise. A refusal recorded by fs_exists fails the load even if the
// loader succeeded, and its reason takes precedence over the loader's error.
bool load_model(const std::vector<uint8_t> &bytes, const std::string &name, const std::string &base,
                tinygltf::Model &model, std::string &error) {
    tinygltf::TinyGLTF loader;
    FsContext ctx{base, {}};
    tinygltf::FsCallbacks fs{&fs_exists, &fs_expand, &fs_read, &fs_write, &ctx};
    loader.SetFsCallbacks(fs);
    loader.SetImageLoader(&no_image, nullptr);
    std::string err, warn;
    bool ok = false;
    try {
        const bool binary = bytes.size() >= 4 && std::memcmp(bytes.data(), "glTF", 4) == 0;
        // The loader takes an unsigned length, so inputs past 4 GiB are refused before loading.
        if (bytes.size() > 0xffffffffu) {
            error = name + ": too large";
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
    if (!ok || !ctx.refused.empty()) {
        // An empty loader error becomes "not a glTF file"; a long one is cut to 300 characters.
        error = name + ": " + first_line(!ctx.refused.empty() ? ctx.refused : err.empty() ? "not a glTF file" : excerpt(err, 300));
        return false;
    }
    return true;
}

}  // namespace

// Parses like run_import, sample included, and copies the result out with each rotation flattened
// row-major into 9 numbers.
bool read_source_skeleton(const std::string &json_text, SourceSkeleton &out, std::string &error) {
    try {
        const Source s = parse_source(json_text.empty() ? sample_source_json() : json_text);
        for (int j = 0; j < 18; ++j)
            for (int r = 0; r < 3; ++r) {
                out.pos[j][r] = s.pos[j][r];
                for (int c = 0; c < 3; ++c) out.rot[j][3 * r + c] = s.rot[j][r][c];
            }
        out.ground = s.ground;
    } catch (const Fail &f) {
        error = f.what();
        return false;
    }
    return true;
}

// Builds JSON in the shape parse_source reads: the sample rest positions, identity rotations and
// ground 0.
std::string sample_source_json() {
    float rest[18][3];
    zkit::sample_source_rest(rest);
    json j;
    j["ground"] = 0.0;
    j["joints"] = json::array();
    for (int k = 0; k < 18; ++k) j["joints"].push_back({{"position", {rest[k][0], rest[k][1], rest[k][2]}}, {"rotation", {0, 0, 0, 1}}});
    return j.dump();
}

// The model file is read under the same 512 MiB cap as external buffers. The base is the path's
// directory, so "assets/hero.gltf" gives "assets" and fs_exists then requires "assets/" prefixes.
bool import_file(const std::string &path, const Options &options, Result &result, std::string &error) {
    std::vector<uint8_t> bytes;
    if (!zkit::read_file(path, kMaxModelBytes, bytes, error)) return false;
    std::string base = path;
    const size_t slash = base.find_last_of("/\\");
    // A bare file name has base "."; "/hero.gltf" leaves an empty directory part, which becomes
    // "/" on the next line.
    base = slash == std::string::npos ? "." : base.substr(0, slash);
    if (base.empty()) base = "/";
    tinygltf::Model model;
    if (!load_model(bytes, path, base, model, error)) return false;
    return run_import(model, path, options, result, error);
}

// An empty base makes fs_exists refuse every external reference, so only self-contained files
// import from memory.
bool import_memory(const std::vector<uint8_t> &bytes, const std::string &name, const Options &options, Result &result,
                   std::string &error) {
    tinygltf::Model model;
    if (!load_model(bytes, name, "", model, error)) return false;
    return run_import(model, name, options, result, error);
}

}  // namespace zimport
