// Double-precision affine math of the importer: 4x4 matrices for the file's
// transforms and rigid frames for bones. Host-side only.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "rig_writer.h"

namespace zimport {

// Indexed m[row][column]. point() and direction() read only the top three rows, so these helpers
// treat every matrix as affine with a bottom row of 0 0 0 1.
struct M4 {
    double m[4][4];  // row-major, column vectors: p' = m * p
};
// Three-vectors, for the geometric stages.
using V3 = std::array<double, 3>;
// Takes raw pointers so that plain double[3] fields can be subtracted without first building a V3;
// each pointer must reach three doubles.
inline V3 sub(const double *a, const double *b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline V3 sub(const V3 &a, const V3 &b) { return sub(a.data(), b.data()); }
inline double dot(const V3 &a, const V3 &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline V3 cross(const V3 &a, const V3 &b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double norm(const V3 &a) { return std::sqrt(dot(a, a)); }
inline V3 scaled(const V3 &a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }

// M4 r{} zeroes all sixteen entries before the diagonal is set.
inline M4 identity4() {
    M4 r{};
    for (int i = 0; i < 4; ++i) r.m[i][i] = 1;
    return r;
}
// Returns a*b, so applying the product to a point applies b first and then a.
inline M4 mul(const M4 &a, const M4 &b) {
    M4 r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) r.m[i][j] += a.m[i][k] * b.m[k][j];
    return r;
}
// Rotation, scale and the translation column, with no perspective divide.
inline std::array<double, 3> point(const M4 &a, const double p[3]) {
    std::array<double, 3> r;
    for (int i = 0; i < 3; ++i) r[i] = a.m[i][0] * p[0] + a.m[i][1] * p[1] + a.m[i][2] * p[2] + a.m[i][3];
    return r;
}
// The same as point() without the translation column, for displacements, which a translation must
// not move.
inline std::array<double, 3> direction(const M4 &a, const double v[3]) {
    std::array<double, 3> r;
    for (int i = 0; i < 3; ++i) r[i] = a.m[i][0] * v[0] + a.m[i][1] * v[1] + a.m[i][2] * v[2];
    return r;
}
// Determinant of the upper-left 3x3 block only, expanded along the first row; a negative value
// means the block mirrors.
inline double det3(const M4 &a) {
    return a.m[0][0] * (a.m[1][1] * a.m[2][2] - a.m[1][2] * a.m[2][1]) -
           a.m[0][1] * (a.m[1][0] * a.m[2][2] - a.m[1][2] * a.m[2][0]) +
           a.m[0][2] * (a.m[1][0] * a.m[2][1] - a.m[1][1] * a.m[2][0]);
}
// Inverse of an affine matrix (bottom row 0 0 0 1); false when singular.
inline bool inverse_affine(const M4 &a, M4 &out) {
    const double d = det3(a);
    // Tiny but valid scales are refused too: a uniform scale of 1e-5 gives a determinant of 1e-15,
    // below the 1e-12 threshold.
    if (!std::isfinite(d) || std::fabs(d) < 1e-12) return false;
    double inv[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Cyclic indices give each cofactor with its sign already included; inv[i][j] uses the
            // cofactor of element (j, i), so inv is the adjugate divided by d.
            const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
            inv[i][j] = (a.m[i1][j1] * a.m[i2][j2] - a.m[i1][j2] * a.m[i2][j1]) / d;
        }
    out = identity4();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) out.m[i][j] = inv[i][j];
        // The inverse translation is -inv*t, so that the inverse maps point(a, p) back to p.
        out.m[i][3] = -(inv[i][0] * a.m[0][3] + inv[i][1] * a.m[1][3] + inv[i][2] * a.m[2][3]);
    }
    return true;
}
// The rotation nearest to the 3x3 block (polar decomposition by iteration);
// a mirrored block gives the rotation of its negation.
inline void nearest_rotation(const M4 &a, double r[3][3]) {
    double q[3][3];
    // Negating a 3x3 block flips its determinant's sign, so a mirrored block starts out with a
    // positive determinant and converges to a proper rotation.
    const double s = det3(a) < 0 ? -1 : 1;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) q[i][j] = s * a.m[i][j];
    // Averaging q with its inverse transpose converges to the orthogonal polar factor; 60 rounds
    // is only a cap.
    for (int it = 0; it < 60; ++it) {
        // q = (q + q^-T) / 2
        M4 t = identity4();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) t.m[i][j] = q[i][j];
        M4 inv;
        // A singular block ends the iteration early, and r gets the last q.
        if (!inverse_affine(t, inv)) break;
        double delta = 0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                // inv.m[j][i] is the transpose of the inverse.
                const double n = 0.5 * (q[i][j] + inv.m[j][i]);
                delta = std::max(delta, std::fabs(n - q[i][j]));
                q[i][j] = n;
            }
        if (delta < 1e-15) break;
    }
    std::memcpy(r, q, sizeof q);
}
// Translation, rotation quaternion (x, y, z, w; normalised here) and scale.
inline M4 from_trs(const double t[3], const double q_in[4], const double s[3]) {
    double q[4] = {q_in[0], q_in[1], q_in[2], q_in[3]};
    const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // A zero quaternion is left as it is; every product term is then zero and R comes out as the
    // identity.
    if (len > 0)
        for (double &c : q) c /= len;
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double R[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    M4 r = identity4();
    for (int i = 0; i < 3; ++i) {
        // Scale multiplies the columns, so the result is T*R*S: scale along the local axes, then
        // rotation, then translation.
        for (int j = 0; j < 3; ++j) r.m[i][j] = R[i][j] * s[j];
        r.m[i][3] = t[i];
    }
    return r;
}
inline bool finite(const M4 &a) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (!std::isfinite(a.m[i][j])) return false;
    return true;
}

// A rigid frame: rotation and origin.
struct Frame {
    // Expected to be orthonormal: inverse() simply transposes it.
    double r[3][3];
    double t[3];
};
inline zkit::Mat34 to_mat34(const Frame &f) {
    zkit::Mat34 m;
    for (int i = 0; i < 3; ++i) {
        // Row-major 3x4 narrowed to float: the rotation in m[4*i+j], the translation in m[4*i+3].
        for (int j = 0; j < 3; ++j) m.m[4 * i + j] = (float)f.r[i][j];
        m.m[4 * i + 3] = (float)f.t[i];
    }
    return m;
}
inline Frame inverse(const Frame &f) {
    Frame o;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) o.r[i][j] = f.r[j][i];
        // The rigid inverse is r^T and -r^T*t, which is correct only when r is a rotation.
        o.t[i] = -(f.r[0][i] * f.t[0] + f.r[1][i] * f.t[1] + f.r[2][i] * f.t[2]);
    }
    return o;
}
// compose(a, b) applies b first, then a: o.r = a.r*b.r and o.t = a.r*b.t + a.t.
inline Frame compose(const Frame &a, const Frame &b) {
    Frame o;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) o.r[i][j] = a.r[i][0] * b.r[0][j] + a.r[i][1] * b.r[1][j] + a.r[i][2] * b.r[2][j];
        o.t[i] = a.r[i][0] * b.t[0] + a.r[i][1] * b.t[1] + a.r[i][2] * b.t[2] + a.t[i];
    }
    return o;
}

}  // namespace zimport
