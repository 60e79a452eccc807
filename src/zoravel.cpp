// Zoravel: the whole library in one freestanding translation unit. This file
// holds the build guards, the road of a call (validate, pose, skin) and the
// seven exports; the stages it includes follow the data's road:
//   blob.h                the blob's layout, reads and limits
//   rules.h               the ordered checks (their order names the status)
//   paths.h               the vector paths and the rule choosing one from CPU features
//   x86/dispatch.h        every question asked of the CPU
//   x86/lanes.h           the vector toolkit of the x86-64 paths
//   x86/validate_lanes.h  the vector validation passes
//   pose.h                Mat34 arithmetic and the posed bones
//   skin.h                skinning, and the portable one-vertex-at-a-time path
//   x86/skin_lanes.h      the vector skinning paths
//   arm64/validate_lanes.h, arm64/skin_lanes.h  the same with NEON on AArch64
//   part.h, web.h         the part-local conversion, the web anchor and pieces
//   record_path.h         (test copies only) the path each call took
// Each piece uses only the ones before it; none is compiled on its own.
//
// Build rules that this file relies on (see src/CMakeLists.txt and
// src/ZoravelFlags.cmake):
//   - no runtime: compiled -ffreestanding and linked -nostdlib, so nothing here
//     may call memcpy, sqrtf or any other library function; __builtin_memcpy
//     with a constant size and __builtin_sqrtf (with -fno-math-errno) become
//     single instructions;
//   - -ffp-contract=off and no fast-math: every product, sum, difference,
//     quotient and square root below is rounded on its own, in the order the
//     expression is written. That order is the interface: hosts on Linux and
//     Windows rely on getting the same bits, so do not "simplify" a sum, fold
//     a "+0" away or reuse a reciprocal.
//   - stack frames stay far below 4 KiB (Windows would need a probe routine).

// In-source guards, so that a build which would change bits fails instead:
// fast-math (reassociation, contraction, finite-only assumptions that would
// drop the NaN tests) does not compile, and contraction is switched off here
// as well as by -ffp-contract=off. ZORAVEL_ALLOW_CONTRACTION exists only for
// the determinism gate's negative control (CMake option
// ZORAVEL_CONTRACTION_CONTROL), which proves the gate notices a contracting
// build.
#if defined(__FAST_MATH__)
#error "Zoravel must not be compiled with -ffast-math or -Ofast: results would change"
#endif
#if defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "Zoravel must not be compiled with -ffinite-math-only: its NaN and infinity tests would vanish"
#endif
#if !defined(ZORAVEL_ALLOW_CONTRACTION)
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
#endif

#define ZORAVEL_BUILD
#include "zoravel.h"
#include "blob.h"
#include "rules.h"
#include "paths.h"
#if ZRV_X86_PATHS
#include "x86/dispatch.h"
#include "x86/lanes.h"
#include "x86/validate_lanes.h"
#else
namespace {
const u32 kWideMinVertices = 0, kWideValidationMinVertices = 0;
#if ZRV_ARM64_PATHS
SkinPath choose_path(u32, u32) { return kPathNeon; }
#else
SkinPath choose_path(u32, u32) { return kPathSse2; }
#endif
}  // namespace
#endif
#if ZRV_ARM64_PATHS
#include "arm64/validate_lanes.h"
#endif
#include "pose.h"
#include "skin.h"
#if ZRV_X86_PATHS
#include "x86/skin_lanes.h"
#elif ZRV_ARM64_PATHS
#include "arm64/skin_lanes.h"
#endif
#include "part.h"
#include "web.h"
#include "record_path.h"

namespace {

// ---------------------------------------------------------------------------
// The road of a call.

// The path of a call on blob b: the vertex count is read before validation
// only to choose it (every path gives the same statuses and bits); a blob
// too short to hold it takes SSE2 (or the pinned path) and is refused by the
// header test.
SkinPath path_of(const byte *b, u32 length, u32 min_vertices) {
    return choose_path(b != nullptr && length >= kHeaderV2 ? load_u32(b + hVertexCount) : 0, min_vertices);
}

// Every check of a blob, in order, the record sections along `path`.
i32 validate(const byte *b, u32 length, SkinPath path) {
    i32 status = check_header(b, length);
    if (status != ZRV_OK) return status;
    bool v3 = load_u32(b + hVersion) == 3;
    if (v3 && (status = check_part_map(b, length)) != ZRV_OK) return status;
    if ((status = check_scale(b)) != ZRV_OK) return status;
    if ((status = check_counts(b, v3)) != ZRV_OK) return status;
    u32 parts = v3 ? load_u32(b + hPartCount) : 18;
    if ((status = check_sections(b, length, parts)) != ZRV_OK) return status;
    if (v3 && (status = check_v3_order(b)) != ZRV_OK) return status;
    if ((status = check_source_rest(b)) != ZRV_OK) return status;
    ZRV_RECORD_PATH(0, path);
#if ZRV_X86_PATHS
    switch (path) {
    case kPathAvx512: return records_avx512(b, length, parts, v3);
    case kPathAvx2: return records_avx2(b, length, parts, v3);
    default: break;
    }
    return records_sse2(b, length, parts, v3);
#elif ZRV_ARM64_PATHS
    (void)path;
    return records_neon(b, length, parts, v3);
#else
    (void)path;
    if ((status = check_bones(b, 0)) != ZRV_OK) return status;
    if ((status = check_vertices(b, 0)) != ZRV_OK) return status;
    if ((status = check_parts(b, length, parts, v3, 0)) != ZRV_OK) return status;
    return check_triangles(b, 0);
#endif
}

// Skins every vertex into verts_out along `path`; 17 at the first non-finite
// value.
i32 skin_all(const byte *b, const float *bones, float *verts_out, SkinPath path) {
    ZRV_RECORD_PATH(1, path);
#if ZRV_X86_PATHS
    switch (path) {
    case kPathAvx512: return skin_avx512(b, bones, verts_out);
    case kPathAvx2: return skin_avx2(b, bones, verts_out);
    default: break;
    }
    return skin_sse2(b, bones, verts_out);
#elif ZRV_ARM64_PATHS
    (void)path;
    return skin_neon(b, bones, verts_out);
#else
    (void)path;
    return skin_portable(b, bones, verts_out);
#endif
}

// zrv_pose after its validation: the pose arguments, then the posing.
i32 pose_validated(const byte *b, const float *source_pose, i32 flags, float *bones_out, u32 bones_capacity) {
    if (source_pose == nullptr || bones_out == nullptr) return ZRV_ERR_POSE_ARGS;
    if (bones_capacity < 12 * load_u32(b + hBoneCount)) return ZRV_ERR_POSE_ARGS;
    for (int k = 0; k < ZRV_SOURCE_POSE_FLOATS; ++k)
        if (!finite_f32(source_pose[k])) return ZRV_ERR_POSE_VALUE;
    pose_bones(b, source_pose, flags, bones_out);
    return ZRV_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exports.

extern "C" {

ZRV_API uint32_t zrv_abi(void) { return ZRV_ABI_REVISION; }

ZRV_API int32_t zrv_validate(const void *blob, uint32_t length) {
    const byte *b = static_cast<const byte *>(blob);
    return validate(b, length, path_of(b, length, kWideValidationMinVertices));
}

ZRV_API int32_t zrv_pose(const void *blob, uint32_t length, const float *source_pose, int32_t flags,
                         float *bones_out, uint32_t bones_capacity) {
    const byte *b = static_cast<const byte *>(blob);
    i32 status = validate(b, length, path_of(b, length, kWideValidationMinVertices));
    if (status != ZRV_OK) return status;
    return pose_validated(b, source_pose, flags, bones_out, bones_capacity);
}

ZRV_API int32_t zrv_evaluate(const void *blob, uint32_t length, const float *source_pose,
                             int32_t flags, float *bones_out, uint32_t bones_capacity,
                             float *verts_out, uint32_t verts_capacity) {
    const byte *b = static_cast<const byte *>(blob);
    // One path for the whole call, so the CPU is asked at most once.
    const SkinPath path = path_of(b, length, kWideMinVertices);
    i32 status = validate(b, length, path);
    if (status != ZRV_OK) return status;
    if (verts_out == nullptr) return ZRV_ERR_POSE_ARGS;
    u32 count = load_u32(b + hVertexCount);
    if (verts_capacity < 6 * count) return ZRV_ERR_POSE_ARGS;
    // The posing step's own validation is not repeated: the blob is read-only
    // and unchanged during the call, so it would pass again, at the cost of a
    // second reading of every record.
    status = pose_validated(b, source_pose, flags, bones_out, bones_capacity);
    if (status != ZRV_OK) return status;

    return skin_all(b, bones_out, verts_out, path);
}

ZRV_API int32_t zrv_to_part(const float *matrix, const float *input, uint32_t count, float *output) {
    return to_part(matrix, input, count, output);
}

ZRV_API int32_t zrv_web_target(const void *blob, uint32_t length, const float *bone_matrices,
                               uint32_t bones_capacity, int32_t joint_selector,
                               const FixedMatrix3 *fixed_matrix, const IntVec3 *origin,
                               const IntVec3 *previous, uint32_t mirror, IntVec3 *anchor_out) {
    const byte *b = static_cast<const byte *>(blob);
    i32 status = validate(b, length, path_of(b, length, kWideValidationMinVertices));
    if (status != ZRV_OK) return status;
    return web_target(b, bone_matrices, bones_capacity, joint_selector, fixed_matrix, origin, previous, mirror,
                      anchor_out);
}

ZRV_API int32_t zrv_web_segment(const IntVec3 *start_base, const IntVec3 *end_base, const IntVec3 *line_from,
                                const IntVec3 *line_to, uint32_t piece_index, uint32_t piece_count,
                                int32_t *points_out) {
    return web_segment(start_base, end_base, line_from, line_to, piece_index, piece_count, points_out);
}

}  // extern "C"
