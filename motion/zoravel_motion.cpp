// The motion core (include/zoravel_motion.h). Freestanding like the library:
// no runtime, no allocation, no writable data; every call checks its inputs
// and writes the caller's buffers only once it cannot fail any more.
// Operation order is the interface: every sum is written left to right and
// nothing may be contracted into a fused multiply-add.
#if defined(__FAST_MATH__)
#error "the motion core must not be built with -ffast-math"
#endif
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#define ZORAVEL_MOTION_BUILD
#include "zoravel_motion.h"

namespace {

// The source skeleton's tables, kept out of memory: a table in the module's
// data would be state a WebAssembly host could overwrite, so each is packed
// into three 64-bit constants (entry + 1 per byte) that live in the code.
constexpr int kParentTable[18] = {-1, 0, 1, 2, 3, 4, 1, 1, 7, 8, 9, 6, 0, 12, 13, 0, 15, 16};
// The joint each joint's segment runs to (-1: hands, feet, head).
constexpr int kTargetTable[18] = {1, 6, 3, 4, 5, -1, 11, 8, 9, 10, -1, -1, 13, 14, -1, 16, 17, -1};

constexpr uint64_t pack(const int (&table)[18], int from) {
    uint64_t v = 0;
    for (int i = from + 7; i >= from; --i) v = v << 8 | (uint64_t)(i < 18 ? table[i] + 1 : 0);
    return v;
}
template <uint64_t A, uint64_t B, uint64_t C>
int unpack(int j) {
    const uint64_t word = j < 8 ? A : j < 16 ? B : C;
    return (int)(word >> (8 * (j % 8)) & 255u) - 1;
}
int parent_of(int j) { return unpack<pack(kParentTable, 0), pack(kParentTable, 8), pack(kParentTable, 16)>(j); }
int target_of(int j) { return unpack<pack(kTargetTable, 0), pack(kTargetTable, 8), pack(kTargetTable, 16)>(j); }
constexpr int kNeck = 6, kHead = 11, kRightFoot = 14, kLeftFoot = 17;
constexpr uint32_t kAllJoints = (1u << 18) - 1;
constexpr uint64_t kFrameBytes = 4 * ZRVM_FRAME_FLOATS;

bool finite(double x) { return x - x == 0; }  // false for infinities and NaN
bool all_finite(const double *v, int n) {
    for (int i = 0; i < n; ++i)
        if (!finite(v[i])) return false;
    return true;
}
bool all_finite(const float *v, int n) {
    for (int i = 0; i < n; ++i)
        if (!finite(v[i])) return false;
    return true;
}
bool is_end(int j) { return j == 5 || j == 10 || j == kHead || j == kRightFoot || j == kLeftFoot; }
bool bit(uint32_t set, int j) { return (set >> j & 1u) != 0; }

void copy(const double *from, double *to, int n) {
    for (int i = 0; i < n; ++i) to[i] = from[i];
}
void identity(double m[9]) {
    for (int k = 0; k < 9; ++k) m[k] = k % 4 == 0 ? 1.0 : 0.0;
}
void mul33(const double a[9], const double b[9], double out[9]) {
    double o[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) o[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
    copy(o, out, 9);
}
void apply(const double m[9], const double v[3], double out[3]) {
    for (int r = 0; r < 3; ++r) out[r] = m[3 * r] * v[0] + m[3 * r + 1] * v[1] + m[3 * r + 2] * v[2];
}

// v / |v| into out; false (out untouched) for a vector too short to point.
bool unit_of(const double v[3], double out[3]) {
    const double n = __builtin_sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (!(n > 1e-9)) return false;
    for (int k = 0; k < 3; ++k) out[k] = v[k] / n;
    return true;
}

// The shortest turn taking unit u onto unit v (Rodrigues). Opposite
// directions have no shortest turn: the identity then.
void shortest_turn(const double u[3], const double v[3], double out[9]) {
    const double x[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double c = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    if (c < -0.999999) return identity(out);
    const double K[9] = {0, -x[2], x[1], x[2], 0, -x[0], -x[1], x[0], 0};
    double KK[9];
    mul33(K, K, KK);
    for (int k = 0; k < 9; ++k) out[k] = (k % 4 == 0 ? 1.0 : 0.0) + K[k] + KK[k] / (1 + c);
}

// A quaternion (x, y, z, w) as a rotation matrix, normalised first; false
// for one of length 0 or not finite.
bool quat_matrix(const double q[4], double m[9]) {
    const double n = __builtin_sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!(n > 0) || !finite(n)) return false;
    const double s = 1.0 / n;
    const double x = q[0] * s, y = q[1] * s, z = q[2] * s, w = q[3] * s;
    m[0] = 1 - 2 * (y * y + z * z), m[1] = 2 * (x * y - z * w), m[2] = 2 * (x * z + y * w);
    m[3] = 2 * (x * y + z * w), m[4] = 1 - 2 * (x * x + z * z), m[5] = 2 * (y * z - x * w);
    m[6] = 2 * (x * z - y * w), m[7] = 2 * (y * z + x * w), m[8] = 1 - 2 * (x * x + y * y);
    return true;
}

bool quats_to_matrices(const double *q, double world[162]) {
    for (int j = 0; j < 18; ++j)
        if (!quat_matrix(q + 4 * j, world + 9 * j)) return false;
    return true;
}

// Forward kinematics along the source skeleton: the source pose of world
// rotations `world` with joint 0 at `root`.
__attribute__((noinline)) void pose_of(const float *rest, const double world[162], const double root[3], float *out) {
    double pos[18][3];
    for (int j = 0; j < 18; ++j) {
        const int p = parent_of(j);
        for (int r = 0; r < 3; ++r) {
            if (p < 0) {
                pos[j][r] = root[r];
                continue;
            }
            double v = pos[p][r];
            for (int k = 0; k < 3; ++k) v += world[9 * p + 3 * r + k] * ((double)rest[3 * j + k] - rest[3 * p + k]);
            pos[j][r] = v;
        }
    }
    for (int j = 0; j < 18; ++j)
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) out[12 * j + 4 * r + c] = (float)world[9 * j + 3 * r + c];
            out[12 * j + 4 * r + 3] = (float)pos[j][r];
        }
}

// ---------------------------------------------------------------------------
// The recipe.

int target_on_host(int j, uint32_t has) {
    for (int t = target_of(j); t >= 0; t = target_of(t))
        if (bit(has, t)) return t;
    return -1;
}

int32_t host_fault(const ZrvmHost *h) {
    if (h == nullptr) return ZRVM_ERR_ARGS;
    if ((h->has & ~kAllJoints) != 0 || (h->has_end & ~kAllJoints) != 0) return ZRVM_ERR_ARGS;
    for (int j = 0; j < 18; ++j) {
        if (bit(h->has, j) && !all_finite(h->pos + 3 * j, 3)) return ZRVM_ERR_VALUE;
        if (bit(h->has_end, j) && !all_finite(h->end + 3 * j, 3)) return ZRVM_ERR_VALUE;
    }
    return ZRVM_OK;
}

// Rest direction of every segment on the source skeleton and on the host,
// unit vectors, each towards the first joint along it that the host has;
// own[j] false (directions 0) where the host gives joint j none.
struct Directions {
    double source[18][3], host[18][3];
    bool own[18];
};

void segment_directions(const float *rest, const ZrvmHost &h, Directions &d) {
    for (int j = 0; j < 18; ++j) {
        bool own = false;
        double s[3] = {0, 0, 0}, v[3] = {0, 0, 0};
        const bool has = bit(h.has, j);
        if (!is_end(j)) {
            const int t = target_on_host(j, h.has);
            if (has && t >= 0) {
                for (int k = 0; k < 3; ++k)
                    s[k] = (double)rest[3 * t + k] - rest[3 * j + k], v[k] = h.pos[3 * t + k] - h.pos[3 * j + k];
                own = true;
            }
        } else {
            const bool foot = j == kRightFoot || j == kLeftFoot;
            const int from = j == kHead ? kNeck : j - 1;  // hands: the forearm; head: the neck
            if (foot) s[2] = 1;
            else
                for (int k = 0; k < 3; ++k) s[k] = (double)rest[3 * j + k] - rest[3 * from + k];
            if (has && bit(h.has_end, j)) {
                for (int k = 0; k < 3; ++k) v[k] = h.end[3 * j + k] - h.pos[3 * j + k];
                if (foot) v[1] = 0;  // across the floor: the foot keeps its pitch
                own = true;
            } else if (has && j == kHead) {
                // A head with no joint above it holds the source's head's
                // attitude at rest, whatever its neck leans.
                for (int k = 0; k < 3; ++k) v[k] = s[k];
                own = true;
            }
        }
        d.own[j] = own && unit_of(s, d.source[j]) && unit_of(v, d.host[j]);
        if (!d.own[j])
            for (int k = 0; k < 3; ++k) d.source[j][k] = d.host[j][k] = 0;
    }
}

void alignment(const Directions &d, double align[162]) {
    for (int j = 0; j < 18; ++j) {  // every parent has a lower number
        if (d.own[j]) shortest_turn(d.source[j], d.host[j], align + 9 * j);
        else if (parent_of(j) >= 0) copy(align + 9 * parent_of(j), align + 9 * j, 9);
        else identity(align + 9 * j);
    }
}

// Joint j's turn T_j from `turn_values` (72: quaternions, 162: matrices);
// false for a value that is not finite or a quaternion of length 0.
bool turn_of(const double *turns, uint32_t turn_values, int j, double t[9]) {
    if (turn_values == 72) return quat_matrix(turns + 4 * j, t);
    if (!all_finite(turns + 9 * j, 9)) return false;
    copy(turns + 9 * j, t, 9);
    return true;
}

// The source joints' world rotations for one frame of the host (turns checked).
void body_world(const ZrvmHost &h, const Directions &d, const double align[162], const double *turns,
                uint32_t turn_values, const double *now, double world[162]) {
    for (int j = 0; j < 18; ++j) {
        double *w = world + 9 * j;
        if (!bit(h.has, j)) {
            if (parent_of(j) >= 0) copy(world + 9 * parent_of(j), w, 9);
            else identity(w);
            continue;
        }
        double turn[9];
        turn_of(turns, turn_values, j, turn);
        mul33(turn, align + 9 * j, w);
        const int t = is_end(j) ? -1 : target_on_host(j, h.has);
        if (now == nullptr || t < 0 || !d.own[j]) continue;
        // Joints between j and t turned too: bring the segment onto where it is.
        double predicted[3], actual[3], v[3], fix[9];
        for (int k = 0; k < 3; ++k) v[k] = now[3 * t + k] - now[3 * j + k];
        apply(w, d.source[j], predicted);
        if (!unit_of(v, actual) || !unit_of(predicted, predicted)) continue;
        shortest_turn(predicted, actual, fix);
        mul33(fix, w, w);
    }
}

// ---------------------------------------------------------------------------
// Motion files.

uint32_t get_u32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
float get_f32(const uint8_t *p) {
    const uint32_t u = get_u32(p);
    float f;
    __builtin_memcpy(&f, &u, 4);
    return f;
}
void put_u32(uint8_t *p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = (uint8_t)(v >> (8 * k));
}
void put_f32(uint8_t *p, float f) {
    uint32_t u;
    __builtin_memcpy(&u, &f, 4);
    put_u32(p, u);
}

void clear(ZrvmMotionInfo &i) {
    i.frame_count = 0, i.fps = 0, i.file_size = 0, i.value = 0, i.frame = 0, i.joint = 0;
    i.worst = 0, i.determinant = 0;
}

int32_t rate_fault(float fps) { return finite(fps) && fps > 0 && fps <= ZRVM_MAX_FPS ? ZRVM_OK : ZRVM_ERR_MOTION_RATE; }

// One joint's 12 values: finite, and a rotation block that is a proper rotation.
int32_t block_fault(const float a[12], ZrvmMotionInfo &info) {
    if (!all_finite(a, 12)) return ZRVM_ERR_MOTION_FINITE;
    double worst = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            double dot = 0;
            for (int k = 0; k < 3; ++k) dot += (double)a[4 * r + k] * a[4 * c + k];
            double e = dot - (r == c ? 1.0 : 0.0);
            if (e < 0) e = -e;
            if (e > worst) worst = e;
        }
    const double det = (double)a[0] * ((double)a[5] * a[10] - (double)a[6] * a[9]) -
                       (double)a[1] * ((double)a[4] * a[10] - (double)a[6] * a[8]) +
                       (double)a[2] * ((double)a[4] * a[9] - (double)a[5] * a[8]);
    if (worst <= ZRVM_ROTATION_TOLERANCE && det > 0) return ZRVM_OK;
    info.worst = worst, info.determinant = det;
    return ZRVM_ERR_MOTION_ROTATION;
}

// Every frame's every joint, in order; `at(i)` gives float i of the frames.
template <class At>
int32_t frames_fault(uint32_t frames, At at, ZrvmMotionInfo &info) {
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t j = 0; j < 18; ++j) {
            float a[12];
            for (int k = 0; k < 12; ++k) a[k] = at((uint64_t)f * ZRVM_FRAME_FLOATS + 12 * j + k);
            const int32_t st = block_fault(a, info);
            if (st != ZRVM_OK) {
                info.frame = f, info.joint = j;
                return st;
            }
        }
    return ZRVM_OK;
}

}  // namespace

extern "C" {

uint32_t zrvm_revision(void) { return ZRVM_REVISION; }

int32_t zrvm_segment_target(int32_t joint) { return joint >= 0 && joint < 18 ? target_of(joint) : -1; }

int32_t zrvm_pose_from_matrices(const float *rest, const double *world, const double *root, float *out) {
    if (rest == nullptr || world == nullptr || root == nullptr || out == nullptr) return ZRVM_ERR_ARGS;
    if (!all_finite(rest, 54) || !all_finite(world, 162) || !all_finite(root, 3)) return ZRVM_ERR_VALUE;
    pose_of(rest, world, root, out);
    return ZRVM_OK;
}

int32_t zrvm_pose_from_world(const float *rest, const double *world_q, const double *root, float *out) {
    if (rest == nullptr || world_q == nullptr || root == nullptr || out == nullptr) return ZRVM_ERR_ARGS;
    double world[162];
    if (!all_finite(rest, 54) || !all_finite(root, 3) || !quats_to_matrices(world_q, world)) return ZRVM_ERR_VALUE;
    pose_of(rest, world, root, out);
    return ZRVM_OK;
}

int32_t zrvm_pose_from_local(const float *rest, const double *local, const double *root, float *out) {
    if (rest == nullptr || local == nullptr || root == nullptr || out == nullptr) return ZRVM_ERR_ARGS;
    double world[162];
    if (!all_finite(rest, 54) || !all_finite(root, 3) || !quats_to_matrices(local, world)) return ZRVM_ERR_VALUE;
    for (int j = 1; j < 18; ++j)  // every parent has a lower number: its world rotation is final
        mul33(world + 9 * parent_of(j), world + 9 * j, world + 9 * j);
    pose_of(rest, world, root, out);
    return ZRVM_OK;
}

int32_t zrvm_rest_alignment(const float *rest, const ZrvmHost *host, double *align) {
    if (rest == nullptr || align == nullptr) return ZRVM_ERR_ARGS;
    const int32_t st = host_fault(host);
    if (st != ZRVM_OK) return st;
    if (!all_finite(rest, 54)) return ZRVM_ERR_VALUE;
    Directions d;
    segment_directions(rest, *host, d);
    alignment(d, align);
    return ZRVM_OK;
}

int32_t zrvm_body_rotations(const float *rest, const ZrvmHost *host, const double *turns, uint32_t turn_values,
                            const double *now, double *world) {
    if (rest == nullptr || turns == nullptr || world == nullptr) return ZRVM_ERR_ARGS;
    if (turn_values != 72 && turn_values != 162) return ZRVM_ERR_ARGS;
    const int32_t st = host_fault(host);
    if (st != ZRVM_OK) return st;
    if (!all_finite(rest, 54)) return ZRVM_ERR_VALUE;
    for (int j = 0; j < 18; ++j) {  // turns and positions now are read where the host has the joint
        double t[9];
        if (!bit(host->has, j)) continue;
        if (!turn_of(turns, turn_values, j, t) || (now != nullptr && !all_finite(now + 3 * j, 3))) return ZRVM_ERR_VALUE;
    }
    Directions d;
    segment_directions(rest, *host, d);
    double align[162];
    alignment(d, align);
    body_world(*host, d, align, turns, turn_values, now, world);
    return ZRVM_OK;
}

int32_t zrvm_pose_from_body(const float *rest, const ZrvmHost *host, const double *turns, uint32_t turn_values,
                            const double *now, const double *root, float *out) {
    if (root == nullptr || out == nullptr) return ZRVM_ERR_ARGS;
    double world[162];
    const int32_t st = zrvm_body_rotations(rest, host, turns, turn_values, now, world);
    if (st != ZRVM_OK) return st;
    if (!all_finite(root, 3)) return ZRVM_ERR_VALUE;
    pose_of(rest, world, root, out);
    return ZRVM_OK;
}

int32_t zrvm_play_frame(const ZrvmRig *rig, const float *frame, uint32_t frame_values, float *out) {
    if (rig == nullptr || frame == nullptr || out == nullptr) return ZRVM_ERR_ARGS;
    if (rig->size < sizeof(ZrvmRig) || rig->flags != 0 || frame_values != ZRVM_FRAME_FLOATS) return ZRVM_ERR_ARGS;
    if (!all_finite(rig->source_rest, 54) || !all_finite(frame, 216)) return ZRVM_ERR_VALUE;
    double world[162], root[3];
    for (int j = 0; j < 18; ++j)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) world[9 * j + 3 * r + c] = frame[12 * j + 4 * r + c];
    for (int r = 0; r < 3; ++r) root[r] = frame[4 * r + 3];
    pose_of(rig->source_rest, world, root, out);
    return ZRVM_OK;
}

int32_t zrvm_motion_header(const uint8_t *data, uint64_t size, ZrvmMotionInfo *info) {
    if (info == nullptr) return ZRVM_ERR_ARGS;
    clear(*info);
    if (data == nullptr || size < ZRVM_HEADER_SIZE) return ZRVM_ERR_MOTION_SHORT;
    if (data[0] != 'Z' || data[1] != 'R' || data[2] != 'V' || data[3] != 'A') return ZRVM_ERR_MOTION_MAGIC;
    const uint32_t version = get_u32(data + 4), frames = get_u32(data + 8), floats = get_u32(data + 16);
    info->frame_count = frames;
    info->fps = get_f32(data + 12);
    info->file_size = ZRVM_HEADER_SIZE + (uint64_t)frames * kFrameBytes;
    if (version == 1) return ZRVM_ERR_MOTION_OLD;
    if (version != ZRVM_VERSION) return info->value = version, ZRVM_ERR_MOTION_VERSION;
    if (floats != ZRVM_FRAME_FLOATS) return info->value = floats, ZRVM_ERR_MOTION_FLOATS;
    if (get_u32(data + 20) != 0) return ZRVM_ERR_MOTION_RESERVED;
    if (frames == 0 || frames > ZRVM_MAX_FRAMES) return info->value = frames, ZRVM_ERR_MOTION_FRAMES;
    return rate_fault(info->fps);
}

int32_t zrvm_motion_read(const uint8_t *data, uint64_t size, float *poses, uint64_t capacity, ZrvmMotionInfo *info) {
    const int32_t st = zrvm_motion_header(data, size, info);
    if (st != ZRVM_OK) return st;
    if (size != info->file_size) return ZRVM_ERR_MOTION_LENGTH;
    const uint64_t count = (uint64_t)info->frame_count * ZRVM_FRAME_FLOATS;
    if (poses == nullptr || capacity < count) return ZRVM_ERR_ARGS;
    const uint8_t *body = data + ZRVM_HEADER_SIZE;
    const int32_t bad = frames_fault(info->frame_count, [&](uint64_t i) { return get_f32(body + 4 * i); }, *info);
    if (bad != ZRVM_OK) return bad;
    for (uint64_t i = 0; i < count; ++i) poses[i] = get_f32(body + 4 * i);
    return ZRVM_OK;
}

int32_t zrvm_motion_check(const float *poses, uint32_t frame_count, float fps, ZrvmMotionInfo *info) {
    if (info == nullptr) return ZRVM_ERR_ARGS;
    clear(*info);
    info->frame_count = frame_count, info->fps = fps;
    info->file_size = ZRVM_HEADER_SIZE + (uint64_t)frame_count * kFrameBytes;
    if (frame_count == 0 || frame_count > ZRVM_MAX_FRAMES) return info->value = frame_count, ZRVM_ERR_MOTION_FRAMES;
    if (poses == nullptr) return ZRVM_ERR_ARGS;
    const int32_t st = rate_fault(fps);
    if (st != ZRVM_OK) return st;
    return frames_fault(frame_count, [&](uint64_t i) { return poses[i]; }, *info);
}

int32_t zrvm_motion_write(const float *poses, uint32_t frame_count, float fps, uint8_t *out, uint64_t capacity,
                          ZrvmMotionInfo *info) {
    const int32_t st = zrvm_motion_check(poses, frame_count, fps, info);
    if (st != ZRVM_OK) return st;
    if (out == nullptr || capacity < info->file_size) return ZRVM_ERR_ARGS;
    out[0] = 'Z', out[1] = 'R', out[2] = 'V', out[3] = 'A';
    put_u32(out + 4, ZRVM_VERSION);
    put_u32(out + 8, frame_count);
    put_f32(out + 12, fps);
    put_u32(out + 16, ZRVM_FRAME_FLOATS);
    put_u32(out + 20, 0);
    const uint64_t count = (uint64_t)frame_count * ZRVM_FRAME_FLOATS;
    for (uint64_t i = 0; i < count; ++i) put_f32(out + ZRVM_HEADER_SIZE + 4 * i, poses[i]);
    return ZRVM_OK;
}

}  // extern "C"
