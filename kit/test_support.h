// Small helpers shared by the tests, the fuzz targets and the conformance
// corpus generator: bit casts, the one sentinel pattern, checks of which
// output words a call wrote, a seeded generator with the same stream on every
// platform and compiler, and the three determinant orders the tests pit
// against each other. Host-side only, header-only, never linked into the
// library.
#pragma once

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

}  // namespace ztest
