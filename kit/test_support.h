// Small helpers shared by the tests, the fuzz targets and the conformance
// corpus generator: bit casts, the one sentinel pattern, checks of which
// output words a call wrote, a seeded generator with the same stream on every
// platform and compiler, and the three determinant orders the tests pit
// against each other. Host-side only, header-only, never linked into the
// library.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ztest {

inline uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
inline float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
inline bool finite_bits(uint32_t u) { return (u & 0x7f800000u) != 0x7f800000u; }

// Every output is prefilled with this pattern so a test can tell which words a
// call wrote. As a float it is a signalling NaN: arithmetic never produces
// one (NaNs the library makes are quiet) and the library copies no caller
// NaN into a float output except through zrv_to_part's arithmetic, which
// quiets it. Integer outputs use the same bits.
constexpr uint32_t kSentinel = 0x7fa5a5a5u;

inline std::vector<float> sentinel_array(size_t n) { return std::vector<float>(n, from_bits(kSentinel)); }

// Index of the first word in [from, to) that no longer holds the sentinel, or -1.
template <class T>
long first_touched(const std::vector<T> &a, size_t from, size_t to = SIZE_MAX) {
    static_assert(sizeof(T) == 4, "32-bit words");
    for (size_t i = from; i < to && i < a.size(); ++i) {
        uint32_t w;
        std::memcpy(&w, &a[i], 4);
        if (w != kSentinel) return (long)i;
    }
    return -1;
}

// Index of the first word in [from, to) that still holds the sentinel, or -1.
template <class T>
long first_untouched(const std::vector<T> &a, size_t from, size_t to) {
    static_assert(sizeof(T) == 4, "32-bit words");
    for (size_t i = from; i < to && i < a.size(); ++i) {
        uint32_t w;
        std::memcpy(&w, &a[i], 4);
        if (w == kSentinel) return (long)i;
    }
    return -1;
}

// splitmix64: a seeded stream that is the same on every platform (the
// standard library's distributions are not), so generated rigs and the
// conformance corpus never depend on the toolchain.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed) {}
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t u32() { return (uint32_t)(next() >> 32); }
    // Uniform in [0, n), n > 0.
    uint32_t below(uint32_t n) { return (uint32_t)(((next() >> 32) * (uint64_t)n) >> 32); }
    // Uniform in [lo, hi], inclusive.
    int64_t between(int64_t lo, int64_t hi) {
        uint64_t span = (uint64_t)(hi - lo) + 1;
        return span == 0 ? (int64_t)next() : lo + (int64_t)(next() % span);
    }
    bool chance(uint32_t num, uint32_t den) { return below(den) < num; }
    // Uniform in [0, 1) with 24 bits.
    float unit() { return (float)(next() >> 40) * (1.0f / 16777216.0f); }
    float uniform(float lo, float hi) { return lo + (hi - lo) * unit(); }
    // Uniform in [-1, 1) with 53 bits.
    double sym() { return (double)(int64_t)((next() >> 11) - (1ull << 52)) / 4503599627370496.0; }
    template <class T>
    const T &pick(const std::vector<T> &v) {
        return v[below((uint32_t)v.size())];
    }
};

// Determinant of a row-major 3x3 block (element (r, c) at m[stride*r + c]) in
// three orders. The documented one expands along the first row, every
// operation rounded on its own: p = e*i - h*f, q = d*i - g*f, r = d*h - g*e,
// det = (p*a - q*b) + r*c. The other two (the same expansion in double
// precision, and single precision with the last two terms grouped first) show
// that a fixture sits where the order decides. volatile keeps every step a
// separate rounding whatever the build flags.
inline float documented_det(const float *m, int stride = 3) {
    volatile float a = m[0], b = m[1], c = m[2];
    volatile float d = m[stride], e = m[stride + 1], f = m[stride + 2];
    volatile float g = m[2 * stride], h = m[2 * stride + 1], i = m[2 * stride + 2];
    volatile float ei = e * i, hf = h * f, p = ei - hf;
    volatile float di = d * i, gf = g * f, q = di - gf;
    volatile float dh = d * h, ge = g * e, r = dh - ge;
    volatile float pa = p * a, qb = q * b, rc = r * c;
    volatile float s = pa - qb, det = s + rc;
    return det;
}
inline double double_det(const float *m, int stride = 3) {
    const double a = m[0], b = m[1], c = m[2];
    const double d = m[stride], e = m[stride + 1], f = m[stride + 2];
    const double g = m[2 * stride], h = m[2 * stride + 1], i = m[2 * stride + 2];
    volatile double ei = e * i, hf = h * f, p = ei - hf;
    volatile double di = d * i, gf = g * f, q = di - gf;
    volatile double dh = d * h, ge = g * e, r = dh - ge;
    volatile double pa = p * a, qb = q * b, rc = r * c;
    volatile double s = pa - qb, det = s + rc;
    return det;
}
inline float regrouped_det(const float *m, int stride = 3) {
    volatile float a = m[0], b = m[1], c = m[2];
    volatile float d = m[stride], e = m[stride + 1], f = m[stride + 2];
    volatile float g = m[2 * stride], h = m[2 * stride + 1], i = m[2 * stride + 2];
    volatile float ei = e * i, hf = h * f, p = ei - hf;
    volatile float di = d * i, gf = g * f, q = di - gf;
    volatile float dh = d * h, ge = g * e, r = dh - ge;
    volatile float pa = p * a, qb = q * b, rc = r * c;
    volatile float s = qb - rc, det = pa - s;
    return det;
}

// ---------------------------------------------------------------------------
// Independent references. They compute the documented formulas in long double
// (64-bit significand), in another arrangement than the library's, and allow
// for the rounding of the library's own single- or double-precision steps
// with a bound taken from the magnitudes involved. The exact operation order
// is fixed by the hand-worked tables in the tests; these catch a wrong
// formula (a transposed matrix, a missing term, a wrong sign or rounding rule)
// on many random inputs.

// zrv_web_target's arithmetic after the bone lookup: per axis
//   value = (16 q + (4096 o + F t) - q) / 16 = ((4096 o + F t) + 15 q) / 16,
// then rounded half away from zero. `status` is ZRV_OK (0), 24 (an axis
// outside the range), or -1 when an axis lies so close to a limit that the
// library's double rounding decides. For status 0, axis k must come out as
// low[k] or high[k] (equal unless the value sits near a rounding tie);
// nearest[k] is the long double value rounded half away from zero, the
// answer when every step is exact (small integers, short dyadic floats).
struct WebExpectation {
    int status;
    int32_t low[3], high[3], nearest[3];
};

inline WebExpectation web_target_expectation(const int16_t fixed[9], const float t[3],
                                             const int32_t origin[3], const int32_t previous[3],
                                             uint32_t mirror) {
    WebExpectation e{0, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    bool unsure = false;
    for (int r = 0; r < 3; ++r) {
        long double sum = 0, magnitude = 0;
        for (int c = 0; c < 3; ++c) {
            const long double f = (c == 0 && mirror == 1) ? -(long double)fixed[3 * r] : fixed[3 * r + c];
            sum += f * t[c];
            magnitude += std::fabs(f * t[c]);
        }
        const long double target = (long double)origin[r] * 4096 + sum;
        const long double value = (target + 15.0L * previous[r]) / 16;
        magnitude += std::fabs((long double)origin[r] * 4096) + std::fabs((long double)previous[r]);
        // Six double roundings, each within 2^-53 of a partial result no
        // larger than `magnitude`: 2^-48 is comfortably above their sum.
        const long double slack = magnitude * 0x1p-48L;
        const long double lo = -2147483647.0L, hi = 2147483646.0L;
        if (value <= lo - slack || value >= hi + slack) {
            e.status = 24;
            return e;
        }
        if (value <= lo + slack || value >= hi - slack) unsure = true;
        const long double a = std::fabs(value), whole = std::floor(a), frac = a - whole;
        long double down = whole, up = whole + 1;
        if (frac < 0.5L - slack) up = down;
        else if (frac > 0.5L + slack) down = up;
        const bool negative = value < 0;
        e.low[r] = (int32_t)(negative ? -up : down);
        e.high[r] = (int32_t)(negative ? -down : up);
        e.nearest[r] = (int32_t)std::llround(value);
    }
    if (unsure) e.status = -1;
    return e;
}

// zrv_to_part for one vertex: local position R^-1 (p - t) and normal R^T n,
// with R^-1 from the adjugate. Returns false when the float result `got` is
// farther from the long double value than the library's rounding allows.
// Inputs are expected finite; a component whose result or any partial
// product or sum may leave the float range can come out as anything.
inline bool to_part_close(const float *m, const float *in, const float *got) {
    const long double R[3][3] = {{m[0], m[1], m[2]}, {m[4], m[5], m[6]}, {m[8], m[9], m[10]}};
    const long double t[3] = {m[3], m[7], m[11]};
    // Adjugate entry (k, j) = cofactor (j, k), with the sum of the absolute
    // values of its two products as its rounding scale.
    long double adj[3][3], adj_abs[3][3];
    for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) {
            const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (k + 1) % 3, c1 = (k + 2) % 3;
            adj[k][j] = R[r0][c0] * R[r1][c1] - R[r0][c1] * R[r1][c0];
            adj_abs[k][j] = std::fabs(R[r0][c0] * R[r1][c1]) + std::fabs(R[r0][c1] * R[r1][c0]);
        }
    long double det = 0, det_abs = 0;
    for (int k = 0; k < 3; ++k) {
        det += R[0][k] * adj[k][0];
        det_abs += std::fabs(R[0][k]) * adj_abs[k][0];
    }
    const long double unit = 0x1p-18L;  // 64 single-precision ulps of each scale
    const long double top = 3.4028234663852886e38L;  // the largest float
    // A difference p - t beyond the float range is infinite in the library,
    // and 0 * inf makes every position component NaN.
    bool d_fits = true;
    for (int j = 0; j < 3; ++j) d_fits = d_fits && std::fabs((long double)in[j] - t[j]) < top;
    for (int k = 0; k < 3; ++k) {
        long double p = 0, p_abs = 0, p_sub = 0, n = 0, n_abs = 0;
        for (int j = 0; j < 3; ++j) {
            const long double d = (long double)in[j] - t[j], d_abs = std::fabs((long double)in[j]) + std::fabs(t[j]);
            p += adj[k][j] * d;
            p_abs += adj_abs[k][j] * d_abs;
            // An adjugate product that underflows is off by up to half the
            // smallest subnormal (2^-150) whatever its size, which d scales.
            p_sub += 0x1p-148L * d_abs;
            n += R[j][k] * in[3 + j];
            n_abs += std::fabs(R[j][k] * in[3 + j]);
        }
        const long double position = p / det;
        const long double p_slack =
            (unit * (p_abs + std::fabs(position) * det_abs) + 2 * p_sub) / std::fabs(det) + 1e-37L;
        const long double n_slack = unit * n_abs + 1e-37L;
        const bool p_fits = d_fits && p_abs < top / 2 && std::fabs(position) + p_slack < top;
        if (p_fits && !(std::fabs((long double)got[k] - position) <= p_slack)) return false;
        if (n_abs < top / 2 && !(std::fabs((long double)got[3 + k] - n) <= n_slack)) return false;
    }
    return true;
}

}  // namespace ztest
