// An independent, deliberately plain model of posing and skinning, written
// element by element in the documented operation order.
// It reads the rig from the in-memory zkit::Rig description, never from blob
// bytes, so a fault in the library's blob reading shows up as a mismatch too.
//
// Every float operation is a separate statement and the test programs are built
// with -ffp-contract=off, so each product and sum is rounded on its own, exactly
// as the library must do it. Results are compared bit for bit.
//
// The file also holds a seeded random rig generator for the comparison tests:
// deep, flat and random hierarchies, several weights per vertex, shared and
// overlapping weight ranges, and values from subnormal to large.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "rig_writer.h"
#include "test_support.h"

namespace ref {

using ztest::bits;
using ztest::from_bits;
using ztest::kSentinel;
using ztest::sentinel_array;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
inline bool finite(float f) { return ztest::finite_bits(bits(f)); }

// Translation element of the affine product: ((t + a0*b0) + a1*b1) + a2*b2.
inline float dot3_from(float t, float a0, float b0, float a1, float b1, float a2, float b2) {
    float s = t;
    float p0 = a0 * b0;
    s = s + p0;
    float p1 = a1 * b1;
    s = s + p1;
    float p2 = a2 * b2;
    s = s + p2;
    return s;
}

// Rotation product element: ((+0 + a0*b0) + a1*b1) + a2*b2.
inline float dot3_from_zero(float a0, float b0, float a1, float b1, float a2, float b2) {
    return dot3_from(0.0f, a0, b0, a1, b1, a2, b2);
}

// out = a * b for two Mat34 (b applied first).
inline void mul34(const float *a, const float *b, float *out) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            out[4 * r + c] = dot3_from_zero(a[4 * r + 0], b[0 * 4 + c], a[4 * r + 1], b[1 * 4 + c],
                                            a[4 * r + 2], b[2 * 4 + c]);
        out[4 * r + 3] = dot3_from(a[4 * r + 3], a[4 * r + 0], b[3], a[4 * r + 1], b[7],
                                   a[4 * r + 2], b[11]);
    }
}

// The world matrix of every bone, 12 floats per bone.
inline std::vector<float> pose(const zkit::Rig &rig, const float *src, int32_t flags) {
    const size_t n = rig.bones.size();
    std::vector<float> out(12 * n);
    float d[3];
    for (int k = 0; k < 3; ++k) {
        float diff = src[4 * k + 3] - rig.source_rest[0][k];
        d[k] = diff * rig.source_scale;
    }
    for (size_t i = 0; i < n; ++i) {
        const zkit::Bone &b = rig.bones[i];
        const float *W = b.rest_world.m;
        float M[12];
        if (b.parent < 0) {
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) M[4 * r + c] = W[4 * r + c];
                M[4 * r + 3] = W[4 * r + 3] + d[r];
            }
        } else {
            mul34(&out[12 * (size_t)b.parent], b.rest_local.m, M);
        }
        if (i == rig.root_bone)
            for (int r = 0; r < 3; ++r) M[4 * r + 3] = W[4 * r + 3] + d[r];
        if (b.source_joint >= 0) {
            const float *S = src + 12 * b.source_joint;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    M[4 * r + c] = dot3_from_zero(S[4 * r + 0], W[0 + c], S[4 * r + 1], W[4 + c],
                                                  S[4 * r + 2], W[8 + c]);
        }
        if ((flags & 1) == 0) {
            const float *K = b.correction.m;
            float before[12];
            std::memcpy(before, M, sizeof M);
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    M[4 * r + c] = dot3_from_zero(before[4 * r + 0], K[0 + c], before[4 * r + 1],
                                                  K[3 + c], before[4 * r + 2], K[6 + c]);
        }
        std::memcpy(&out[12 * i], M, sizeof M);
    }
    if (flags & 2) {
        for (size_t i = 0; i < n; ++i) {
            const float *B = rig.bones[i].inverse_bind.m;
            float *M = &out[12 * i];
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) M[4 * r + c] = B[4 * c + r];
                float s = B[0 * 4 + r] * B[3];
                float p1 = B[1 * 4 + r] * B[7];
                s = s + p1;
                float p2 = B[2 * 4 + r] * B[11];
                s = s + p2;
                M[4 * r + 3] = -s;
            }
        }
    }
    return out;
}

// One skinned vertex (position, then normal) from the posed bones.
inline void skin_vertex(const zkit::Rig &rig, const std::vector<float> &bones, size_t i,
                        float out[6]) {
    const zkit::Vertex &v = rig.vertices[i];
    const float px = v.position[0], py = v.position[1], pz = v.position[2];
    const float nx = v.normal[0], ny = v.normal[1], nz = v.normal[2];
    float P[3] = {0.0f, 0.0f, 0.0f}, N[3] = {0.0f, 0.0f, 0.0f};
    for (uint32_t j = v.first_weight; j < v.first_weight + v.weight_count; ++j) {
        const zkit::Weight &w = rig.weights[j];
        float S[12];
        mul34(&bones[12 * (size_t)w.bone], rig.bones[w.bone].inverse_bind.m, S);
        for (int r = 0; r < 3; ++r) {
            float point = S[4 * r] * px;
            float t1 = S[4 * r + 1] * py;
            point = point + t1;
            float t2 = S[4 * r + 2] * pz;
            point = point + t2;
            point = point + S[4 * r + 3];
            float dir = S[4 * r] * nx;
            float u1 = S[4 * r + 1] * ny;
            dir = dir + u1;
            float u2 = S[4 * r + 2] * nz;
            dir = dir + u2;
            float wp = w.weight * point;
            P[r] = P[r] + wp;
            float wd = w.weight * dir;
            N[r] = N[r] + wd;
        }
    }
    float q = N[0] * N[0];
    float qy = N[1] * N[1];
    q = q + qy;
    float qz = N[2] * N[2];
    q = q + qz;
    if (q > 1e-12f) {
        float root = std::sqrt(q);
        float k = 1.0f / root;
        for (float &c : N) c = c * k;
    }
    out[0] = P[0], out[1] = P[1], out[2] = P[2];
    out[3] = N[0], out[4] = N[1], out[5] = N[2];
}

// What zrv_evaluate must leave behind for a rig that validates and a source
// pose that passes: the bones, the vertex values it stores, and its status.
struct Evaluation {
    std::vector<float> bones;
    std::vector<float> written;  // the stored prefix of the vertex array
    int32_t status = 0;
};

inline Evaluation evaluate(const zkit::Rig &rig, const float *src, int32_t flags) {
    Evaluation e;
    e.bones = pose(rig, src, flags);
    for (size_t i = 0; i < rig.vertices.size(); ++i) {
        float v[6];
        skin_vertex(rig, e.bones, i, v);
        for (float x : v) {
            if (!finite(x)) {
                e.status = 17;
                return e;
            }
            e.written.push_back(x);
        }
    }
    return e;
}

// Index of the first float whose bits differ (NaN matches any NaN, since a
// NaN's payload is not fixed when two NaN operands meet, but never the
// sentinel, which means "not written"), or -1.
inline long first_difference(const float *got, const float *want, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(got[i]) && std::isnan(want[i]) && bits(got[i]) != kSentinel) continue;
        if (bits(got[i]) != bits(want[i])) return (long)i;
    }
    return -1;
}

inline std::string describe_difference(const float *got, const float *want, size_t n) {
    long i = first_difference(got, want, n);
    if (i < 0) return "identical";
    char text[160];
    std::snprintf(text, sizeof text, "float %ld: got %.9g (0x%08x), want %.9g (0x%08x)", i,
                  (double)got[i], bits(got[i]), (double)want[i], bits(want[i]));
    return text;
}

// ---------------------------------------------------------------------------
// Random rigs.

enum class Hierarchy { Chain, Flat, Star, Random };

struct RigShape {
    uint32_t version = 3;
    uint32_t bones = 16;
    uint32_t vertices = 64;
    uint32_t max_weights = 4;
    Hierarchy hierarchy = Hierarchy::Random;
    bool extreme_values = true;  // subnormals, -0, tiny and huge normals, large positions
};

// One row of a random-rig comparison table: a rig shape, how its blob is laid
// out, and how far the blob is shifted from an aligned address.
struct RandomCase {
    const char *name;
    RigShape shape;
    zkit::Layout layout;
    size_t misalign;
};

class RigMaker {
public:
    explicit RigMaker(uint32_t seed) : rng_(seed) {}

    float uniform(float lo, float hi) {
        return std::uniform_real_distribution<float>(lo, hi)(rng_);
    }
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    // A rotation block: a random rotation or a signed axis permutation (exact
    // zeros, some of them -0), times a scale.
    void rotation(float *m, int stride, float scale) {
        if (chance(0.25)) {
            int perm[3] = {0, 1, 2};
            std::shuffle(perm, perm + 3, rng_);
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) {
                    float z = chance(0.5) ? -0.0f : 0.0f;
                    m[stride * r + c] = perm[r] == c ? (chance(0.5) ? -scale : scale) : z;
                }
            // A signed permutation may mirror; flip one row back if it did.
            if (det3(m, stride) < 0)
                for (int c = 0; c < 3; ++c) m[c] = -m[c];
            return;
        }
        zkit::Mat33 r = zkit::rotation33(uniform(-1, 1), uniform(-1, 1), uniform(0.1f, 1),
                                         uniform(-3.1f, 3.1f));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) m[stride * i + j] = r.m[3 * i + j] * scale;
    }

    // The determinant in the order the validator uses.
    static float det3(const float *m, int stride) { return ztest::documented_det(m, stride); }

    zkit::Mat34 transform(float scale_lo, float scale_hi, float reach) {
        zkit::Mat34 m;
        rotation(m.m, 4, uniform(scale_lo, scale_hi));
        for (int r = 0; r < 3; ++r) m.m[4 * r + 3] = uniform(-reach, reach);
        if (chance(0.1)) m.m[4 * below(3) + 3] = -0.0f;
        return m;
    }

    float position_component(bool extreme) {
        if (extreme) {
            switch (below(10)) {
            case 0: return -0.0f;
            case 1: return uniform(-1, 1) * 1e-39f;  // subnormal
            case 2: return uniform(-1, 1) * 1e-20f;
            case 3: return uniform(-1, 1) * 1e6f;
            default: break;
            }
        }
        return uniform(-100, 100);
    }

    void normal(float *n, bool extreme) {
        for (int k = 0; k < 3; ++k) n[k] = uniform(-1, 1);
        if (!extreme) return;
        switch (below(12)) {
        case 0:  // zero normal, with signed zeros
            for (int k = 0; k < 3; ++k) n[k] = chance(0.5) ? -0.0f : 0.0f;
            break;
        case 1:  // squared length around the renormalisation threshold
            for (int k = 0; k < 3; ++k) n[k] *= 1.2e-6f;
            break;
        case 2:  // subnormal components
            for (int k = 0; k < 3; ++k) n[k] *= 1e-39f;
            break;
        case 3:  // squared length overflows
            for (int k = 0; k < 3; ++k) n[k] *= 1e20f;
            break;
        case 4:  // one axis only, others -0
            n[0] = -0.0f, n[1] = -0.0f;
            break;
        default:
            break;
        }
    }

    // Weights for one vertex: count values whose float sum from +0 lies in
    // [0.9999, 1.0001]; some are -0, zero or subnormal.
    std::vector<float> weight_set(uint32_t count, bool extreme) {
        for (;;) {
            std::vector<float> w(count);
            double total = 0;
            std::vector<double> raw(count);
            for (uint32_t k = 0; k < count; ++k) total += raw[k] = uniform(0.05f, 1.0f);
            float sum = 0.0f;
            for (uint32_t k = 0; k + 1 < count; ++k) {
                w[k] = (float)(raw[k] / total);
                if (extreme && chance(0.1)) w[k] = chance(0.5) ? -0.0f : 1e-41f;
                sum = sum + w[k];
            }
            w[count - 1] = 1.0f - sum;
            if (count == 1 && extreme && chance(0.2)) w[0] = 1.00001f;
            float check = 0.0f;
            for (float x : w) check = check + x;
            if (check >= 0.9999f && check <= 1.0001f && w[count - 1] >= 0.0f) return w;
        }
    }

    zkit::Rig rig(const RigShape &s) {
        zkit::Rig rig;
        rig.version = s.version;
        rig.source_scale = uniform(0.05f, 8.0f);
        for (auto &p : rig.source_rest)
            for (float &x : p) x = uniform(-5, 5);
        rig.root_bone = below(s.bones);
        for (uint32_t i = 0; i < s.bones; ++i) {
            zkit::Bone b;
            switch (s.hierarchy) {
            case Hierarchy::Chain: b.parent = (int32_t)i - 1; break;
            case Hierarchy::Flat: b.parent = -1; break;
            case Hierarchy::Star: b.parent = i == 0 ? -1 : 0; break;
            case Hierarchy::Random: b.parent = (int32_t)below(i + 1) - 1; break;
            }
            b.source_joint = chance(0.4) ? (int32_t)below(18) : -1;
            do {
                b.inverse_bind = transform(0.97f, 1.03f, 50);
                if (chance(0.3)) b.inverse_bind.m[1] += uniform(-0.05f, 0.05f);  // shear
            } while (!(det3(b.inverse_bind.m, 4) >= 0.9f && det3(b.inverse_bind.m, 4) <= 1.1f));
            b.rest_world = transform(0.5f, 2.0f, 20);
            // Scales near 1 keep a 256-bone chain finite.
            b.rest_local = transform(0.97f, 1.03f, 2);
            if (chance(0.7)) rotation(b.correction.m, 3, uniform(0.97f, 1.03f));
            rig.bones.push_back(b);
        }

        // A periodic strip of weights: any window of `period` consecutive
        // records sums to 1, so vertices can use overlapping ranges.
        const uint32_t period = 1 + below(s.max_weights);
        std::vector<float> pattern = weight_set(period, false);
        const uint32_t strip_len = 4 * period + 3;
        for (uint32_t k = 0; k < strip_len; ++k)
            rig.weights.push_back(zkit::Weight{below(s.bones), pattern[k % period]});

        for (uint32_t j = 0; j < s.vertices; ++j) {
            zkit::Vertex v;
            for (float &x : v.position) x = position_component(s.extreme_values);
            normal(v.normal, s.extreme_values);
            uint32_t pick = below(10);
            if (pick == 0 && j > 0) {  // the same range as an earlier vertex
                const zkit::Vertex &o = rig.vertices[below(j)];
                v.first_weight = o.first_weight;
                v.weight_count = o.weight_count;
            } else if (pick == 1) {  // an overlapping window of the strip
                v.first_weight = below(strip_len - period + 1);
                v.weight_count = period;
            } else {
                uint32_t count = 1 + below(s.max_weights);
                std::vector<float> w = weight_set(count, s.extreme_values);
                v.first_weight = (uint32_t)rig.weights.size();
                v.weight_count = count;
                for (float x : w) rig.weights.push_back(zkit::Weight{below(s.bones), x});
            }
            rig.vertices.push_back(v);
        }
        rig.parts.resize(s.version == 3 ? 19 : 18);
        for (uint32_t j = 0; j < s.vertices && j < 19 * 256; ++j)
            rig.parts[j % rig.parts.size()].push_back(j);
        return rig;
    }

    // A source pose with rotation blocks that need not be orthonormal.
    std::vector<float> source_pose() {
        std::vector<float> p(216);
        for (int j = 0; j < 18; ++j) {
            rotation(&p[12 * j], 4, uniform(0.5f, 2.0f));
            for (int r = 0; r < 3; ++r) p[12 * j + 4 * r + 3] = uniform(-10, 10);
        }
        return p;
    }

private:
    std::mt19937 rng_;
};

}  // namespace ref
