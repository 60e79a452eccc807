/*
 * zoravel_motion.h - what a motion means, once for every host: motion files,
 * source poses from an animation system's rotations, the rest alignment of a
 * host skeleton, and a motion frame played on a rig.
 *
 * A module of its own beside the library (libzoravel_motion.so /
 * zoravel_motion.dll / zoravel_motion.wasm), built by the same presets. Like
 * the library it imports nothing, allocates nothing and keeps no state: plain
 * data in, the caller's buffers out, written only when the call succeeds.
 * Every input is checked. The arithmetic is + - * / and square root in a
 * fixed order, never contracted, so every build and every host (C++,
 * WebAssembly under JavaScript, Python through ctypes) returns the same bits.
 *
 * The source skeleton is the library's: 18 joints (parent of each:
 * -1 0 1 2 3 4 1 1 7 8 9 6 0 12 13 0 15 16), source axes x the body's left,
 * y up, z forward. A source pose is the 216 floats zrv_pose takes: per joint
 * a Mat34, row-major (R00 R01 R02 Tx R10 ...), its world rotation relative to
 * the source skeleton's own rest (`rest`, a rig's source_rest: 54 floats,
 * joint j at 3j) and its position; the library reads joint 0's position only,
 * and these calls fill the others by forward kinematics along the skeleton
 * (rotations and positions in double precision, rounded to float at the end).
 *
 * Rotations come as unit quaternions x, y, z, w (normalised first; length 0
 * is refused) or as row-major 3x3 matrices. 3-vectors are x, y, z.
 *
 * How a host skeleton whose rest differs (a T-pose, an A-pose, a foot turned
 * out) is aligned per segment: see zrvm_rest_alignment.
 */
#ifndef ZORAVEL_MOTION_H
#define ZORAVEL_MOTION_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(ZORAVEL_MOTION_BUILD)
#    define ZRVM_API __declspec(dllexport)
#  elif defined(ZORAVEL_STATIC_DECLS)
#    define ZRVM_API
#  else
#    define ZRVM_API __declspec(dllimport)
#  endif
#else
#  define ZRVM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The interface revision zrvm_revision() returns. */
#define ZRVM_REVISION 0x10000u

/* Status codes. */
enum {
    ZRVM_OK = 0,
    ZRVM_ERR_ARGS = 1,            /* a pointer missing, a buffer too small, a size or flag field not known */
    ZRVM_ERR_VALUE = 2,           /* an input value not finite, or a quaternion of length 0 */
    /* Motion files and motions (detail in ZrvmMotionInfo): */
    ZRVM_ERR_MOTION_SHORT = 3,    /* fewer bytes than the 24-byte header */
    ZRVM_ERR_MOTION_MAGIC = 4,    /* it does not start with "ZRVA" */
    ZRVM_ERR_MOTION_OLD = 5,      /* version 1, made by an older zrv motion */
    ZRVM_ERR_MOTION_VERSION = 6,  /* another version (value) */
    ZRVM_ERR_MOTION_FLOATS = 7,   /* floats per frame not 216 (value) */
    ZRVM_ERR_MOTION_RESERVED = 8, /* the reserved word is not 0 */
    ZRVM_ERR_MOTION_FRAMES = 9,   /* frame count not within 1..ZRVM_MAX_FRAMES (value) */
    ZRVM_ERR_MOTION_RATE = 10,    /* frame rate not finite or outside (0, 1000] (fps) */
    ZRVM_ERR_MOTION_LENGTH = 11,  /* the size is not the file_size the header announces */
    ZRVM_ERR_MOTION_FINITE = 12,  /* a frame value is not finite (frame, joint) */
    ZRVM_ERR_MOTION_ROTATION = 13 /* a rotation block is not a proper rotation (frame, joint, worst, determinant) */
};

/* ------------------------------------------------------------------------ */
/* Motion files: "ZRVA", uint32 version 2, uint32 frame count, float32       */
/* frames per second, uint32 216, uint32 0, then every frame's source pose,  */
/* all little-endian; the file is exactly 24 + 864 * frames bytes. Every     */
/* value is finite and every rotation block R a proper rotation: each        */
/* element of R R^T - I within ZRVM_ROTATION_TOLERANCE, determinant > 0.     */
/* ------------------------------------------------------------------------ */
#define ZRVM_HEADER_SIZE 24u
#define ZRVM_VERSION 2u
#define ZRVM_FRAME_FLOATS 216u
#define ZRVM_MAX_FRAMES 108000u
#define ZRVM_MAX_FPS 1000.0f
#define ZRVM_ROTATION_TOLERANCE 1e-3

/* What the header says, and where a refusal found its fault. Filled as far
 * as the call got (the header's fields once it was read). */
typedef struct ZrvmMotionInfo {
    uint32_t frame_count;
    float fps;
    uint64_t file_size;      /* 24 + 864 * frame_count */
    uint32_t value;          /* the refused header word: version, floats per frame, frame count */
    uint32_t frame, joint;   /* where a frame's value was refused */
    double worst;            /* that block's largest |R R^T - I| element */
    double determinant;      /* and its determinant */
} ZrvmMotionInfo;

/* The header alone (the first 24 of `size` bytes): whether it is usable and
 * how long its file is, before a reader reads or allocates the rest. */
ZRVM_API int32_t zrvm_motion_header(const uint8_t *data, uint64_t size, ZrvmMotionInfo *info);

/* A whole file: header, size, every value; then its frames into `poses`
 * (capacity in floats, at least 216 * frame_count). */
ZRVM_API int32_t zrvm_motion_read(const uint8_t *data, uint64_t size, float *poses, uint64_t capacity,
                                  ZrvmMotionInfo *info);

/* Whether frames (216 floats each) at `fps` can be written: the file's rules. */
ZRVM_API int32_t zrvm_motion_check(const float *poses, uint32_t frame_count, float fps, ZrvmMotionInfo *info);

/* Checks as zrvm_motion_check, then writes the file's 24 + 864 * frame_count
 * bytes into `out` (capacity in bytes). */
ZRVM_API int32_t zrvm_motion_write(const float *poses, uint32_t frame_count, float fps, uint8_t *out,
                                   uint64_t capacity, ZrvmMotionInfo *info);

/* ------------------------------------------------------------------------ */
/* Source poses from an animation system's rotations (relative to the        */
/* source skeleton's rest: identities with root = rest joint 0 are the       */
/* skeleton at rest). `root` is where joint 0 stands.                        */
/* ------------------------------------------------------------------------ */

/* From each joint's rotation relative to its parent (72: quaternions; joint
 * 0's is its world rotation). */
ZRVM_API int32_t zrvm_pose_from_local(const float *rest, const double *local, const double *root, float *out);
/* From world rotations (72: quaternions). */
ZRVM_API int32_t zrvm_pose_from_world(const float *rest, const double *world, const double *root, float *out);
/* From world rotation matrices (162: 18 row-major 3x3, used as given). */
ZRVM_API int32_t zrvm_pose_from_matrices(const float *rest, const double *world, const double *root, float *out);

/* ------------------------------------------------------------------------ */
/* A host skeleton (a capture's, a model's): the recipe.                    */
/*                                                                          */
/* A joint's rotation turns the segment that starts at it: towards the joint */
/* zrvm_segment_target names (pelvis -> chest -> neck -> head, clavicle ->   */
/* upper arm -> forearm -> hand, thigh -> shin -> foot); hands along their   */
/* forearm, the head from the neck, feet forward (+z). The host's joint j's  */
/* rest turn A_j is the shortest turn from the source's rest direction onto  */
/* its own, each towards the first joint along the segment that the host has.*/
/* Hands, feet and head point where their `end` lies (middle finger, toe,    */
/* head top; a foot's across the floor, so it keeps its pitch); without an   */
/* end a hand or foot takes its parent's turn and a head keeps the source    */
/* head's rest attitude. A joint the host lacks takes its parent's turn.     */
/* For a host that turned by T_j since its rest (world rotation now times    */
/* its rest rotation transposed, source axes), the source joint's rotation   */
/* is T_j A_j, then, given where the host's joints stand now, completed by   */
/* the shortest turn that brings the segment onto the host's as it stands    */
/* (joints between, such as a spine of four bones, bent it).                 */
/* ------------------------------------------------------------------------ */
typedef struct ZrvmHost {
    uint32_t has;       /* bit j: the host has source joint j */
    uint32_t has_end;   /* bit j: end[j] is given (read for hands 5, 10, head 11, feet 14, 17) */
    double pos[54];     /* where joint j stands at rest, source axes (read where `has`) */
    double end[54];     /* a point further along hand, head or foot (read where `has_end`) */
} ZrvmHost;

/* The joint each source joint's segment runs to, -1 for hands, feet, head
 * (and for j outside 0..17). */
ZRVM_API int32_t zrvm_segment_target(int32_t joint);

/* The rest alignment: per joint A_j, row-major 3x3 (162 doubles); its
 * parent's where the host gives the joint no direction of its own, the
 * identity for a pelvis without one. */
ZRVM_API int32_t zrvm_rest_alignment(const float *rest, const ZrvmHost *host, double *align);

/* One frame of the host's source joint world rotations (162: row-major
 * 3x3): `turns` its T_j (turn_values 72: quaternions, or 162: matrices; read
 * where the host has the joint), `now` where its 18 joints stand now (54,
 * read where the host has the joint; or null: no completion). */
ZRVM_API int32_t zrvm_body_rotations(const float *rest, const ZrvmHost *host, const double *turns,
                                     uint32_t turn_values, const double *now, double *world);

/* The same as a source pose: those rotations, joint 0 at `root`, the other
 * joints by forward kinematics (as zrvm_pose_from_matrices). */
ZRVM_API int32_t zrvm_pose_from_body(const float *rest, const ZrvmHost *host, const double *turns,
                                     uint32_t turn_values, const double *now, const double *root, float *out);

/* ------------------------------------------------------------------------ */
/* Playing a motion frame on a rig.                                         */
/* ------------------------------------------------------------------------ */

/* What a motion is played on. `size` is sizeof(ZrvmRig) as the caller's
 * header declares it: later revisions append fields (a floor, leg lengths)
 * and read them only from callers whose size includes them. */
typedef struct ZrvmRig {
    uint32_t size;
    uint32_t flags;            /* 0: no other is defined */
    float source_rest[54];     /* the rig's source skeleton at rest (its blob's source_rest) */
} ZrvmRig;

/* The source pose the library takes for frame `frame` (frame_values floats:
 * 216, a motion file's frame; more are reserved for per-frame data of later
 * revisions) on `rig`: the frame's rotations, joint 0 where the frame puts
 * it, every other joint placed along the rig's own source skeleton. */
ZRVM_API int32_t zrvm_play_frame(const ZrvmRig *rig, const float *frame, uint32_t frame_values, float *out);

/* The interface revision, ZRVM_REVISION. */
ZRVM_API uint32_t zrvm_revision(void);

#ifdef __cplusplus
}
#endif

#endif
