// gen_corpus: writes the conformance corpus that the determinism gate feeds to
// every build of the library (see host.c and corpus_format.h).
//
// The corpus is a fixed list of calls of all seven exports: valid version-2
// and version-3 rigs of many shapes, posed and skinned from ordinary and
// extreme source poses with every flag combination; blobs broken in every way
// the validator names; bad pointers and capacities; part-local conversions
// and web functions at their numeric limits. It says nothing about the
// expected results: the gate compares the digest of what each build returns.
//
// Determinism of the corpus itself: everything comes from one splitmix64
// stream with a fixed seed, and floats are made only with correctly rounded
// IEEE operations (+ - * / sqrt, conversions), never with libm
// transcendentals or std:: distributions, whose results differ between
// library versions. Build with -ffp-contract=off.
//
// Usage: gen_corpus OUTPUT_FILE [BROKEN_BLOBS_OUTPUT_FILE]
// The optional second file holds the shared broken-blob cases with their
// expected statuses (conformance_host --expect checks them).
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "broken_blobs.h"
#include "corpus_writer.h"
#include "rig_writer.h"
#include "test_support.h"

namespace {

using zcorpus::Call;
using zcorpus::Corpus;
using zcorpus::Patch;

// ---------------------------------------------------------------------------
// Deterministic randomness.

// The seeded generator shared with the tests (splitmix64, the same stream
// everywhere).
using Rng = ztest::Rng;
// Both go through ztest, so the corpus and the tests turn bit patterns into floats the same way.
float from_bits(uint32_t b) { return ztest::from_bits(b); }
uint32_t bits_of(float f) { return ztest::bits(f); }
// The neighbouring floats of a finite, non-zero f.
float next_up(float f) { return from_bits(bits_of(f) + (f > 0 ? 1 : -1)); }
// For a positive f, one less in the bit pattern is the next float toward zero. For a negative f,
// one more moves away from zero, which is also downward. Example: next_down(1.0f) has bits
// 0x3F7FFFFF, the largest float below 1.
float next_down(float f) { return from_bits(bits_of(f) - (f > 0 ? 1 : -1)); }

// Finite values that stress rounding, overflow and the subnormal range.
const std::vector<uint32_t> kFiniteSpecials = {
    0x00000000u,  // +0
    0x80000000u,  // -0
    0x00000001u,  // smallest subnormal
    0x80000001u,  // its negative
    0x007FFFFFu,  // largest subnormal
    0x00800000u,  // smallest normal
    0x3F800000u,  // 1
    0xBF800000u,  // -1
    0x3F7FFFFFu,  // largest below 1
    0x3F800001u,  // smallest above 1
    0x7F7FFFFFu,  // largest finite
    0xFF7FFFFFu,  // its negative
    0x0DA24260u,  // 1e-30
    0x7149F2CAu,  // 1e30
    0x5F800000u,  // 2^64
    0x1F800000u,  // 2^-64
    0x4B000001u,  // 2^23 + 1
    0xCB7FFFFFu,  // -(2^24 - 1)
};

// Non-finite values with several payloads, signs and quiet/signalling NaNs.
const std::vector<uint32_t> kNonFinite = {
    0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00000u, 0x7FC00001u,
    0xFFD23456u, 0x7F800001u, 0xFFBFFFFFu, 0x7FFFFFFFu, 0xFF9ABCDEu,
};

// Chosen by bit pattern, so signed zeros and subnormals arrive exactly as listed.
float finite_special(Rng &r) { return from_bits(r.pick(kFiniteSpecials)); }

// A rotation (from a random unit quaternion, in double precision) scaled by s.
void random_rotation(Rng &r, double s, float out[9]) {
    // Draws four components until the squared length lies in [1/16, 1], rejecting points too near
    // zero to normalise well. The accepted vector is then divided by its length to give a unit
    // quaternion.
    double q[4], n;
    do {
        n = 0;
        for (double &x : q) x = r.sym(), n += x * x;
    } while (n < 0.0625 || n > 1.0);
    n = std::sqrt(n);
    double w = q[0] / n, x = q[1] / n, y = q[2] / n, z = q[3] / n;
    // The rotation matrix of the unit quaternion (w, x, y, z), row after row, built in double
    // before any rounding to float.
    double m[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                   2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                   2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
    // Each entry is rounded to float once, after scaling, so the result rests only on correctly
    // rounded operations.
    for (int k = 0; k < 9; ++k) out[k] = (float)(m[k] * s);
}

// Row-major 3 by 4 with the translation in the last column (entries 3, 7 and 11), the layout every
// matrix builder here uses.
zkit::Mat34 rotation34(Rng &r, double s, float tx, float ty, float tz) {
    float m[9];
    random_rotation(r, s, m);
    return zkit::Mat34{{m[0], m[1], m[2], tx, m[3], m[4], m[5], ty, m[6], m[7], m[8], tz}};
}

zkit::Mat33 rotation33(Rng &r) {
    zkit::Mat33 k;
    random_rotation(r, 1.0, k.m);
    return k;
}

// Its determinant is a * b * c, which the bind and part-matrix cases use to land on a limit or
// just past it.
zkit::Mat34 diag34(float a, float b, float c) {
    return zkit::Mat34{{a, 0, 0, 0, 0, b, 0, 0, 0, 0, c, 0}};
}


std::string str(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Labels are formatted into 160 bytes; vsnprintf cuts a longer result to 159 characters and still
// terminates it.
std::string str(const char *fmt, ...) {
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// ---------------------------------------------------------------------------
// Rigs.

enum class Tree { Flat, Chain, Random, Bushy, Forest };
enum class Anchors { Random, OneEach, TwoOnFive, None };
enum class WeightMode { Independent, Shared, Window };

// Describes a rig before make_model fills it with random content. The defaults give a small
// version-3 rig with a random tree.
struct Shape {
    uint32_t version = 3;
    uint32_t bones = 4;
    uint32_t vertices = 12;
    Tree tree = Tree::Random;
    // When set, make_model picks root_bone among bones that have a parent; if no bone has one, the
    // rig keeps its default root.
    bool parented_root = false;
    // Unless Random, this decides which bones drive joints 5 and 10, the joints anchor_bone looks
    // up for web target calls.
    Anchors anchors = Anchors::Random;
    bool extreme = false;  // huge, tiny and subnormal matrix and vertex values
    uint32_t max_weights = 4;
    WeightMode weights = WeightMode::Independent;
    // Ignored for version 2: make_model gives every version-2 rig 18 part lists.
    uint32_t parts = 19;     // version 3 only
    uint32_t max_part = 8;   // longest part index list (up to 256)
    uint32_t gap = 0;        // padding before every section; odd values misalign
    bool permute = false;    // version 2: random section order
    // Passed unchanged as Layout::tail to zkit::write.
    uint32_t tail = 0;
};

// A rig with its encoded blob and the pool indices of that blob and of a bone matrix array, so
// calls refer to them instead of copying them.
struct Model {
    std::string name;
    Shape shape;
    zkit::Rig rig;
    zkit::Blob blob;
    uint32_t pool = 0;
    // A bone matrix array for web target calls, kept in the pool; each call
    // sends only the words it changes.
    std::vector<float> web_bones;
    uint32_t web_pool = 0;
    uint32_t bones() const { return (uint32_t)rig.bones.size(); }
    uint32_t vertices() const { return (uint32_t)rig.vertices.size(); }
    uint32_t weights() const { return (uint32_t)rig.weights.size(); }
    // Counted from the part list positions of the written blob, not from rig.parts.
    uint32_t parts() const { return (uint32_t)blob.at.part_lists.size(); }
    uint32_t size() const { return blob.size(); }
};

// Each of the four branches has equal chance. The last gives magnitudes up to 3e38, near the
// largest float, so sums or products with it readily overflow.
float extreme_value(Rng &r) {
    switch (r.below(4)) {
    case 0: return finite_special(r);
    case 1: return r.uniform(-1.0f, 1.0f) * 1e30f;
    case 2: return r.uniform(-1.0f, 1.0f) * 1e-38f;  // subnormal or tiny normal
    default: return r.uniform(-1.0f, 1.0f) * 3e38f;
    }
}

// Gives each vertex a first_weight and weight_count and fills rig.weights in one of three ways
// chosen by the shape. Each record's bone is random below the bone count, so one vertex may name
// the same bone twice.
void make_weights(Rng &r, const Shape &sh, zkit::Rig &rig) {
    const uint32_t bones = (uint32_t)rig.bones.size();
    // One vertex's weights, valid by the validator's own rule: finite, 0 to
    // 1.00001, -0 allowed, summed in record order within [0.9999, 1.0001].
    auto range = [&](uint32_t count) {
        // Appends count records for one vertex and returns the index of the first. Modes 0 to 2 of
        // six give exact dyadic weights, except a lone weight in mode 0; modes 3 to 5 give rounded
        // shares.
        uint32_t first = (uint32_t)rig.weights.size();
        std::vector<float> w(count);
        uint32_t mode = r.below(6);
        // A lone weight at one end of the allowed range, 1.00001 or 0.9999, so the bounds are met
        // exactly at their edges.
        if (count == 1 && mode == 0) {
            w[0] = r.chance(1, 2) ? 1.00001f : 0.9999f;
        } else if (mode <= 2) {
            // Dyadic parts of 1: exact in any order; zeros written as +0 or -0.
            uint32_t left = 256;
            for (uint32_t k = 0; k + 1 < count; ++k) {
                // Each weight takes a random part of what is left of 256. Example with count 3:
                // taking 100, then 156, gives 100/256, 156/256 and 0. These sum to exactly 1 in
                // any order, since all are multiples of 1/256.
                uint32_t take = r.below(left + 1);
                w[k] = (float)take / 256.0f;
                left -= take;
            }
            w[count - 1] = (float)left / 256.0f;
            for (float &x : w)
                if (x == 0.0f && r.chance(1, 2)) x = -0.0f;
        } else {
            // Rounded shares, nudged towards the limits of the sum tolerance.
            float total = 0;
            // Shares from 0.01 to 1 are divided by their total and multiplied by a nudge within
            // 9e-5 of 1, which puts the float sum near the tolerance limits.
            for (float &x : w) x = r.uniform(0.01f, 1.0f), total = total + x;
            float nudge = 1.0f + r.uniform(-9e-5f, 9e-5f);
            float sum = 0;
            bool ok = true;
            for (float &x : w) x = x / total * nudge, sum = sum + x, ok = ok && x <= 1.00001f;
            // Rounding can push a share above 1.00001 or the sum outside [0.9999, 1.0001]. The
            // vertex then falls back to one weight of 1 followed by zeros, which meets the rule.
            if (!ok || !(sum >= 0.9999f && sum <= 1.0001f)) {
                for (float &x : w) x = 0.0f;
                w[0] = 1.0f;
            }
        }
        for (float x : w) rig.weights.push_back(zkit::Weight{r.below(bones), x});
        return first;
    };

    const uint32_t nv = (uint32_t)rig.vertices.size();
    if (sh.weights == WeightMode::Window) {
        // A periodic dyadic sequence: every window of one period sums to 1
        // exactly, so vertices may start anywhere and overlap freely.
        static const std::vector<std::vector<float>> periods = {
            {1.0f}, {0.5f, 0.5f}, {0.75f, 0.25f}, {0.5f, 0.25f, 0.25f}, {0.5f, 0.25f, 0.125f, 0.125f}};
        // Only periods 1 to 4 are drawn, so every vertex in this mode has at least two weights.
        const std::vector<float> &p = periods[1 + r.below(4)];
        uint32_t n = (uint32_t)p.size();
        // Enough records for any start from 0 to total - n. Example: 10 vertices and the period
        // {0.5, 0.25, 0.25} give total 9 and starts 0 to 6, and the last vertex gets records 6, 7
        // and 8.
        uint32_t total = nv / 2 + n + 1;
        for (uint32_t k = 0; k < total; ++k) rig.weights.push_back(zkit::Weight{r.below(bones), p[k % n]});
        for (zkit::Vertex &v : rig.vertices) {
            // Any run of n consecutive records holds each period value once, in rotated order, so
            // the sum is exactly 1 from any start.
            v.first_weight = r.below(total - n + 1);
            v.weight_count = n;
        }
        rig.vertices.back().first_weight = total - n;  // a range ending exactly at the last record
    } else if (sh.weights == WeightMode::Shared) {
        // About one range per four vertices, each of 1 to max_weights records; vertices then pick
        // ranges with replacement, so many share records.
        uint32_t ranges = nv / 4 + 1;
        std::vector<std::pair<uint32_t, uint32_t>> made;
        for (uint32_t k = 0; k < ranges; ++k) {
            uint32_t c = 1 + r.below(sh.max_weights);
            made.push_back({range(c), c});
        }
        for (zkit::Vertex &v : rig.vertices) {
            auto pr = r.pick(made);
            v.first_weight = pr.first;
            v.weight_count = pr.second;
        }
    } else {
        // Independent mode: each vertex gets a fresh range of its own, 1 to max_weights long.
        for (zkit::Vertex &v : rig.vertices) {
            v.weight_count = 1 + r.below(sh.max_weights);
            v.first_weight = range(v.weight_count);
        }
    }
    // Records no vertex refers to hold anything.
    if (r.chance(1, 3))
        for (uint32_t k = 1 + r.below(4); k > 0; --k)
            rig.weights.push_back(zkit::Weight{r.u32(), from_bits(r.u32() | 0x7F800000u)});
}

// Builds a valid rig of the given shape from the shared random stream, then writes it with the
// shape's layout. Every draw consumes the stream in a fixed order, so adding or removing a draw
// here changes every later model, pose and call.
Model make_model(Rng &r, const std::string &name, const Shape &sh) {
    Model m;
    m.name = name;
    m.shape = sh;
    zkit::Rig &rig = m.rig;
    rig.version = sh.version;
    // One rig in five uses scale 1, one in five an end of the range 0.05 to 8, and the rest a
    // value inside it. The scale mutations probe the floats just outside these ends.
    switch (r.below(5)) {
    case 0: rig.source_scale = 1.0f; break;
    case 1: rig.source_scale = r.chance(1, 2) ? 0.05f : 8.0f; break;
    default: rig.source_scale = r.uniform(0.05f, 8.0f); break;
    }
    for (auto &j : rig.source_rest)
        for (float &x : j) x = r.uniform(-2.0f, 2.0f);
    // In extreme rigs, one coordinate of joint 0's rest position gets an extreme value.
    if (sh.extreme) rig.source_rest[0][r.below(3)] = extreme_value(r);

    for (uint32_t i = 0; i < sh.bones; ++i) {
        zkit::Bone b;
        // Every tree rule picks a parent index below i, so parents always come before their
        // children. In Random and Forest, bone 0 gets -1 because r.below(1) is 0.
        switch (sh.tree) {
        case Tree::Flat: b.parent = -1; break;
        case Tree::Chain: b.parent = (int32_t)i - 1; break;
        case Tree::Random: b.parent = (int32_t)r.below(i + 1) - 1; break;
        // Bushy is a binary heap: bones 1 and 2 hang from 0, bones 3 and 4 from 1.
        case Tree::Bushy: b.parent = i == 0 ? -1 : (int32_t)((i - 1) / 2); break;
        case Tree::Forest: b.parent = r.chance(1, 4) ? -1 : (int32_t)r.below(i + 1) - 1; break;
        }
        b.source_joint = r.chance(1, 3) ? -1 : (int32_t)r.below(18);
        // Reserved words in valid rigs carry random bits, and half the time a NaN pattern in the
        // second, so builds are compared on blobs with arbitrary reserved content.
        b.reserved[0] = r.u32();
        b.reserved[1] = r.chance(1, 2) ? 0x7FC00000u : r.u32();
        // Half the bind matrices get a uniform scale, from 0.97 to 1.03 while sym stays in [-1,
        // 1]. The bind mutations test 0.97 and 1.03 as well as 0.96 and 1.04.
        double s = r.chance(1, 2) ? 1.0 : 0.97 + 0.06 * (0.5 + 0.5 * r.sym());
        b.inverse_bind = rotation34(r, s, r.uniform(-2, 2), r.uniform(-2, 2), r.uniform(-2, 2));
        b.rest_world = rotation34(r, 1.0, r.uniform(-2, 2), r.uniform(-2, 2), r.uniform(-2, 2));
        b.rest_local = rotation34(r, 1.0, r.uniform(-1, 1), r.uniform(-1, 1), r.uniform(-1, 1));
        // Half the bones get a random rotation as correction; one in eight then has all nine
        // entries replaced by values that form no rotation.
        if (r.chance(1, 2)) b.correction = rotation33(r);
        if (r.chance(1, 8))
            for (float &x : b.correction.m) x = r.uniform(-1.5f, 1.5f);  // not a rotation
        // Extreme rigs replace three random entries of each rest matrix, one translation entry of
        // the bind matrix (3, 7 or 11) and one correction entry.
        if (sh.extreme) {
            for (int k = 0; k < 3; ++k) {
                b.rest_world.m[r.below(12)] = extreme_value(r);
                b.rest_local.m[r.below(12)] = extreme_value(r);
            }
            b.inverse_bind.m[3 + 4 * r.below(3)] = extreme_value(r);
            b.correction.m[r.below(9)] = extreme_value(r);
        }
        rig.bones.push_back(b);
    }
    auto set_joint = [&](uint32_t i, int32_t j) { rig.bones[i].source_joint = j; };
    // Random keeps the joints the bones drew. The other modes first clear joints 5 and 10, so only
    // the assignments below set them.
    if (sh.anchors != Anchors::Random)
        for (zkit::Bone &b : rig.bones)
            if (b.source_joint == 5 || b.source_joint == 10) b.source_joint = -1;
    // Two different bones: b is drawn among bones - 1 values and moved past a. Example with 4
    // bones: a = 2 and a drawn 2 give b = 3. With fewer than two bones, no anchor is set.
    if (sh.anchors == Anchors::OneEach && sh.bones >= 2) {
        uint32_t a = r.below(sh.bones), b = r.below(sh.bones - 1);
        if (b >= a) ++b;
        set_joint(a, 5), set_joint(b, 10);
    } else if (sh.anchors == Anchors::TwoOnFive && sh.bones >= 3) {
        // Joint 5 on two bones makes anchor_bone(m, 5) return -1, so these rigs have no unique
        // joint-5 anchor.
        set_joint(0, 5), set_joint(sh.bones - 1, 5), set_joint(sh.bones / 2, 10);
    }
    if (sh.parented_root) {
        std::vector<uint32_t> with_parent;
        for (uint32_t i = 0; i < sh.bones; ++i)
            if (rig.bones[i].parent >= 0) with_parent.push_back(i);
        if (!with_parent.empty()) rig.root_bone = r.pick(with_parent);
    } else {
        // Without parented_root, bone 0 is the root three times in four.
        rig.root_bone = r.chance(1, 4) ? r.below(sh.bones) : 0;
    }

    for (uint32_t j = 0; j < sh.vertices; ++j) {
        zkit::Vertex v;
        for (float &x : v.position) x = r.uniform(-3.0f, 3.0f);
        // Cases 0 to 3 each come one time in ten; the rest are ordinary normals in [-1, 1].
        switch (r.below(10)) {
        case 0: v.normal[0] = v.normal[1] = v.normal[2] = 0.0f; break;    // not renormalised
        case 1: for (float &x : v.normal) x = r.uniform(-1, 1) * 1e-7f; break;  // below 1e-12 squared
        case 2: for (float &x : v.normal) x = r.uniform(-1, 1) * 1e25f; break;  // square overflows
        case 3: for (float &x : v.normal) x = finite_special(r); break;
        default: for (float &x : v.normal) x = r.uniform(-1.0f, 1.0f); break;
        }
        if (sh.extreme && r.chance(1, 3)) v.position[r.below(3)] = extreme_value(r);
        if (r.chance(1, 16)) v.position[r.below(3)] = -0.0f;
        rig.vertices.push_back(v);
    }
    make_weights(r, sh, rig);

    // Version-2 rigs always have 18 part lists; version 3 takes the count from the shape.
    uint32_t parts = sh.version == 2 ? 18 : sh.parts;
    rig.parts.resize(parts);
    for (auto &list : rig.parts) {
        // Lists may be empty and may repeat indices; one in 24 has the full max_part length.
        uint32_t n = r.chance(1, 24) ? sh.max_part : r.below(sh.max_part + 1);
        for (uint32_t k = 0; k < n; ++k) list.push_back(r.below(sh.vertices));
    }
    // Between 0 and vertices + 1 triangles with independent random corners, so degenerate
    // triangles occur.
    uint32_t triangles = r.below(sh.vertices + 2);
    for (uint32_t t = 0; t < triangles; ++t)
        rig.triangles.push_back(zkit::Triangle{{r.below(sh.vertices), r.below(sh.vertices), r.below(sh.vertices)}});
    rig.extra.resize(r.below(41));
    for (uint8_t &x : rig.extra) x = (uint8_t)r.u32();

    zkit::Layout layout;
    layout.gap = sh.gap;
    // The padding byte between sections: all ones half the time, otherwise random.
    layout.gap_fill = r.chance(1, 2) ? 0xFF : (uint8_t)r.u32();
    layout.tail = sh.tail;
    // Only version 2 gets a shuffled section order; the loop is a Fisher-Yates shuffle of the
    // seven sections.
    if (sh.version == 2 && sh.permute) {
        layout.order = {zkit::Section::Bones,     zkit::Section::Vertices, zkit::Section::Weights,
                        zkit::Section::Parts,     zkit::Section::PartLists, zkit::Section::Triangles,
                        zkit::Section::Extra};
        for (size_t k = layout.order.size() - 1; k > 0; --k)
            std::swap(layout.order[k], layout.order[r.below((uint32_t)k + 1)]);
    }
    m.blob = zkit::write(rig, layout);
    return m;
}

// Each field is drawn in this fixed order, so reordering these lines changes every random model.
Shape random_shape(Rng &r) {
    Shape s;
    s.version = r.chance(1, 2) ? 2 : 3;
    uint32_t band = r.below(20);
    // Half the random rigs have 1 to 8 bones, 7 in 20 have 9 to 64, and 3 in 20 have 65 to 256.
    s.bones = band < 10 ? 1 + r.below(8) : band < 17 ? 9 + r.below(56) : 65 + r.below(192);
    s.vertices = 1 + r.below(r.chance(1, 4) ? 600 : 80);
    s.tree = (Tree)r.below(5);
    s.parented_root = r.chance(1, 4);
    s.anchors = (Anchors)r.below(4);
    s.extreme = r.chance(1, 6);
    s.max_weights = 1 + r.below(8);
    s.weights = (WeightMode)r.below(3);
    s.parts = 19 + r.below(46);
    // One shape in eight allows lists of 256 indices, the others at most 12.
    s.max_part = r.chance(1, 8) ? 256 : 1 + r.below(12);
    s.gap = r.below(8);
    s.permute = r.chance(1, 2);
    s.tail = r.chance(1, 3) ? r.below(9) : 0;
    return s;
}

// ---------------------------------------------------------------------------
// Source poses (216 floats), kept in the pool.

std::vector<float> make_pose(Rng &r, uint32_t kind) {
    // 18 joints of 12 floats each, row-major 3 by 4 like the rig matrices.
    std::vector<float> p(216);
    for (uint32_t j = 0; j < 18; ++j) {
        float *m = &p[12 * j];
        switch (kind) {
        case 0:  // rest-like: identity rotations
            // k % 5 == 0 selects entries 0, 5 and 10, the diagonal of the rotation part.
            for (int k = 0; k < 12; ++k) m[k] = (k % 5 == 0) ? 1.0f : 0.0f;
            m[3] = r.uniform(-2, 2), m[7] = r.uniform(-2, 2), m[11] = r.uniform(-2, 2);
            break;
        case 1:
        case 2: {  // rotations and moderate translations
            zkit::Mat34 q = rotation34(r, 1.0, r.uniform(-3, 3), r.uniform(-3, 3), r.uniform(-3, 3));
            std::memcpy(m, q.m, sizeof q.m);
            break;
        }
        case 3:  // arbitrary matrices, not rotations
            for (int k = 0; k < 12; ++k) m[k] = r.uniform(-2.0f, 2.0f);
            break;
        case 4:  // special values everywhere
            for (int k = 0; k < 12; ++k) m[k] = finite_special(r);
            break;
        case 5: {  // large: products overflow to infinity
            zkit::Mat34 q = rotation34(r, 1e19, r.uniform(-1, 1) * 3e38f, r.uniform(-1, 1) * 1e30f,
                                       r.uniform(-1, 1));
            std::memcpy(m, q.m, sizeof q.m);
            break;
        }
        case 6: {  // tiny and subnormal
            zkit::Mat34 q = rotation34(r, 1e-20, r.uniform(-1, 1) * 1e-39f, r.uniform(-1, 1) * 1e-44f,
                                       -0.0f);
            std::memcpy(m, q.m, sizeof q.m);
            break;
        }
        default:  // mixed
            for (int k = 0; k < 12; ++k) m[k] = r.chance(1, 4) ? extreme_value(r) : r.uniform(-2, 2);
            break;
        }
    }
    return p;
}

// Main adds the poses in rounds, so kind k sits at every pool position with remainder k.
const uint32_t kPoseKinds = 8;
// Flag words from small values to single high bits and all bits set; pose and evaluate calls draw
// from them.
const std::vector<uint32_t> kFlags = {0, 1, 2, 3, 4, 256, 0x80000000u, 0xFFFFFFFFu, 5, 0xFFFFFFFCu};

struct Poses {
    std::vector<uint32_t> pool;  // pool indices, kind = index % kPoseKinds
    uint32_t any(Rng &r) const { return r.pick(pool); }
    // Picks a random group of eight and one of its first four entries, so kinds 0 to 3. Example
    // with 64 poses: group 3 and offset 2 give position 26, a kind-2 rotation pose.
    uint32_t ordinary(Rng &r) const { return pool[kPoseKinds * r.below((uint32_t)pool.size() / kPoseKinds) + r.below(4)]; }
};

// A pose with one non-finite value.
std::vector<Patch> poison(Rng &r) {
    // The offset is a multiple of 4 below 864, so the patch replaces exactly one of the 216
    // floats.
    return {Patch{4 * r.below(216), r.pick(kNonFinite)}};
}

// 216 floats of 4 bytes each.
uint32_t pose_len() { return 216 * 4; }

// ---------------------------------------------------------------------------
// Calls on models.

uint32_t blob_shift(Rng &r) { return r.below(16); }
// Shifts of 0, 4, 8 or 12 keep float and int buffers four-byte aligned, while blob_shift may
// misalign a blob by any byte.
uint32_t word_shift(Rng &r) { return 4 * r.below(4); }

// The bytes sent (len) and the length scalar are separate parameters; the callers in this file
// pass the same value for both.
void validate_call(Corpus &c, Rng &r, const Model &m, const std::string &what, uint32_t len,
                   const std::vector<Patch> &patches, uint32_t length) {
    Call(c, ZC_VALIDATE, m.name + " " + what).pool(m.pool, len, patches, blob_shift(r)).scalar(length);
}

void pose_call(Corpus &c, Rng &r, const Model &m, const std::string &what, uint32_t pose,
               uint32_t flags, const std::vector<Patch> &blob_patches = {},
               const std::vector<Patch> &pose_patches = {}) {
    // Exactly 12 floats per bone.
    uint32_t cap = 12 * m.bones();
    // A quarter of calls raise the capacity by one bone's 12 floats or to 0xFFFFFFFF, while the
    // output buffer stays 48 bytes per bone. The host's sentinel margin around that buffer records
    // any write past it.
    if (r.chance(1, 4)) cap += r.chance(1, 2) ? 12 : 0xFFFFFFFFu - cap;  // spare capacity is never written
    Call(c, ZC_POSE, str("%s pose %s flags %#x", m.name.c_str(), what.c_str(), flags))
        .pool(m.pool, m.size(), blob_patches, blob_shift(r))
        .pool(pose, pose_len(), pose_patches, word_shift(r))
        .out(48 * m.bones(), word_shift(r))
        .scalar(m.size()).scalar(flags).scalar(cap);
}

void evaluate_call(Corpus &c, Rng &r, const Model &m, const std::string &what, uint32_t pose,
                   uint32_t flags, const std::vector<Patch> &blob_patches = {},
                   const std::vector<Patch> &pose_patches = {}) {
    // As in pose_call, a quarter of calls get one spare bone or vertex of capacity, while the
    // output buffers stay exactly sized.
    uint32_t bcap = 12 * m.bones(), vcap = 6 * m.vertices();
    if (r.chance(1, 4)) bcap += 12;
    if (r.chance(1, 4)) vcap += 6;
    Call(c, ZC_EVALUATE, str("%s evaluate %s flags %#x", m.name.c_str(), what.c_str(), flags))
        .pool(m.pool, m.size(), blob_patches, blob_shift(r))
        .pool(pose, pose_len(), pose_patches, word_shift(r))
        .out(48 * m.bones(), word_shift(r))
        .out(24 * m.vertices(), word_shift(r))
        .scalar(m.size()).scalar(flags).scalar(bcap).scalar(vcap);
}

// Web target parameters.
struct WebArgs {
    std::vector<float> bones;  // 12 per bone
    // A 3 by 3 matrix of int16 entries, row by row.
    int16_t fixed[9];
    int32_t origin[3], previous[3];
    uint32_t mirror = 0;
    // 5 and 6 name the joint-5 anchor, 10 and 11 the joint-10 anchor; argument_errors tries other
    // values.
    int32_t selector = 5;
};

// Case 0 gives multiples of 1/16 from -4 to 4; others reach magnitudes near the int32 range and
// far beyond it.
float web_translation(Rng &r) {
    switch (r.below(8)) {
    case 0: return (float)r.between(-64, 64) / 16.0f;
    case 1: return r.uniform(-1, 1) * 1e6f;
    case 2: return r.uniform(-1, 1) * 2e9f;
    case 3: return finite_special(r);
    case 4: return r.uniform(-1, 1) * 3e38f;
    default: return r.uniform(-10.0f, 10.0f);
    }
}

int32_t web_int(Rng &r) {
    switch (r.below(7)) {
    case 0: return (int32_t)r.u32();
    case 1: return (int32_t)r.between(-2147483647LL - 1, -2147483600LL);
    case 2: return (int32_t)r.between(2147483600LL, 2147483647LL);
    case 3: return (int32_t)r.between(-524289, -524200);  // times 4096: near -2^31
    case 4: return (int32_t)r.between(524200, 524289);    // times 4096: near 2^31
    default: return (int32_t)r.between(-5000, 5000);
    }
}

// Case 0 puts 4096 on the diagonal (entries 0, 4 and 8), the factor web_axis_target also applies
// to origin. Cases 3 and 4 take a rotation scaled by 4096, truncated toward zero.
void fill_fixed(Rng &r, int16_t f[9]) {
    switch (r.below(5)) {
    case 0:
        for (int k = 0; k < 9; ++k) f[k] = k % 4 == 0 ? 4096 : 0;
        break;
    case 1:
        for (int k = 0; k < 9; ++k) f[k] = (int16_t)r.u32();
        break;
    case 2:
        for (int k = 0; k < 9; ++k) f[k] = r.chance(1, 2) ? 32767 : -32768;
        break;
    default: {
        float m[9];
        random_rotation(r, 4096.0, m);
        for (int k = 0; k < 9; ++k) f[k] = (int16_t)(int32_t)m[k];
        break;
    }
    }
}

// The single bone driven by `joint`, or -1.
int32_t anchor_bone(const Model &m, int32_t joint) {
    // Returns -1 both when no bone drives the joint and when more than one does.
    int32_t found = -1;
    for (uint32_t i = 0; i < m.bones(); ++i)
        if (m.rig.bones[i].source_joint == joint) {
            if (found >= 0) return -1;
            found = (int32_t)i;
        }
    return found;
}

// The unsmoothed target of one axis, for placing `previous` next to it.
double web_axis_target(const WebArgs &a, int32_t bone, int axis) {
    // Entries 3, 7 and 11 of the bone matrix are its translation.
    const float *t = &a.bones[12 * bone];
    double c0 = a.fixed[3 * axis], c1 = a.fixed[3 * axis + 1], c2 = a.fixed[3 * axis + 2];
    // Mirroring negates the first column of the fixed matrix, the coefficient of the x
    // translation.
    if (a.mirror) c0 = -c0;
    // The three products are summed left to right in double, then the scaled origin is added.
    // Example: origin 1, row (4096, 0, 0) and x translation 0.5 give 4096 + 2048 = 6144.
    return (double)a.origin[axis] * 4096.0 + ((c0 * t[3] + c1 * t[7]) + c2 * t[11]);
}

WebArgs random_web(Rng &r, const Model &m) {
    WebArgs a;
    // Starts from the model's stored array, so web_target_call can send only the changed words as
    // patches to its pool item.
    a.bones = m.web_bones;
    // New anchor translations and a few other changed floats.
    for (int32_t joint : {5, 10}) {
        int32_t b = anchor_bone(m, joint);
        if (b >= 0)
            for (int k = 0; k < 3; ++k) a.bones[12 * b + 3 + 4 * k] = web_translation(r);
    }
    // Up to three more floats anywhere in the array, rotation entries included.
    for (uint32_t k = r.below(4); k > 0; --k) a.bones[r.below((uint32_t)a.bones.size())] = web_translation(r);
    fill_fixed(r, a.fixed);
    for (int k = 0; k < 3; ++k) a.origin[k] = web_int(r), a.previous[k] = web_int(r);
    a.mirror = r.chance(1, 2);
    static const std::vector<int32_t> selectors = {5, 6, 10, 11};
    a.selector = r.pick(selectors);
    // The anchor the selector names, or -1 when that joint has no unique bone.
    int32_t bone = anchor_bone(m, a.selector < 10 ? 5 : 10);
    if (bone >= 0 && r.chance(1, 3)) {
        // previous a few units from the target: results that hardly move.
        for (int k = 0; k < 3; ++k) {
            double t = web_axis_target(a, bone, k) + (double)r.between(-20, 20);
            // The range test keeps the double-to-int32 conversion defined; an axis whose target
            // falls outside it keeps its random previous.
            if (t > -2147483648.0 && t < 2147483647.0) a.previous[k] = (int32_t)t;
        }
    }
    return a;
}

// Which buffers the web target call gets: null pointers and aliases by bit.
enum WebVariant : uint32_t {
    // Flags combine: each kNull bit passes a null pointer for that argument, and each kOutIs bit
    // makes the output an alias of an input.
    kWebPlain = 0,
    kNullBones = 1, kNullFixed = 2, kNullOrigin = 4, kNullPrevious = 8, kNullOut = 16,
    kOutIsPrevious = 32, kOutIsOrigin = 64,
};

void web_target_call(Corpus &c, Rng &r, const Model &m, const std::string &what, const WebArgs &a,
                     uint32_t variant = kWebPlain, uint32_t cap = 0xFFFFFFFFu,
                     const std::vector<Patch> &blob_patches = {}) {
    // The default capacity is exactly the number of floats in the array.
    if (cap == 0xFFFFFFFFu) cap = (uint32_t)a.bones.size();
    Call call(c, ZC_WEB_TARGET,
              str("%s web_target %s sel %d mirror %u", m.name.c_str(), what.c_str(), a.selector, a.mirror));
    // Buffer positions follow argument order with nulls counted (blob 0, bones 1, fixed 2, origin
    // 3, previous 4, output 5), so the aliases below name 4 and 3.
    call.pool(m.pool, m.size(), blob_patches, blob_shift(r));
    if (variant & kNullBones) {
        call.null();
    } else {
        std::vector<Patch> changed;
        for (uint32_t k = 0; k < a.bones.size(); ++k)
            if (bits_of(a.bones[k]) != bits_of(m.web_bones[k])) changed.push_back({4 * k, bits_of(a.bones[k])});
        // Patches on the pool item are used while fewer than a quarter of the floats changed;
        // otherwise the array goes inline. Example: 40 bones have 480 floats, so up to 119 changed
        // floats go as patches.
        if (4 * changed.size() < a.bones.size())
            call.pool(m.web_pool, 4 * (uint32_t)a.bones.size(), changed, word_shift(r));
        else
            call.floats(a.bones, word_shift(r));
    }
    // Even shifts from 0 to 14 keep the int16 matrix two-byte aligned.
    if (variant & kNullFixed) call.null(); else call.bytes(a.fixed, 18, 2 * r.below(8));
    if (variant & kNullOrigin) call.null(); else call.bytes(a.origin, 12, word_shift(r));
    if (variant & kNullPrevious) call.null(); else call.bytes(a.previous, 12, word_shift(r));
    // An alias is made only when its target was actually sent; otherwise the output gets its own
    // 12-byte buffer.
    if (variant & kNullOut) call.null();
    else if ((variant & kOutIsPrevious) && !(variant & kNullPrevious)) call.alias(4, 0, 12);
    else if ((variant & kOutIsOrigin) && !(variant & kNullOrigin)) call.alias(3, 0, 12);
    else call.out(12, word_shift(r));
    // Scalars in argument order: blob length, bones capacity, selector, mirror.
    call.scalar(m.size()).scalar(cap).scalar((uint32_t)a.selector).scalar(a.mirror);
}

// Ordinary use of a valid model: validate, pose, evaluate, web target.
void exercise(Corpus &c, Rng &r, const Model &m, const Poses &poses, uint32_t rounds) {
    // One validation at full size, then each round makes one pose, one evaluate and one web target
    // call.
    validate_call(c, r, m, "valid", m.size(), {}, m.size());
    for (uint32_t k = 0; k < rounds; ++k) {
        // The first four rounds use flags 0 to 3 and the first two use ordinary poses, so each
        // model sees these before random flags and extreme poses.
        uint32_t flags = k < 4 ? k : r.pick(kFlags);
        pose_call(c, r, m, str("round %u", k), k < 2 ? poses.ordinary(r) : poses.any(r), flags);
        evaluate_call(c, r, m, str("round %u", k), k < 2 ? poses.ordinary(r) : poses.any(r),
                      r.pick(kFlags));
        WebArgs a = random_web(r, m);
        web_target_call(c, r, m, str("round %u", k), a,
                        r.chance(1, 4) ? kOutIsPrevious : kWebPlain);
    }
}

// Bad pose and web arguments on a valid model.
void argument_errors(Corpus &c, Rng &r, const Model &m, const Poses &poses) {
    // Every call here sends the blob unshifted and unpatched, so only the named argument is wrong.
    const uint32_t bc = m.bones(), vc = m.vertices(), L = m.size();
    uint32_t pose = poses.ordinary(r);
    // Builds one pose call; the named Call is written when the lambda returns.
    auto pose_raw = [&](const std::string &what, bool null_pose, bool null_bones, uint32_t cap,
                        const std::vector<Patch> &pp) {
        Call call(c, ZC_POSE, m.name + " pose " + what);
        call.pool(m.pool, L);
        if (null_pose) call.null(); else call.pool(pose, pose_len(), pp);
        if (null_bones) call.null(); else call.out(48 * bc);
        call.scalar(L).scalar(0).scalar(cap);
    };
    pose_raw("null pose", true, false, 12 * bc, {});
    pose_raw("null bones", false, true, 12 * bc, {});
    pose_raw("null both", true, true, 12 * bc, {});
    // One float short of 12 per bone.
    pose_raw("capacity short by one", false, false, 12 * bc - 1, {});
    pose_raw("capacity 0", false, false, 0, {});
    pose_raw("non-finite pose", false, false, 12 * bc, poison(r));
    // Two faults in one call; the status that comes back shows which one this build reports.
    pose_raw("non-finite pose, short capacity", false, false, 12 * bc - 1, poison(r));
    // Byte 860 holds the last of the 216 floats; 0x7F800000 is positive infinity.
    pose_raw("last pose float non-finite", false, false, 12 * bc, {Patch{4 * 215, 0x7F800000u}});

    auto eval_raw = [&](const std::string &what, bool null_pose, bool null_bones, bool null_verts,
                        uint32_t bcap, uint32_t vcap, const std::vector<Patch> &pp) {
        Call call(c, ZC_EVALUATE, m.name + " evaluate " + what);
        call.pool(m.pool, L);
        if (null_pose) call.null(); else call.pool(pose, pose_len(), pp);
        if (null_bones) call.null(); else call.out(48 * bc);
        if (null_verts) call.null(); else call.out(24 * vc);
        call.scalar(L).scalar(0).scalar(bcap).scalar(vcap);
    };
    eval_raw("null verts", false, false, true, 12 * bc, 6 * vc, {});
    // One float short of 6 per vertex.
    eval_raw("verts capacity short by one", false, false, false, 12 * bc, 6 * vc - 1, {});
    eval_raw("null verts, non-finite pose", false, false, true, 12 * bc, 6 * vc, poison(r));
    eval_raw("null pose", true, false, false, 12 * bc, 6 * vc, {});
    eval_raw("null bones", false, true, false, 12 * bc, 6 * vc, {});
    eval_raw("bones capacity short", false, false, false, 12 * bc - 1, 6 * vc, {});
    eval_raw("non-finite pose", false, false, false, 12 * bc, 6 * vc, poison(r));

    WebArgs a = random_web(r, m);
    // Selector 5 or 10, which name the anchors directly, for all the argument faults below.
    a.selector = r.chance(1, 2) ? 5 : 10;
    for (uint32_t v : {(uint32_t)kNullBones, (uint32_t)kNullFixed, (uint32_t)kNullOrigin, (uint32_t)kNullPrevious, (uint32_t)kNullOut,
                       (uint32_t)(kNullBones | kNullOut)})
        web_target_call(c, r, m, str("nulls %#x", v), a, v);
    WebArgs b = a;
    // Mirror values other than 0 and 1.
    b.mirror = 2;
    web_target_call(c, r, m, "mirror 2", b);
    b.mirror = 0xFFFFFFFFu;
    web_target_call(c, r, m, "mirror max", b);
    web_target_call(c, r, m, "capacity short by one", a, kWebPlain, 12 * bc - 1);
    // Selectors outside 5, 6, 10 and 11, including both int32 extremes.
    for (int32_t sel : {0, 7, -5, 4, 12, 2147483647, -2147483647 - 1}) {
        b = a;
        b.selector = sel;
        web_target_call(c, r, m, "bad selector", b);
    }
    b = a;
    b.selector = 9;
    // A bad selector and a short capacity at once.
    web_target_call(c, r, m, "bad selector, short capacity", b, kWebPlain, 12 * bc - 1);
    // Non-finite floats: in every bone (the anchor's give 23, others are ignored).
    for (uint32_t i = 0; i < bc && i < 24; ++i) {
        b = a;
        // One random float among the 12 of bone i, rotation or translation, gets a value from
        // kNonFinite.
        b.bones[12 * i + r.below(12)] = from_bits(r.pick(kNonFinite));
        web_target_call(c, r, m, str("non-finite in bone %u", i), b);
    }
}

// ---------------------------------------------------------------------------
// Broken blobs. Each mutation names the patches (and length) that break one
// rule, or two at once to pin which test comes first.

struct Mutation {
    // Becomes the label of the validate call and of any pose, evaluate or web call made with the
    // same patches.
    std::string what;
    std::vector<Patch> patches;
    int64_t len = -1;  // -1: the model's size
};

// Lists hand-picked faults for model m, each as blob patches and an optional length. Which cases
// appear depends on the version, the counts and a few random draws. Offsets come from the blob's
// recorded section positions, so they stay right for any gap or section order.
std::vector<Mutation> mutations(Rng &r, const Model &m) {
    const zkit::Blob &b = m.blob;
    const bool v3 = m.shape.version == 3;
    const uint32_t L = m.size(), bc = m.bones(), vc = m.vertices(), wc = m.weights();
    const uint32_t np = m.parts(), tc = (uint32_t)m.rig.triangles.size();
    std::vector<Mutation> out;
    auto add = [&](const std::string &what, std::vector<Patch> p, int64_t len = -1) {
        out.push_back(Mutation{what, std::move(p), len});
    };
    // The bit pattern of a float, for patches that store floats.
    auto f = [](float x) { return bits_of(x); };
    using namespace zkit;

    // Header, status 1.
    add("length 0", {}, 0);
    add("length 279", {{hdr::total_size, 279}}, 279);
    add("length 280 as v2", {{hdr::total_size, 280}, {hdr::version, 2}}, 280);
    for (uint32_t magic : {0x3356525Au, 0x3256527Au, 0x5A525632u, 0u, 0x32565259u})
        add(str("magic %#x", magic), {{hdr::magic, magic}});
    for (uint32_t v : {0u, 1u, 4u, 0xFFFFFFFFu, 0x102u}) add(str("version %u", v), {{hdr::version, v}});
    // total_size one off each way while the bytes sent stay at L.
    add("total_size + 1", {{hdr::total_size, L + 1}});
    add("total_size - 1", {{hdr::total_size, L - 1}});
    add("total_size 0", {{hdr::total_size, 0}});
    // One byte more than total_size; the host fills that byte with zero, past the end of the pool
    // item.
    add("one trailing byte", {}, L + 1);
    add("one trailing byte counted", {{hdr::total_size, L + 1}}, L + 1);
    if (v3) {
        add("v3 length 290", {{hdr::total_size, 290}}, 290);
        add("v3 length 295", {{hdr::total_size, 295}}, 295);
        add("v3 length 296", {{hdr::total_size, 296}}, 296);
    } else {
        // A version-2 blob relabelled 3, which has no part map.
        add("v2 relabelled v3", {{hdr::version, 3}});
    }

    // Part map, status 19 (version 3).
    if (v3) {
        // Part counts outside the 19 to 64 that random_shape uses, then its two ends.
        for (uint32_t n : {18u, 65u, 0u, 0xFFFFFFFFu, 19u, 64u}) add(str("part_count %u", n), {{hdr::part_count, n}});
        add("reserved word 72", {{hdr::reserved0, 1}});
        add("reserved word 73", {{hdr::reserved1, 0x80000000u}});
        add("part map past end", {{hdr::part_map_offset, L + 1}});
        add("part map at end", {{hdr::part_map_offset, L}});
        add("part map offset max", {{hdr::part_map_offset, 0xFFFFFFFFu}});
        // The np four-byte entries then end one byte past L. Example: 19 parts put the map at L -
        // 75, ending at L + 1.
        add("part map reaches past end", {{hdr::part_map_offset, L - 4 * np + 1}});
        add("part map entry 18 = 18", {{b.at.part_map + 4 * 18, 18}});
        add("part map entry 0 = 1", {{b.at.part_map, 1}});
        add("part map entry 17 = 0", {{b.at.part_map + 4 * 17, 0}});
        add("last part map entry = 1", {{b.at.part_map + 4 * (np - 1), 1}});
        add("part map bad and scale NaN", {{b.at.part_map + 4, 7}, {hdr::source_scale, 0x7FC00000u}});
        add("part map bad and no bones", {{b.at.part_map + 4, 7}, {hdr::bone_count, 0}});
    }

    // Scale, status 18.
    for (float s : {next_down(0.05f), next_up(8.0f), 0.05f, 8.0f, 0.0f, -1.0f, 1e-40f, 1e30f})
        add(str("scale %a", (double)s), {{hdr::source_scale, f(s)}});
    // Positive and negative infinity, a quiet NaN, and all bits set.
    for (uint32_t bits : {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFFFFFFFu})
        add(str("scale bits %#x", bits), {{hdr::source_scale, bits}});
    add("scale bad and no bones", {{hdr::source_scale, f(9.0f)}, {hdr::bone_count, 0}});

    // Counts, status 2.
    for (uint32_t n : {0u, 257u, 0xFFFFFFFFu, 256u}) add(str("bone_count %u", n), {{hdr::bone_count, n}});
    for (uint32_t n : {0u, 4096u, 4097u, 8192u, 8193u, 0xFFFFFFFFu})
        add(str("vertex_count %u", n), {{hdr::vertex_count, n}});
    for (uint32_t n : {65536u, 65537u, 0xFFFFFFFFu, 0u}) add(str("weight_count %u", n), {{hdr::weight_count, n}});
    // root_bone one past the last bone and at the maximum, then the last bone, which is in range.
    add("root_bone = bone_count", {{hdr::root_bone, bc}});
    add("root_bone max", {{hdr::root_bone, 0xFFFFFFFFu}});
    add("root_bone last", {{hdr::root_bone, bc - 1}});

    // Section bounds, status 3.
    const uint32_t offs[] = {hdr::bones_offset, hdr::vertices_offset, hdr::weights_offset,
                             hdr::parts_offset, hdr::triangles_offset, hdr::extra_offset};
    // Each section offset at L, L + 1, the maximum and 0.
    for (uint32_t o : offs) {
        add(str("offset@%u = length", o), {{o, L}});
        add(str("offset@%u = length + 1", o), {{o, L + 1}});
        add(str("offset@%u max", o), {{o, 0xFFFFFFFFu}});
        add(str("offset@%u = 0", o), {{o, 0}});
    }
    // Records are 196 bytes per bone, 32 per vertex and 8 per part, so each of these offsets makes
    // its section end one byte past L.
    add("bones one byte short", {{hdr::bones_offset, L - 196 * bc + 1}});
    add("vertices one byte short", {{hdr::vertices_offset, L - 32 * vc + 1}});
    add("parts one byte short", {{hdr::parts_offset, L - 8 * np + 1}});
    // At 12 bytes per triangle, this count needs 0x400000008 bytes, more than 32 bits can hold.
    add("triangle_count huge", {{hdr::triangle_count, 0x55555556u}});
    // A one-triangle section starting at L, against the empty section at L in the next case.
    add("one triangle at end", {{hdr::triangle_count, 1}, {hdr::triangles_offset, L}});
    add("no triangles at end", {{hdr::triangle_count, 0}, {hdr::triangles_offset, L}, {hdr::extra_offset, L}, {hdr::extra_size, 0}});
    // One byte more than remains between the extra offset and L.
    add("extra size one too many", {{hdr::extra_size, L - b.at.extra + 1}});
    add("extra size max", {{hdr::extra_size, 0xFFFFFFFFu}});
    add("empty extra at end", {{hdr::extra_offset, L}, {hdr::extra_size, 0}});
    add("weights section too long", {{hdr::weight_count, 65536}});

    // Version-3 order, status 19 (version 2 accepts the same placements).
    {
        // ends[k] is where the section before field k's section ends, starting with 296 for the
        // bones section. Each field is set one byte before that end and then exactly at it.
        uint32_t ends[7] = {296, b.at.bones + 196 * bc, b.at.vertices + 32 * vc, b.at.weights + 8 * wc,
                            b.at.parts + 8 * np, b.at.part_map + 4 * np, b.at.triangles + 12 * tc};
        uint32_t fields[7] = {hdr::bones_offset, hdr::vertices_offset, hdr::weights_offset, hdr::parts_offset,
                              hdr::part_map_offset, hdr::triangles_offset, hdr::extra_offset};
        for (int k = 0; k < 7; ++k) {
            // Version 2 has no part map, so its entry is skipped.
            if (!v3 && k == 4) continue;
            add(str("section@%u one byte early", fields[k]), {{fields[k], ends[k] - 1}});
            add(str("section@%u exactly at previous end", fields[k]), {{fields[k], ends[k]}});
        }
    }
    if (v3) {
        // zone is where the part map ends.
        uint32_t zone = b.at.part_map + 4 * np;
        uint32_t k = r.below(np);
        add("part list before zone", {{b.part(k) + 4, zone - 1}});
        add("empty part list past triangles", {{b.part(k), 0}, {b.part(k) + 4, b.at.triangles + 1}});
        add("empty part list at triangles", {{b.part(k), 0}, {b.part(k) + 4, b.at.triangles}});
        // One index more than fits before the triangles. Example: a list at 1000 with triangles at
        // 1040 gets 11 indices, ending at 1044.
        add("part list into triangles", {{b.part(k), (b.at.triangles - b.at.part_lists[k]) / 4 + 1}});
    } else {
        add("v2 extra overlaps weights", {{hdr::extra_offset, b.at.weights}, {hdr::extra_size, 8 * wc}});
        add("v2 triangles overlap header", {{hdr::triangles_offset, 0}, {hdr::triangle_count, 0}});
        // Parts 1 to 17 all get list 0's count (word 0 of a part record) and offset (word 1).
        add("v2 all parts share list 0", [&] {
            std::vector<Patch> p;
            for (uint32_t k = 1; k < 18; ++k)
                p.push_back({b.part(k), b.get_u32(b.part(0))}), p.push_back({b.part(k) + 4, b.at.part_lists[0]});
            return p;
        }());
    }

    // Source rest, status 4.
    for (uint32_t k : {0u, 1u, 2u, 53u, r.below(54)})
        add(str("source_rest %u non-finite", k), {{hdr::source_rest + 4 * k, r.pick(kNonFinite)}});

    // Bones, statuses 5, 6, 7.
    std::vector<uint32_t> bi = {0, bc - 1, r.below(bc)};
    // The first, last and one random bone; the random one may repeat either of the others.
    for (uint32_t i : bi) {
        uint32_t at = b.bone(i);
        // Parents -2, the bone itself, the next bone, and both int32 extremes.
        for (int32_t p : {-2, (int32_t)i, (int32_t)i + 1, -2147483647 - 1, 2147483647})
            add(str("bone %u parent %d", i, p), {{at + bone::parent, (uint32_t)p}});
        // Joints outside -1 to 17, then the valid ends 17 and -1.
        for (int32_t j : {-2, 18, -2147483647 - 1, 2147483647, 17, -1})
            add(str("bone %u source_joint %d", i, j), {{at + bone::source_joint, (uint32_t)j}});
        // Words 4 to 48 of the bone's 49. Words 0 to 3 hold the parent, the joint and the two
        // reserved words patched separately.
        uint32_t w = 4 + r.below(45);
        add(str("bone %u word %u non-finite", i, w), {{at + 4 * w, r.pick(kNonFinite)}});
        add(str("bone %u correction non-finite", i), {{at + bone::correction + 4 * r.below(9), 0x7FC00000u}});
        add(str("bone %u reserved NaN", i), {{at + 8, 0x7FC00000u}, {at + 12, 0xFFFFFFFFu}});
        // Patches only the nine linear entries of the bind matrix (k % 4 != 3) and leaves its
        // translation.
        auto ib = [&](const Mat34 &mm) {
            std::vector<Patch> p;
            for (int k = 0; k < 12; ++k)
                if (k % 4 != 3) p.push_back({at + bone::inverse_bind + 4 * k, bits_of(mm.m[k])});
            return p;
        };
        for (float s : {0.97f, 1.03f, 0.96f, 1.04f}) add(str("bone %u bind scale %g", i, (double)s), ib(diag34(s, s, s)));
        for (float s : {0.9f, next_down(0.9f), 1.1f, next_up(1.1f)})
            add(str("bone %u bind det %a", i, (double)s), ib(diag34(s, 1, 1)));
        add(str("bone %u bind mirror", i), ib(diag34(-1, 1, 1)));
        // Entries of 1e20 overflow float when two are multiplied.
        add(str("bone %u bind overflow", i), ib(Mat34{{1e20f, 1e20f, 1e20f, 0, 1e20f, 1e20f, 1e20f, 0, 1e20f, 1e20f, 1e20f, 0}}));
        add(str("bone %u bind subnormal", i), ib(diag34(1e-40f, 1e20f, 1e20f)));
    }
    add("bone 0 parent 0, last bone bad joint", {{b.bone(0), 0}, {b.bone(bc - 1) + 4, 99}});

    // Vertices and weights, statuses 8 to 11.
    std::vector<uint32_t> vi = {0, vc - 1, r.below(vc)};
    // The first, last and one random vertex.
    for (uint32_t j : vi) {
        uint32_t at = b.vertex(j);
        uint32_t first = m.rig.vertices[j].first_weight, n = m.rig.vertices[j].weight_count;
        add(str("vertex %u first past weights", j), {{at + vert::first_weight, wc + 1}});
        add(str("vertex %u first max", j), {{at + vert::first_weight, 0xFFFFFFFFu}});
        add(str("vertex %u no weights", j), {{at + vert::weight_count, 0}});
        // A range ending one record past the weight array; the next cases use the maximum and then
        // the exact end.
        add(str("vertex %u count one too many", j), {{at + vert::weight_count, wc - first + 1}});
        add(str("vertex %u count max", j), {{at + vert::weight_count, 0xFFFFFFFFu}});
        add(str("vertex %u range ends at weight_count", j), {{at + vert::weight_count, wc - first}});
        // One of the first six float words of the 32-byte vertex record.
        add(str("vertex %u value non-finite", j), {{at + 4 * r.below(6), r.pick(kNonFinite)}});
        // Weight records are 8 bytes: the bone index at 0, the weight at 4.
        uint32_t w = b.weight(first + r.below(n));
        add(str("vertex %u weight bone = bone_count", j), {{w, bc}});
        add(str("vertex %u weight bone max", j), {{w, 0xFFFFFFFFu}});
        for (uint32_t bits : {0x7FC00000u, 0x7F800000u, 0x80000001u, 0xBF800000u, bits_of(next_up(1.00001f)),
                              bits_of(1.00001f), 0x80000000u, bits_of(2.0f), bits_of(0.5f)})
            add(str("vertex %u weight bits %#x", j, bits), {{w + 4, bits}});
    }
    add("no weights at all", {{hdr::weight_count, 0}});
    // Needs a second vertex to carry the NaN position.
    if (vc >= 2) {
        add("vertex 0 sum 0.5, vertex 1 NaN position",
            {{b.vertex(0) + vert::weight_count, 1}, {b.weight(m.rig.vertices[0].first_weight) + 4, bits_of(0.5f)},
             {b.vertex(1), 0x7FC00000u}});
    }

    // Parts and triangles, statuses 12 to 14.
    for (uint32_t k : {0u, np - 1, r.below(np)}) {
        uint32_t at = b.part(k);
        uint32_t n = (uint32_t)m.rig.parts[k].size();
        // One index more than the 256-index lists the generator builds at most.
        add(str("part %u 257 indices", k), {{at, 257}});
        // A one-index list at L - 3 ends one byte past L.
        add(str("part %u list past end", k), {{at, 1}, {at + 4, L - 3}});
        add(str("part %u list offset max", k), {{at, 1}, {at + 4, 0xFFFFFFFFu}});
        add(str("part %u empty list at end", k), {{at, 0}, {at + 4, L}});
        if (n > 0) {
            uint32_t idx = b.at.part_lists[k] + 4 * r.below(n);
            add(str("part %u index = vertex_count", k), {{idx, vc}});
            add(str("part %u index max", k), {{idx, 0xFFFFFFFFu}});
            // A bad part index together with a bad triangle corner.
            if (tc > 0) add(str("part %u and a triangle bad", k), {{idx, vc}, {b.triangle(tc - 1), vc}});
        }
    }
    if (tc > 0) {
        add("triangle index = vertex_count", {{b.triangle(r.below(tc)) + 4 * r.below(3), vc}});
        add("last triangle index max", {{b.triangle(tc - 1) + 8, 0xFFFFFFFFu}});
        // vc - 1 is the highest valid vertex.
        add("triangle index last vertex", {{b.triangle(0), vc - 1}});
    }
    return out;
}

// Random damage: a few words set to odd values anywhere, mostly in the header.
Mutation fuzz(Rng &r, const Model &m) {
    // Labels record every patched offset, value and length, so a differing digest can be traced to
    // its case.
    Mutation mu;
    mu.what = "fuzz";
    const uint32_t L = m.size();
    for (uint32_t n = 1 + r.below(3); n > 0; --n) {
        // Half the time a word among the first 74, that is within the first 296 bytes; otherwise
        // any offset with four bytes left. The clamp keeps a header word inside a blob shorter
        // than 296 bytes.
        uint32_t at = r.chance(1, 2) ? 4 * r.below(74) : r.below(L - 3);
        if (at + 4 > L) at = L - 4;
        uint32_t old = m.blob.get_u32(at), v;
        // Eight kinds of damage, each one time in eight.
        switch (r.below(8)) {
        case 0: v = r.u32(); break;
        case 1: v = old + 1; break;
        case 2: v = old - 1; break;
        case 3: v = old ^ (1u << r.below(32)); break;
        case 4: v = r.pick(kNonFinite); break;
        case 5: v = r.pick(kFiniteSpecials); break;
        case 6: v = r.chance(1, 2) ? 0 : 0xFFFFFFFFu; break;
        // An offset-like value from 0 to L + 1.
        default: v = r.below(L + 2); break;
        }
        mu.patches.push_back({at, v});
        mu.what += str(" @%u=%#x", at, v);
    }
    if (r.chance(1, 8)) {
        // A length from 280 to L. Patches past it are dropped, because Call::pool stops the
        // program on a patch outside len, and total_size is set to the new length.
        uint32_t len = 280 + r.below(L - 279);
        mu.len = len;
        std::vector<Patch> kept;
        for (const Patch &p : mu.patches)
            if (p.offset + 4 <= len) kept.push_back(p);
        mu.patches = kept;
        mu.patches.push_back({zkit::hdr::total_size, len});
        mu.what += str(" len %u", len);
    }
    return mu;
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Part-local conversion.

zkit::Mat34 part_matrix(Rng &r, std::string &what) {
    using zkit::Mat34;
    // Adds a random translation from -5 to 5 on each axis.
    auto with_t = [&](Mat34 m) {
        m.m[3] = r.uniform(-5, 5), m.m[7] = r.uniform(-5, 5), m.m[11] = r.uniform(-5, 5);
        return m;
    };
    // Cases 0 to 11 are single forms; 12 to 15 all reach the default rotation with scale.
    switch (r.below(16)) {
    case 0: what = "identity"; return zkit::identity34();
    case 1: what = "translation"; return with_t(zkit::identity34());
    case 2: what = "det 4"; return with_t(diag34(4, 1, 1));
    // One ulp above the determinant of 4 in the previous case.
    case 3: what = "det above 4"; return with_t(diag34(next_up(4.0f), 1, 1));
    case 4: what = "det 0.25"; return with_t(diag34(0.25f, 1, 1));
    // One ulp below the determinant of 0.25 in the previous case.
    case 5: what = "det below 0.25"; return with_t(diag34(next_down(0.25f), 1, 1));
    case 6: what = "mirror"; return with_t(diag34(-1, 1, 1));
    case 7: {
        // Uniform scale with a determinant a few ulps from a limit.
        float s = r.chance(1, 2) ? 1.587401f : 0.6299605f;
        for (uint32_t k = r.below(6); k > 0; --k) s = r.chance(1, 2) ? next_up(s) : next_down(s);
        what = str("scale %a", (double)s);
        return rotation34(r, s, r.uniform(-5, 5), r.uniform(-5, 5), r.uniform(-5, 5));
    }
    case 8: {
        Mat34 m = rotation34(r, 1.0, 0, 0, 0);
        // Entry 4 * row + column, with column below 3, lies in the rotation part.
        m.m[4 * r.below(3) + r.below(3)] = from_bits(r.pick(kNonFinite));
        what = "non-finite rotation";
        return m;
    }
    case 9: {
        Mat34 m = rotation34(r, 1.0, 1, 2, 3);
        // 3 + 4 * k is one of the translation entries.
        m.m[3 + 4 * r.below(3)] = from_bits(r.pick(kNonFinite));
        what = "non-finite translation";
        return m;
    }
    case 10: {
        what = "arbitrary";
        Mat34 m;
        for (float &x : m.m) x = r.uniform(-1.6f, 1.6f);
        return m;
    }
    case 11: {
        what = "special";
        Mat34 m = rotation34(r, 1.0, 0, 0, 0);
        for (int k = r.below(3); k >= 0; --k) m.m[r.below(12)] = finite_special(r);
        return m;
    }
    default: {
        // Scale from 0.64 to 1.58 while sym stays in [-1, 1], so the determinant runs from about
        // 0.26 to 3.9, inside the limits. The x translation is multiplied by 100.
        double s = 0.64 + 0.94 * (0.5 + 0.5 * r.sym());
        what = "rotation and scale";
        return rotation34(r, s, r.uniform(-5, 5) * 100, r.uniform(-5, 5), r.uniform(-5, 5));
    }
    }
}

// Mode 0 is ordinary; mode 1 is half special values; mode 2 mixes non-finite (1 in 6), special (1
// in 6) and ordinary values.
float part_input(Rng &r, uint32_t mode) {
    switch (mode) {
    case 0: return r.uniform(-5, 5);
    case 1: return r.chance(1, 2) ? finite_special(r) : r.uniform(-5, 5);
    default:
        switch (r.below(6)) {
        case 0: return from_bits(r.pick(kNonFinite));
        case 1: return finite_special(r);
        default: return r.uniform(-5, 5);
        }
    }
}

void to_part_calls(Corpus &c, Rng &r, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        std::string what;
        zkit::Mat34 m = part_matrix(r, what);
        // Count 0 one time in eight, otherwise 1 to 4 or 1 to 64.
        uint32_t count = r.chance(1, 8) ? 0 : r.chance(1, 2) ? 1 + r.below(4) : 1 + r.below(64);
        uint32_t mode = r.below(3);  // ordinary, special, non-finite inputs
        std::vector<float> in(6 * count);
        for (float &x : in) x = part_input(r, mode);
        Call(c, ZC_TO_PART, str("to_part %s count %u inputs %u", what.c_str(), count, mode))
            .bytes(m.m, 48, word_shift(r)).floats(in, word_shift(r)).out(24 * count, word_shift(r))
            .scalar(count);
    }
    // The count limit and null pointers.
    std::string what;
    for (uint32_t count : {4096u, 4097u, 0xFFFFFFFFu}) {
        zkit::Mat34 m = rotation34(r, 1.2, 1, -2, 3);
        // Above 4096, only four vertices of input and output are sent, so anything the call reads
        // or writes past them falls in the host's sentinel margin.
        uint32_t stored = count > 4096 ? 4 : count;
        std::vector<float> in(6 * stored);
        for (float &x : in) x = part_input(r, 1);
        Call(c, ZC_TO_PART, str("to_part count %u", count))
            .bytes(m.m, 48).floats(in).out(24 * stored).scalar(count);
    }
    // nulls from 1 to 7 covers every combination of the three pointers with at least one null.
    for (uint32_t nulls = 1; nulls < 8; ++nulls) {
        zkit::Mat34 m = r.chance(1, 2) ? zkit::identity34() : diag34(-1, 1, 1);
        std::vector<float> in(12, 1.0f);
        Call call(c, ZC_TO_PART, str("to_part nulls %u", nulls));
        if (nulls & 1) call.null(); else call.bytes(m.m, 48);
        if (nulls & 2) call.null(); else call.floats(in);
        if (nulls & 4) call.null(); else call.out(48);
        // Count 2 matches the two vertices of input and output; 5000 lies above the 4096 the limit
        // cases treat as the edge.
        call.scalar(r.chance(1, 2) ? 2 : 5000);
    }
}

// ---------------------------------------------------------------------------
// Web target at its numeric limits, on a rig with one anchor bone per joint.

void web_limits(Corpus &c, Rng &r, const Model &m) {
    // Needs a unique bone for each of joints 5 and 10.
    int32_t b5 = anchor_bone(m, 5), b10 = anchor_bone(m, 10);
    if (b5 < 0 || b10 < 0) return;
    // One axis: anchor translation t (x of bone b5), fixed c0 on the diagonal,
    // origin o, previous q; the other two axes stay at 0.
    auto axis = [&](const std::string &what, float t, int16_t c0, int32_t o, int32_t q, uint32_t mirror,
                    int axis_index) {
        // Every bone starts with identity rotation and zero translation; only the b5 anchor's
        // translation on the tested axis changes.
        WebArgs a;
        a.bones.assign(12 * m.bones(), 0.0f);
        for (uint32_t i = 0; i < m.bones(); ++i) a.bones[12 * i] = a.bones[12 * i + 5] = a.bones[12 * i + 10] = 1;
        a.bones[12 * b5 + 3 + 4 * axis_index] = t;
        for (int16_t &x : a.fixed) x = 0;
        // Only the diagonal entry for this axis is set, so the axis target is o * 4096 + c0 * t.
        a.fixed[4 * axis_index] = c0;
        for (int k = 0; k < 3; ++k) a.origin[k] = a.previous[k] = 0;
        a.origin[axis_index] = o;
        a.previous[axis_index] = q;
        a.mirror = mirror;
        a.selector = 5;
        web_target_call(c, r, m, what, a);
    };
    // value = (T - q) / 16 + q with T = o * 4096 + c0 * t.
    for (int ax = 0; ax < 3; ++ax) {
        axis("at upper bound", 1, 4094, 524287, 2147483646, 0, ax);        // T = q = 2147483646: 24
        axis("below upper bound", 11.4f, 1, 524288, 2147483645, 0, ax);    // 2147483645.9: 2147483646
        axis("at lower bound", 1, 1, -524288, -2147483647, 0, ax);         // T = q = -2147483647: 24
        axis("above lower bound", -12.4f, 1, -524288, -2147483646, 0, ax);  // -2147483646.9: -2147483647
        axis("int min previous", 0, 0, 0, -2147483647 - 1, 0, ax);
        axis("int max previous", 0, 0, 0, 2147483647, 0, ax);
        axis("half up", 2.5f * 16, 1, 0, 0, 0, ax);                         // 2.5: 3
        axis("half down", -2.5f * 16, 1, 0, 0, 0, ax);                      // -2.5: -3
        axis("below half", 0.4f * 16, 1, 0, 0, 0, ax);                      // 0.4: 0
        axis("gap of eight", 108, 1, 0, 100, 0, ax);                        // 100.5: 101
        axis("gap of one", 1, 1, 0, 0, 0, ax);                              // 0.0625: 0
        axis("mirror", 0.5f, 4096, 1, 0, 1, ax);
        // Mirroring is on only for axis 0, the one whose coefficient it negates.
        axis("huge translation", 3e38f, 32767, 0, 0, ax == 0, ax);
        axis("origin extremes", -1.0f, -32768, -2147483647 - 1, 2147483647, 0, ax);
    }
    {
        // T = 8 - 2^-50, so value is the largest double below 0.5; adding
        // 0.5 in double precision rounds to 1.
        WebArgs a = random_web(r, m);
        for (int16_t &x : a.fixed) x = 0;
        a.fixed[0] = a.fixed[1] = 1;
        a.bones[12 * b5 + 3] = 8.0f;
        a.bones[12 * b5 + 7] = -1.0f / 1125899906842624.0f;  // -2^-50
        for (int k = 0; k < 3; ++k) a.origin[k] = a.previous[k] = 0;
        a.mirror = 0;
        a.selector = 5;
        web_target_call(c, r, m, "largest below half", a);
    }
    // Terms of very different size: the rounding of each addition decides
    // the integer result, so any other association of the sums shows.
    // Row r of the fixed matrix is (1, 1, 1); origin and previous are 0
    // except where named.
    auto row = [&](const std::string &what, float tx, float ty, float tz, int32_t o, int ax) {
        // random_web is the starting point only for the other bones. The fixed row, origin and
        // previous are reset, so the axis sum is tx + ty + tz plus o * 4096.
        WebArgs a = random_web(r, m);
        for (int16_t &x : a.fixed) x = 0;
        a.fixed[3 * ax] = a.fixed[3 * ax + 1] = a.fixed[3 * ax + 2] = 1;
        a.bones[12 * b5 + 3] = tx, a.bones[12 * b5 + 7] = ty, a.bones[12 * b5 + 11] = tz;
        for (int k = 0; k < 3; ++k) a.origin[k] = a.previous[k] = 0;
        a.origin[ax] = o;
        a.mirror = 0;
        a.selector = 5;
        web_target_call(c, r, m, what, a);
    };
    const float big = 72057594037927936.0f;     // 2^56: 8 is half its spacing in double
    const float huge = 73786976294838206464.0f;  // 2^66: 4096 is a quarter of its spacing
    for (int ax = 0; ax < 3; ++ax) {
        row("cancel (8 + 2^56) - 2^56", 8, big, -big, 0, ax);    // s = 0: 0 (8 if reassociated: 1)
        row("cancel (2^56 + 8) - 2^56", big, 8, -big, 0, ax);    // s = 0: 0
        row("cancel (2^56 - 2^56) + 8", big, -big, 8, 0, ax);    // s = 8: 1
        row("origin after the sum", huge, -huge, 8, 1, ax);      // 4096 + 8: 257 (1 if folded first)
    }

    // Selectors 6 and 11 name the same bones as 5 and 10; aliasing in place.
    for (int32_t sel : {5, 6, 10, 11}) {
        // Each selector is tried plainly, with the output aliased over previous, and aliased over
        // origin.
        WebArgs a = random_web(r, m);
        a.selector = sel;
        web_target_call(c, r, m, "selector pair", a);
        web_target_call(c, r, m, "in place over previous", a, kOutIsPrevious);
        web_target_call(c, r, m, "in place over origin", a, kOutIsOrigin);
    }
    // The anchor's rotation must be finite although it does not enter the result.
    WebArgs a = random_web(r, m);
    a.selector = 10;
    // Entry 1 is in the rotation part of the joint-10 anchor, which selector 10 uses.
    a.bones[12 * b10 + 1] = from_bits(0x7FC00000u);
    web_target_call(c, r, m, "NaN in anchor rotation", a);
    a.bones[12 * b10 + 1] = 0;
    // The same NaN moves to the joint-5 anchor while the selector stays 10.
    a.bones[12 * b5 + 1] = from_bits(0x7FC00000u);
    web_target_call(c, r, m, "NaN in other bone", a);
}

// ---------------------------------------------------------------------------
// Signed zeros. A sum that starts from +0 turns all -0 products into +0, and
// the bind pose negates a sum that starts from its first product: these calls
// make every product of such sums -0 (or +0), so folding a "+0" away,
// starting a sum from +0 where it must not, or writing 0 - x for -x shows.

void signed_zero_calls(Corpus &c, Rng &r) {
    using zkit::Mat34;
    using zkit::Mat33;
    const float z = -0.0f;
    const Mat34 neg_rows = {{-1, -1, -1, z, -1, -1, -1, z, -1, -1, -1, z}};  // rows of -1, translation -0
    const Mat34 ident_nz = {{1, 0, 0, z, 0, 1, 0, z, 0, 0, 1, z}};           // identity, translation -0
    zkit::Rig rig;
    rig.version = 3;
    rig.source_scale = 1.0f;
    // Joints 1 to 17 get rest x = j.
    for (int j = 1; j < 18; ++j) rig.source_rest[j][0] = (float)j;
    auto bone = [&](int32_t parent, int32_t joint, Mat34 world, Mat34 local, Mat34 inv, Mat33 corr) {
        zkit::Bone b;
        b.parent = parent, b.source_joint = joint;
        b.rest_world = world, b.rest_local = local, b.inverse_bind = inv, b.correction = corr;
        rig.bones.push_back(b);
    };
    const Mat33 id33 = zkit::identity33();
    // 0: rows of -1, kept by the identity correction; its children multiply them.
    bone(-1, -1, neg_rows, ident_nz, ident_nz, id33);
    // 1: parent 0 times a rest_local whose column 1 is zero: every product -0.
    bone(0, -1, ident_nz, Mat34{{1, 0, 0, z, 0, 0, 0, z, 0, 0, 1, z}}, ident_nz, id33);
    // 2: source joint 4 (rows of -1) times a rest_world whose column 0 is zero.
    bone(-1, 4, Mat34{{0, 0, 0, z, 0, 1, 0, z, 0, 0, 1, z}}, ident_nz, ident_nz, id33);
    // 3: rows of -1 times a correction whose column 1 is zero.
    bone(-1, -1, neg_rows, ident_nz, ident_nz, Mat33{{1, 0, 0, 0, 0, 0, 0, 0, 1}});
    // 4: identity with -0 translations: its skinning matrix carries -0 points.
    bone(-1, -1, ident_nz, ident_nz, ident_nz, id33);
    // 5, 6: bind pose from +0 translations: a sum of +0 products (negated:
    // -0) and, in column 0 of bone 6, a sum of -0 products (negated: +0).
    bone(-1, -1, ident_nz, ident_nz, Mat34{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}}, id33);
    bone(-1, 5, ident_nz, ident_nz, Mat34{{-1, 0, 0, 0, z, -1, 0, 0, z, 0, 1, 0}}, id33);
    bone(-1, 10, ident_nz, ident_nz, ident_nz, id33);
    // One vertex per bone, fully weighted to it, at position -0, with -0 normal components except
    // z, which is -1 on odd bones.
    for (uint32_t b = 0; b < rig.bones.size(); ++b) {
        zkit::Vertex v;
        v.position[0] = v.position[1] = v.position[2] = z;
        v.normal[0] = v.normal[1] = z, v.normal[2] = b % 2 ? -1.0f : z;
        v.first_weight = b, v.weight_count = 1;
        rig.vertices.push_back(v);
        rig.weights.push_back(zkit::Weight{b, 1.0f});
    }
    // 19 empty part lists, the lowest part count used by the random shapes.
    rig.parts.resize(19);
    Model m;
    m.name = "signed zeros";
    m.rig = rig;
    m.blob = zkit::write(rig);
    m.pool = c.add_pool(m.blob.data(), m.size());

    // Source joint 0 at -0 (so the root displacement is -0), joint 4 rows of -1.
    std::vector<float> pose(216, 0.0f);
    for (int j = 0; j < 18; ++j) {
        float *q = &pose[12 * j];
        q[0] = q[5] = q[10] = 1.0f;
        // Joint 0's translation is -0 on every axis; every other joint sits at x = j.
        q[3] = j == 0 ? z : (float)j, q[7] = j == 0 ? z : 0.0f, q[11] = j == 0 ? z : 0.0f;
        if (j == 4)
            for (int k = 0; k < 12; ++k)
                if (k % 4 != 3) q[k] = -1.0f;
    }
    uint32_t pose_pool = c.add_pool(pose.data(), 4 * pose.size());
    // Each of flags 0 to 3 goes through both pose and evaluate.
    for (uint32_t flags : {0u, 1u, 2u, 3u}) {
        pose_call(c, r, m, "signed zeros", pose_pool, flags);
        evaluate_call(c, r, m, "signed zeros", pose_pool, flags);
    }

    // zrv_to_part: -0 inputs through the identity and a translation.
    const Mat34 ident = zkit::identity34();
    const Mat34 moved = zkit::translation34(1, 2, 3);
    // Two vertices of six floats: the first all -0, the second at (1, 2, 3) with a -0 normal.
    const std::vector<float> zeros = {z, z, z, z, z, z, 1, 2, 3, z, z, z};
    Call(c, ZC_TO_PART, "to_part signed zeros, identity").bytes(ident.m, 48).floats(zeros).out(48).scalar(2);
    Call(c, ZC_TO_PART, "to_part signed zeros, translation").bytes(moved.m, 48).floats(zeros).out(48).scalar(2);
}

// ---------------------------------------------------------------------------
// Web segment.

int32_t seg_int(Rng &r) {
    // Like web_int, but with wider bands near the int32 extremes.
    switch (r.below(6)) {
    case 0: return (int32_t)r.u32();
    case 1: return r.chance(1, 2) ? 2147483647 : -2147483647 - 1;
    case 2: return (int32_t)r.between(-2147483647LL - 1, -2147480000LL);
    case 3: return (int32_t)r.between(2147480000LL, 2147483647LL);
    default: return (int32_t)r.between(-100000, 100000);
    }
}

// Random segments first, then fixed inputs, bad counts and indices, null pointers and outputs over
// the inputs.
void web_segment_calls(Corpus &c, Rng &r, uint32_t n) {
    // Buffers in argument order: four 3-int vectors, then 24 bytes of output. Bit k of nulls
    // blanks vector k; bit 16 blanks the output.
    auto seg = [&](const std::string &what, const int32_t sb[3], const int32_t eb[3], const int32_t from[3],
                   const int32_t to[3], uint32_t index, uint32_t count, uint32_t nulls = 0) {
        Call call(c, ZC_WEB_SEGMENT, str("web_segment %s %u/%u", what.c_str(), index, count));
        const int32_t *v[4] = {sb, eb, from, to};
        for (int k = 0; k < 4; ++k)
            if (nulls & (1u << k)) call.null(); else call.bytes(v[k], 12, word_shift(r));
        if (nulls & 16) call.null(); else call.out(24, word_shift(r));
        call.scalar(index).scalar(count);
    };
    for (uint32_t i = 0; i < n; ++i) {
        int32_t sb[3], eb[3], from[3], to[3];
        bool small = r.chance(1, 2);
        for (int k = 0; k < 3; ++k) {
            from[k] = small ? (int32_t)r.between(-5000, 5000) : seg_int(r);
            to[k] = small ? (int32_t)r.between(-5000, 5000) : seg_int(r);
            sb[k] = small ? (int32_t)r.between(-5000, 5000) : seg_int(r);
            // One in three axes has equal start and end bases.
            eb[k] = r.chance(1, 3) ? sb[k] : small ? (int32_t)r.between(-5000, 5000) : seg_int(r);
        }
        // Count 4096 one time in eight; a quarter of the calls use the last piece, count - 1.
        uint32_t count = r.chance(1, 8) ? 4096 : r.chance(1, 2) ? 1 + r.below(8) : 1 + r.below(4096);
        uint32_t index = r.chance(1, 4) ? count - 1 : r.below(count);
        seg(small ? "small" : "wide", sb, eb, from, to, index, count);
    }
    const int32_t zero[3] = {0, 0, 0};
    const int32_t a[3] = {10, -10, 3}, odd[3] = {3, -3, 1}, neg[3] = {-3, 3, -1};
    const int32_t lo[3] = {-2147483647 - 1, -2147483647 - 1, 0}, hi[3] = {2147483647, 2147483647, 0};
    const int32_t top[3] = {2147483647, 0, 0}, two[3] = {2, 0, 0}, base100[3] = {100, 0, 0};
    seg("example", zero, zero, zero, a, 1, 4);
    seg("halves", zero, zero, zero, odd, 0, 2);
    seg("halves", zero, zero, zero, neg, 1, 2);
    seg("full width", zero, lo, lo, hi, 0, 1);
    seg("full width", lo, hi, hi, lo, 0, 1);
    seg("end overflows", zero, top, zero, two, 0, 2);
    seg("start overflows", top, zero, zero, two, 1, 2);
    seg("mixed bases", base100, zero, zero, a, 2, 4);
    // Counts 0, just above 4096, and the maximum.
    for (uint32_t count : {0u, 4097u, 0xFFFFFFFFu}) seg("bad count", zero, zero, zero, a, 0, count);
    seg("index = count", zero, zero, zero, a, 4, 4);
    seg("index max", zero, zero, zero, a, 0xFFFFFFFFu, 4096);
    // nulls runs 1, 3, 7, 15, 31: each step doubles it and adds 1, so the first one to five
    // pointers are null in turn.
    for (uint32_t nulls = 1; nulls < 32; nulls = nulls * 2 + (nulls & 1))
        seg(str("nulls %#x", nulls), zero, zero, zero, a, 0, 1, nulls);
    // points_out over the inputs: every input read before the first write.
    for (uint32_t k = 0; k < 6; ++k) {
        // Twelve ints: the start base in bytes 0 to 11, then end base, from and to, reached as
        // aliases at 12, 24 and 36.
        int32_t block[12];
        for (int32_t &x : block) x = (int32_t)r.between(-1000, 1000);
        uint32_t count = 1 + r.below(9);
        Call call(c, ZC_WEB_SEGMENT, str("web_segment in place %u", k));
        call.bytes(block, sizeof block, 0);           // buffer 0: all four vectors
        call.alias(0, 12, 12).alias(0, 24, 12).alias(0, 36, 12);
        // buffer 0 doubles as start_base; put points_out over varied inputs.
        call.alias(0, 4 * (k % 4) * 2, 24);
        call.scalar(r.below(count)).scalar(count);
    }
}

}  // namespace

// The second corpus: the shared broken-blob cases (kit/broken_blobs.h), each
// through zrv_validate, zrv_pose and zrv_evaluate, labelled "expect STATUS
// NAME" for conformance_host --expect, which checks every status.
bool write_broken_corpus(const char *path) {
    // A corpus of its own, separate from the one main builds.
    Corpus c;
    const std::vector<float> pose = zkit::rest_source_pose();
    // One rest pose shared by every call.
    const uint32_t pose_pool = c.add_pool(pose.data(), 4 * pose.size());
    for (const ztest::BrokenBlob &bb : ztest::broken_blobs()) {
        const zkit::Blob b = ztest::broken_blob(bb);
        const uint32_t blob = c.add_pool(b.data(), b.size());
        const std::string label = str("expect %d %s (version %u)", (int)bb.status, bb.name, bb.version);
        // Capacities and output buffers sized for 256 bones and 8192 vertices, whatever counts the
        // broken blob claims.
        const uint32_t bones = 12 * 256, verts = 6 * 8192;
        // Each case goes through all three blob-taking calls under the same label.
        Call(c, ZC_VALIDATE, label).pool(blob, b.size()).scalar(b.size());
        Call(c, ZC_POSE, label).pool(blob, b.size()).pool(pose_pool, pose_len()).out(4 * bones)
            .scalar(b.size()).scalar(0).scalar(bones);
        Call(c, ZC_EVALUATE, label).pool(blob, b.size()).pool(pose_pool, pose_len()).out(4 * bones)
            .out(4 * verts).scalar(b.size()).scalar(0).scalar(bones).scalar(verts);
    }
    return c.write(path);
}

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: gen_corpus OUTPUT_FILE [BROKEN_BLOBS_OUTPUT_FILE]\n");
        return 2;
    }
    // The broken-blob file is written first, from its own Corpus; a failure there ends the program
    // before the main corpus is built.
    if (argc == 3 && !write_broken_corpus(argv[2])) return 1;
    Corpus c;
    Rng r(0x5A4F524156454Cull);  // fixed seed: the corpus never changes unless this file does

    // The first call, with no buffers or scalars.
    Call(c, ZC_ABI, "abi");

    // Source poses, eight kinds in turn.
    Poses poses;
    // 64 poses, eight of each kind, with kind k at every position whose remainder is k.
    for (uint32_t k = 0; k < 8 * kPoseKinds; ++k) {
        std::vector<float> p = make_pose(r, k % kPoseKinds);
        poses.pool.push_back(c.add_pool(p.data(), 4 * p.size()));
    }

    // Valid rigs: corner shapes first, then random ones.
    std::vector<Model> models;
    models.reserve(128);  // model() hands out pointers into this vector
    auto model = [&](const std::string &name, const Shape &s) {
        // 9 corner shapes, 4 extreme, 4 gap, 40 random and 6 base models make 63, below the 128
        // reserved. Aborting replaces a reallocation that would move every model the pointers
        // refer to.
        if (models.size() == models.capacity()) std::abort();
        models.push_back(make_model(r, name, s));
        Model &m = models.back();
        m.pool = c.add_pool(m.blob.data(), m.size());
        // One float in three is a translation-style value, the rest lie in [-1, 1]; the array is
        // pooled so web_target_call can patch it.
        m.web_bones.resize(12 * m.bones());
        for (float &x : m.web_bones) x = r.chance(1, 3) ? web_translation(r) : r.uniform(-1, 1);
        m.web_pool = c.add_pool(m.web_bones.data(), 4 * m.web_bones.size());
        return &m;
    };
    {
        Shape s;
        s.version = 2, s.bones = 1, s.vertices = 1, s.tree = Tree::Flat;
        model("v2 one bone one vertex", s);
        s.version = 3;
        model("v3 one bone one vertex", s);
        s = Shape();
        s.bones = 256, s.vertices = 64, s.tree = Tree::Chain, s.anchors = Anchors::OneEach;
        model("v3 256-bone chain", s);
        // Keeps the chain's 256 bones and OneEach anchors, now version 2 and flat, with 300
        // vertices, a shuffled section order and a one-byte gap.
        s.version = 2, s.tree = Tree::Flat, s.vertices = 300, s.permute = true, s.gap = 1;
        model("v2 256 flat bones", s);
        s = Shape();
        s.bones = 256, s.tree = Tree::Random, s.parented_root = true, s.vertices = 200, s.max_weights = 8;
        model("v3 256-bone tree, parented root", s);
        s = Shape();
        s.version = 2, s.bones = 40, s.tree = Tree::Forest, s.parented_root = true, s.gap = 3, s.permute = true;
        model("v2 forest, parented root", s);
        s = Shape();
        s.bones = 16, s.vertices = 8192, s.weights = WeightMode::Window, s.parts = 64, s.max_part = 256;
        model("v3 8192 vertices", s);
        s = Shape();
        s.version = 2, s.bones = 8, s.vertices = 4096, s.weights = WeightMode::Shared, s.gap = 5;
        model("v2 4096 vertices", s);
        s = Shape();
        s.parts = 64, s.max_part = 256, s.gap = 7, s.tail = 5;
        model("v3 64 parts", s);
        for (int k = 0; k < 4; ++k) {
            s = Shape();
            // Versions alternate 2 and 3, and the trees are Flat, Chain, Random and Bushy in turn.
            s.version = 2 + k % 2, s.bones = 6 + 10 * k, s.vertices = 40, s.extreme = true, s.tree = (Tree)k;
            model(str("extreme %d", k), s);
        }
        for (uint32_t gap = 1; gap < 8; gap += 2) {
            s = Shape();
            // Gaps 1, 3, 5 and 7 give versions 2, 3, 2 and 3, and weight modes Shared,
            // Independent, Window and Shared.
            s.version = 2 + gap % 4 / 2, s.gap = gap, s.bones = 5, s.vertices = 30, s.permute = true;
            s.anchors = Anchors::OneEach, s.weights = (WeightMode)(gap % 3);
            model(str("unaligned gap %u", gap), s);
        }
    }
    for (int k = 0; k < 40; ++k) model(str("random %d", k), random_shape(r));

    // Models over 1000 vertices get two rounds, the rest six.
    for (const Model &m : models) exercise(c, r, m, poses, m.vertices() > 1000 ? 2 : 6);
    // Every third model, starting with the first.
    for (size_t k = 0; k < models.size(); k += 3) argument_errors(c, r, models[k], poses);

    // Extreme poses on every model keep overflow and status 17 well covered.
    for (const Model &m : models)
        for (uint32_t kind : {4u, 5u, 6u, 7u})
            evaluate_call(c, r, m, str("pose kind %u", kind), poses.pool[kind], r.pick(kFlags));

    // Broken blobs, from small bases of both versions and several layouts.
    std::vector<Model *> bases;
    for (int k = 0; k < 6; ++k) {
        Shape s;
        // Bases alternate versions 2 and 3, with 3 to 8 bones and 9 to 14 vertices. Bases 2 to 5
        // have gaps; bases 4 and 5 set permute, which only affects version-2 base 4.
        s.version = 2 + k % 2, s.bones = 3 + k, s.vertices = 9 + k, s.tree = (Tree)(k % 5);
        s.anchors = Anchors::OneEach, s.gap = k < 2 ? 0 : (uint32_t)k, s.permute = k >= 4, s.max_weights = 3;
        bases.push_back(model(str("base %d", k), s));
    }
    for (Model *m : bases) {
        const uint32_t pose = poses.ordinary(r);
        for (const Mutation &mu : mutations(r, *m)) {
            // len both limits the bytes sent and becomes the length scalar.
            uint32_t len = mu.len < 0 ? m->size() : (uint32_t)mu.len;
            validate_call(c, r, *m, mu.what, len, mu.patches, len);
            // Blob-taking exports report the validator's status unchanged.
            if (r.chance(1, 3) && len == m->size()) {
                // Only full-length cases reach here, since the pose, evaluate and web helpers send
                // the blob at m->size() with the same patches.
                switch (r.below(3)) {
                case 0: pose_call(c, r, *m, mu.what, pose, 0, mu.patches); break;
                case 1: evaluate_call(c, r, *m, mu.what, pose, 0, mu.patches); break;
                default: web_target_call(c, r, *m, mu.what, random_web(r, *m), kWebPlain, 0xFFFFFFFFu, mu.patches); break;
                }
            }
        }
        // Every base also gets the argument faults and the web limits.
        argument_errors(c, r, *m, poses);
        web_limits(c, r, *m);
    }
    // A null blob with length 0, then with 296.
    Call(c, ZC_VALIDATE, "null blob").null().scalar(0);
    Call(c, ZC_VALIDATE, "null blob with length").null().scalar(296);
    Call(c, ZC_POSE, "null everything").null().null().null().scalar(0).scalar(0).scalar(0);
    Call(c, ZC_EVALUATE, "null everything").null().null().null().null().scalar(0).scalar(0).scalar(0).scalar(0);
    Call(c, ZC_WEB_TARGET, "null everything").null().null().null().null().null().null()
        .scalar(0).scalar(0).scalar(5).scalar(0);

    // Random damage to every model small enough to copy often.
    for (uint32_t k = 0; k < 1500; ++k) {
        const Model &m = models[r.below((uint32_t)models.size())];
        // Larger models are skipped, though the draw that picked them still advances the stream.
        if (m.size() > 65536) continue;
        Mutation mu = fuzz(r, m);
        uint32_t len = mu.len < 0 ? m.size() : (uint32_t)mu.len;
        validate_call(c, r, m, mu.what, len, mu.patches, len);
        // Every eighth fuzz case at full length also goes through zrv_pose.
        if (k % 8 == 0 && len == m.size()) pose_call(c, r, m, mu.what, poses.ordinary(r), 0, mu.patches);
    }

    signed_zero_calls(c, r);
    to_part_calls(c, r, 900);
    web_segment_calls(c, r, 900);
    // Exits with 1 only if the main corpus cannot be written.
    return c.write(argv[1]) ? 0 : 1;
}
