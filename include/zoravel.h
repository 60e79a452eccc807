/*
 * zoravel.h - drive a custom skinned character from an 18-joint source pose.
 *
 * Zoravel is a freestanding shared library (libzoravel.so / zoravel.dll) with
 * seven exports. It imports nothing, allocates nothing and keeps no state: every
 * pointer is borrowed for one call and all memory belongs to the caller, so any
 * number of threads may call it at once as long as each call has its own output
 * arrays. Every floating-point result is fixed bit for bit by a documented
 * operation order, so the Linux and Windows builds return identical numbers.
 *
 * A frame, as a host usually runs it:
 *   1. zrv_evaluate(blob, ..., source_pose, flags, bones, ..., verts, ...)
 *      validates the rig blob, poses every bone and skins every vertex;
 *   2. zrv_to_part(part_matrix, part_verts, n, local_verts) once per part,
 *      after gathering that part's vertices through its PartRecord;
 *   3. zrv_web_target(...) and zrv_web_segment(...) while a web line is shown.
 *
 * The rig blob is one caller-owned block of little-endian 32-bit fields, read
 * unaligned, described by the record layouts below. Every blob-taking export
 * validates the whole blob first (zrv_validate) and returns its status unchanged
 * when it is not ZRV_OK.
 *
 * Conventions shared by all exports:
 *   - Mat34: 12 floats, row-major 3x4 affine transform; element (r, c) is float
 *     4r + c; columns 0..2 are the rotation block R, column 3 the translation t.
 *     It maps a point p to R*p + t and a direction v to R*v.
 *   - Mat33: 9 floats, row-major 3x3; element (r, c) is float 3r + c.
 *   - SourcePose: 18 Mat34 in joint order (216 floats); joint j at floats
 *     12j..12j+11; joint 0 carries the root translation (floats 3, 7, 11).
 *   - Capacities are counts of floats; zrv_to_part's count is vertices.
 *   - Output arrays must not overlap the inputs of the same call, except in the
 *     two web functions, which read every input before their first write.
 *   - "Finite" means the exponent bits are not all ones (tested on raw bits).
 *   - All arithmetic assumes the default floating-point mode (round to nearest,
 *     ties to even); the library never changes it.
 *
 * Usable from C99 and C++. On Windows, define ZORAVEL_STATIC_DECLS before
 * including this header when you only want the declarations without
 * __declspec(dllimport) (for example when resolving exports with
 * GetProcAddress through the *_fn typedefs below).
 */
#ifndef ZORAVEL_H
#define ZORAVEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(ZORAVEL_BUILD)
#    define ZRV_API __declspec(dllexport)
#  elif defined(ZORAVEL_STATIC_DECLS)
#    define ZRV_API
#  else
#    define ZRV_API __declspec(dllimport)
#  endif
#else
#  define ZRV_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The interface revision zrv_abi() returns. */
#define ZRV_ABI_REVISION 0x20002u

/* ------------------------------------------------------------------------ */
/* Status codes: one numbering for every export. 1 and 2 carry their own     */
/* meaning in zrv_to_part and zrv_web_segment, which take no blob.           */
/* ------------------------------------------------------------------------ */
enum {
    ZRV_OK = 0,                      /* success */
    ZRV_ERR_HEADER = 1,              /* unusable header or arguments */
    ZRV_ERR_COUNTS = 2,              /* counts out of range (to_part: determinant, web_segment: result outside 32 bits) */
    ZRV_ERR_SECTION_BOUNDS = 3,      /* a section does not fit inside the blob */
    ZRV_ERR_SOURCE_REST = 4,         /* a source rest position is not finite */
    ZRV_ERR_BONE_LINK = 5,           /* bone parent or source joint out of range */
    ZRV_ERR_BONE_MATRIX = 6,         /* a bone matrix value is not finite */
    ZRV_ERR_BIND_DETERMINANT = 7,    /* inverse bind rotation determinant outside [0.9, 1.1] */
    ZRV_ERR_WEIGHT_RANGE = 8,        /* a vertex's weight range is empty or outside the weights */
    ZRV_ERR_VERTEX_VALUE = 9,        /* a vertex position or normal is not finite */
    ZRV_ERR_WEIGHT_VALUE = 10,       /* a weight's bone or value is out of range */
    ZRV_ERR_WEIGHT_SUM = 11,         /* a vertex's weights sum outside [0.9999, 1.0001] */
    ZRV_ERR_PART_LIST = 12,          /* a part's index list is too long or outside the blob */
    ZRV_ERR_PART_INDEX = 13,         /* a part refers to a missing vertex */
    ZRV_ERR_TRIANGLE_INDEX = 14,     /* a triangle refers to a missing vertex */
    ZRV_ERR_POSE_ARGS = 15,          /* missing or too small pose input or output */
    ZRV_ERR_POSE_VALUE = 16,         /* a source pose value is not finite */
    ZRV_ERR_OUTPUT_VALUE = 17,       /* a skinned output value is not finite */
    ZRV_ERR_SOURCE_SCALE = 18,       /* source scale not finite or outside [0.05, 8] */
    ZRV_ERR_V3_LAYOUT = 19,          /* version-3 layout violated */
    ZRV_ERR_WEB_ARGS = 20,           /* missing argument, bad mirror flag or bone array too small */
    ZRV_ERR_WEB_SELECTOR = 21,       /* joint selector not 5, 6, 10 or 11 */
    ZRV_ERR_WEB_ANCHOR_BONE = 22,    /* not exactly one bone driven by the selected source joint */
    ZRV_ERR_WEB_ANCHOR_MATRIX = 23,  /* the anchor bone's matrix is not finite */
    ZRV_ERR_WEB_RANGE = 24           /* the anchor falls outside the integer range */
};

/* zrv_to_part and zrv_web_segment name codes 1 and 2 after their own causes. */
#define ZRV_ERR_ARGS ZRV_ERR_HEADER
#define ZRV_ERR_DETERMINANT ZRV_ERR_COUNTS
#define ZRV_ERR_RANGE ZRV_ERR_COUNTS

/* Pose flags (zrv_pose, zrv_evaluate); other bits are ignored. */
#define ZRV_FLAG_SKIP_CORRECTION 1 /* the bone corrections are not applied */
#define ZRV_FLAG_BIND_POSE 2       /* every bone matrix becomes the rigid inverse of its inverse_bind */

/* ------------------------------------------------------------------------ */
/* Rig blob format, versions 2 and 3                                         */
/* ------------------------------------------------------------------------ */
/* Every field is a little-endian 32-bit uint32, int32 or float32. Sections,
 * records and lists may start at any byte offset, so read fields unaligned
 * (memcpy) rather than through these structs when a blob is not aligned. The
 * structs document the layout; their sizes are checked below. */

#define ZRV_MAGIC "ZRV2"          /* the four bytes at offset 0 */
#define ZRV_MAGIC_WORD 0x3256525Au /* the same bytes read as one little-endian word */

#define ZRV_HEADER_SIZE_V2 280u
#define ZRV_HEADER_SIZE_V3 296u
#define ZRV_BONE_RECORD_SIZE 196u
#define ZRV_VERTEX_RECORD_SIZE 32u
#define ZRV_WEIGHT_RECORD_SIZE 8u
#define ZRV_PART_RECORD_SIZE 8u
#define ZRV_TRIANGLE_RECORD_SIZE 12u

#define ZRV_SOURCE_JOINTS 18
#define ZRV_SOURCE_POSE_FLOATS 216
#define ZRV_MAX_BONES 256u
#define ZRV_MAX_VERTICES_V2 4096u
#define ZRV_MAX_VERTICES_V3 8192u
#define ZRV_MAX_WEIGHTS 65536u
#define ZRV_PARTS_V2 18u
#define ZRV_MIN_PARTS_V3 19u
#define ZRV_MAX_PARTS_V3 64u
#define ZRV_MAX_PART_INDICES 256u
#define ZRV_MAX_TO_PART_COUNT 4096u
#define ZRV_MAX_WEB_PIECES 4096u

/* RigHeader at offset 0. Version 2 uses words 0..69 (280 bytes); version 3
 * words 0..73 (296 bytes). Validation limits are given per field. */
typedef struct RigHeader {
    uint8_t magic[4];          /*   0: "ZRV2" */
    uint32_t version;          /*   4: 2 or 3 */
    uint32_t total_size;       /*   8: byte size of the blob; equals the length passed beside it */
    uint32_t bone_count;       /*  12: 1..256 */
    uint32_t vertex_count;     /*  16: 1..4096 (v2), 1..8192 (v3) */
    uint32_t weight_count;     /*  20: 0..65536 WeightRecords */
    uint32_t root_bone;        /*  24: bone whose translation follows source joint 0; < bone_count */
    uint32_t bones_offset;     /*  28 */
    uint32_t vertices_offset;  /*  32 */
    uint32_t weights_offset;   /*  36 */
    uint32_t parts_offset;     /*  40 */
    uint32_t extra_offset;     /*  44 */
    uint32_t extra_size;       /*  48: bytes, 0 allowed */
    uint32_t triangles_offset; /*  52 */
    uint32_t triangle_count;   /*  56: 0 allowed */
    float source_scale;        /*  60: finite, 0.05..8.0 inclusive */
    float source_rest[18][3];  /*  64: rest position of each source joint; all finite */
    /* version 3 only: */
    uint32_t part_count;       /* 280: 19..64 */
    uint32_t part_map_offset;  /* 284 */
    uint32_t reserved[2];      /* 288: must be 0 */
} RigHeader;

/* BoneRecord: bone_count records back to back at bones_offset. All 45 floats
 * are finite; the determinant of inverse_bind's rotation block lies in
 * [0.9, 1.1]. */
typedef struct BoneRecord {
    int32_t parent;          /*   0: -1 or a lower bone index (bone 0 has none) */
    int32_t source_joint;    /*   4: -1 or 0..17: the joint whose rotation drives the bone */
    uint32_t reserved[2];    /*   8: never read */
    float inverse_bind[12];  /*  16: Mat34, inverse of the bind-pose world transform */
    float rest_world[12];    /*  64: Mat34, rest transform in world space */
    float rest_local[12];    /* 112: Mat34, rest transform relative to the parent */
    float correction[9];     /* 160: Mat33, multiplied onto the posed rotation from the right */
} BoneRecord;

/* VertexRecord: vertex_count records at vertices_offset. */
typedef struct VertexRecord {
    float position[3];     /*  0: rest position; finite */
    float normal[3];       /* 12: rest normal; finite, unit length not required */
    uint32_t first_weight; /* 24: first WeightRecord */
    uint32_t weight_count; /* 28: >= 1; first_weight + weight_count <= header weight_count */
} VertexRecord;

/* WeightRecord: header weight_count records at weights_offset. The weights of
 * one vertex, added in record order from +0 in single precision, sum to
 * within [0.9999, 1.0001]. */
typedef struct WeightRecord {
    uint32_t bone; /* 0: < bone_count */
    float weight;  /* 4: finite, 0 (or -0) .. 1.00001 */
} WeightRecord;

/* PartRecord: 18 (v2) or part_count (v3) records at parts_offset. A part's
 * index list is index_count uint32 vertex indices at indices_offset, each
 * below vertex_count. */
typedef struct PartRecord {
    uint32_t index_count;    /* 0: 0..256 */
    uint32_t indices_offset; /* 4 */
} PartRecord;

/* TriangleRecord: triangle_count records at triangles_offset. */
typedef struct TriangleRecord {
    uint32_t index[3]; /* each below vertex_count */
} TriangleRecord;

/* Version 3 only: part_count uint32 entries at part_map_offset; entry i is i
 * for i < 18 and 0 for every further part. Version 3 also fixes the section
 * order: header, bones, vertices, weights, parts, part map, part index lists,
 * triangles, extra; gaps are allowed, overlap is not. Version 2 places
 * sections anywhere inside the blob, overlap included. */

/* FixedMatrix3: nine signed 16-bit integers, row-major 3x3, 4096 = 1.0. */
typedef struct FixedMatrix3 {
    int16_t m[9];
} FixedMatrix3;

/* IntVec3: three signed 32-bit integers. */
typedef struct IntVec3 {
    int32_t x, y, z;
} IntVec3;

/* Compile-time layout checks that also work in C99: every field's offset as
 * documented above, and every record's size. The library, the rig writer and
 * the tests take offsets from these structs (offsetof) and sizes from the
 * ZRV_*_SIZE constants, so this is the one place the layout is written. */
#define ZRV_LAYOUT_CHECK(name, cond) typedef char zrv_layout_check_##name[(cond) ? 1 : -1]
#define ZRV_OFFSET_CHECK(type, field, offset) \
    ZRV_LAYOUT_CHECK(type##_##field, offsetof(type, field) == (offset))
ZRV_OFFSET_CHECK(RigHeader, magic, 0);
ZRV_OFFSET_CHECK(RigHeader, version, 4);
ZRV_OFFSET_CHECK(RigHeader, total_size, 8);
ZRV_OFFSET_CHECK(RigHeader, bone_count, 12);
ZRV_OFFSET_CHECK(RigHeader, vertex_count, 16);
ZRV_OFFSET_CHECK(RigHeader, weight_count, 20);
ZRV_OFFSET_CHECK(RigHeader, root_bone, 24);
ZRV_OFFSET_CHECK(RigHeader, bones_offset, 28);
ZRV_OFFSET_CHECK(RigHeader, vertices_offset, 32);
ZRV_OFFSET_CHECK(RigHeader, weights_offset, 36);
ZRV_OFFSET_CHECK(RigHeader, parts_offset, 40);
ZRV_OFFSET_CHECK(RigHeader, extra_offset, 44);
ZRV_OFFSET_CHECK(RigHeader, extra_size, 48);
ZRV_OFFSET_CHECK(RigHeader, triangles_offset, 52);
ZRV_OFFSET_CHECK(RigHeader, triangle_count, 56);
ZRV_OFFSET_CHECK(RigHeader, source_scale, 60);
ZRV_OFFSET_CHECK(RigHeader, source_rest, 64);
ZRV_OFFSET_CHECK(RigHeader, part_count, ZRV_HEADER_SIZE_V2);
ZRV_OFFSET_CHECK(RigHeader, part_map_offset, 284);
ZRV_OFFSET_CHECK(RigHeader, reserved, 288);
ZRV_OFFSET_CHECK(BoneRecord, parent, 0);
ZRV_OFFSET_CHECK(BoneRecord, source_joint, 4);
ZRV_OFFSET_CHECK(BoneRecord, reserved, 8);
ZRV_OFFSET_CHECK(BoneRecord, inverse_bind, 16);
ZRV_OFFSET_CHECK(BoneRecord, rest_world, 64);
ZRV_OFFSET_CHECK(BoneRecord, rest_local, 112);
ZRV_OFFSET_CHECK(BoneRecord, correction, 160);
ZRV_OFFSET_CHECK(VertexRecord, position, 0);
ZRV_OFFSET_CHECK(VertexRecord, normal, 12);
ZRV_OFFSET_CHECK(VertexRecord, first_weight, 24);
ZRV_OFFSET_CHECK(VertexRecord, weight_count, 28);
ZRV_OFFSET_CHECK(WeightRecord, bone, 0);
ZRV_OFFSET_CHECK(WeightRecord, weight, 4);
ZRV_OFFSET_CHECK(PartRecord, index_count, 0);
ZRV_OFFSET_CHECK(PartRecord, indices_offset, 4);
ZRV_LAYOUT_CHECK(source_rest_floats, sizeof(((RigHeader *)0)->source_rest) == 4 * 3 * ZRV_SOURCE_JOINTS);
ZRV_LAYOUT_CHECK(rig_header, sizeof(RigHeader) == ZRV_HEADER_SIZE_V3);
ZRV_LAYOUT_CHECK(bone_record, sizeof(BoneRecord) == ZRV_BONE_RECORD_SIZE);
ZRV_LAYOUT_CHECK(vertex_record, sizeof(VertexRecord) == ZRV_VERTEX_RECORD_SIZE);
ZRV_LAYOUT_CHECK(weight_record, sizeof(WeightRecord) == ZRV_WEIGHT_RECORD_SIZE);
ZRV_LAYOUT_CHECK(part_record, sizeof(PartRecord) == ZRV_PART_RECORD_SIZE);
ZRV_LAYOUT_CHECK(triangle_record, sizeof(TriangleRecord) == ZRV_TRIANGLE_RECORD_SIZE);
ZRV_LAYOUT_CHECK(fixed_matrix3, sizeof(FixedMatrix3) == 18);
ZRV_LAYOUT_CHECK(int_vec3, sizeof(IntVec3) == 12);
#undef ZRV_OFFSET_CHECK
#undef ZRV_LAYOUT_CHECK

/* ------------------------------------------------------------------------ */
/* Exports                                                                   */
/* ------------------------------------------------------------------------ */

/* zrv_abi: the interface revision, ZRV_ABI_REVISION (0x20002), at every call.
 * Reads nothing, writes nothing; may be called before anything else. */
ZRV_API uint32_t zrv_abi(void);

/* zrv_validate: does the rig blob obey every rule of the format?
 * Reads: at most the first `length` bytes at `blob` (never more, for any
 *        length and any content). `blob` may be null.
 * Writes: nothing.
 * Returns the first broken rule, tested in this order:
 *   1  null blob, length < 280, wrong magic, version not 2 or 3,
 *      total_size != length, or version 3 with length < 296
 *   19 (v3) part_count not 19..64, reserved word not 0, part map outside the
 *      blob or holding a wrong entry
 *   18 source_scale not finite or outside [0.05, 8.0]
 *   2  bone_count not 1..256, vertex_count 0 or above 4096 (v2) / 8192 (v3),
 *      weight_count above 65536, root_bone >= bone_count
 *   3  bones, vertices, weights, parts, triangles or extra section does not
 *      fit inside the blob
 *   19 (v3) sections out of order or overlapping
 *   4  a source_rest value is not finite
 *   then per bone, in bone order:
 *   5  parent not -1..own index-1, or source_joint not -1..17
 *   6  one of the 45 matrix floats is not finite
 *   7  inverse_bind rotation determinant not within [0.9, 1.1] (NaN included)
 *   then per vertex, in vertex order:
 *   8  weight range empty or reaching past the weights section
 *   9  position or normal not finite
 *   10 a weight's bone >= bone_count, or its weight not finite, negative
 *      (-0 passes) or above 1.00001
 *   11 weights sum outside [0.9999, 1.0001]
 *   then per part, in part order:
 *   12 index_count above 256, or index list outside the blob
 *   19 (v3) index list outside the zone between part map and triangles
 *   13 an index >= vertex_count
 *   then the triangles:
 *   14 a triangle index >= vertex_count
 *   0  the blob is valid. */
ZRV_API int32_t zrv_validate(const void *blob, uint32_t length);

/* zrv_pose: the world transform of every bone from the 18 source joints.
 * Reads: the blob; source_pose (216 floats); the parent slots of bones_out
 *        already written by this call.
 * Writes: on success exactly floats 0 .. 12*bone_count-1 of bones_out (bone i
 *        at 12i); nothing on failure; floats beyond are never touched.
 * flags: ZRV_FLAG_SKIP_CORRECTION skips the corrections; ZRV_FLAG_BIND_POSE
 *        replaces every bone by the rigid inverse of its inverse_bind.
 * Returns: a validation status unchanged; 15 if source_pose or bones_out is
 *        null or bones_capacity < 12*bone_count; 16 if any of the 216 source
 *        floats is not finite; else 0. Computed matrices are not tested: an
 *        overflow is written as infinity or NaN. */
ZRV_API int32_t zrv_pose(const void *blob, uint32_t length, const float *source_pose,
                         int32_t flags, float *bones_out, uint32_t bones_capacity);

/* zrv_evaluate: pose the bones, then skin every vertex (linear blend).
 * Reads: the blob; source_pose; bones_out after posing it.
 * Writes: bones_out as zrv_pose does; verts_out floats 0 .. 6*vertex_count-1,
 *        vertex i at 6i as position x, y, z, unit normal x, y, z.
 * Returns, in this order: a validation status unchanged; 15 if verts_out is
 *        null or verts_capacity < 6*vertex_count (nothing written, not even
 *        the bones); zrv_pose's status (validation, 15 or 16) with nothing
 *        written; 17 at the first non-finite output value (vertices in order,
 *        Px Py Pz Nx Ny Nz within one), when the whole bone array, every earlier
 *        vertex and the values of the failing vertex before the bad one have
 *        been written; else 0. Floats beyond 6*vertex_count are never touched.
 * verts_out must not overlap bones_out, the blob or source_pose. */
ZRV_API int32_t zrv_evaluate(const void *blob, uint32_t length, const float *source_pose,
                             int32_t flags, float *bones_out, uint32_t bones_capacity,
                             float *verts_out, uint32_t verts_capacity);

/* zrv_to_part: express skinned vertices in the local frame of one part.
 * Reads: matrix (a Mat34, the part's world transform); input (count vertices
 *        of 6 floats: world position, world normal).
 * Writes: output floats 0 .. 6*count-1: local position R^-1 (p - t) and
 *        normal R^T n (not renormalised); nothing on failure.
 * Returns: 1 if count > 4096 or a pointer is null; 2 if the determinant of R
 *        is not within [0.25, 4] (NaN, infinity and mirrors included; tested
 *        even when count is 0); else 0. Non-finite inputs pass through as
 *        non-finite outputs with status 0. output must not overlap the inputs. */
ZRV_API int32_t zrv_to_part(const float *matrix, const float *input, uint32_t count,
                            float *output);

/* zrv_web_target: the smoothed fixed-point anchor of a web line at the bone
 * driven by source joint 5 (selector 5 or 6) or 10 (selector 10 or 11).
 * Reads: the blob; the anchor bone's 12 floats of bone_matrices (as zrv_pose
 *        wrote them for this blob); fixed_matrix; origin (whole units);
 *        previous (the last anchor, 4096 fixed units per whole unit).
 * Computes per axis, in double precision: target = origin*4096 +
 *        fixed_matrix*translation (mirror = 1 reflects the translation's x),
 *        value = (target - previous)*0.0625 + previous, rounded half away from
 *        zero.
 * Writes: anchor_out, only on success and only after all inputs were read, so
 *        it may be the same vector as previous or origin.
 * Returns, in this order: a validation status unchanged; 20 if bone_matrices,
 *        fixed_matrix, origin, previous or anchor_out is null, mirror > 1, or
 *        bones_capacity < 12*bone_count; 21 for a selector other than 5, 6,
 *        10, 11; 22 unless exactly one bone has the selected source joint; 23
 *        if one of the anchor bone's 12 floats is not finite; 24 if an axis
 *        value is not strictly between -2147483647.0 and 2147483646.0; else 0. */
ZRV_API int32_t zrv_web_target(const void *blob, uint32_t length, const float *bone_matrices,
                               uint32_t bones_capacity, int32_t joint_selector,
                               const FixedMatrix3 *fixed_matrix, const IntVec3 *origin,
                               const IntVec3 *previous, uint32_t mirror, IntVec3 *anchor_out);

/* zrv_web_segment: the integer end points of piece piece_index of the line
 * line_from -> line_to cut into piece_count equal pieces.
 * Reads: the four IntVec3 inputs.
 * Writes: points_out[0..5] = start x, y, z then end x, y, z, where start =
 *        start_base + round(d*piece_index/piece_count) and end = end_base +
 *        round(d*(piece_index+1)/piece_count), d = line_to - line_from, exact
 *        64-bit arithmetic, halves rounded away from zero. Written only on
 *        success, after every input was read, so it may overlap any input.
 * Returns: 1 for a null pointer, piece_count outside 1..4096 or piece_index >=
 *        piece_count; 2 if a value does not fit in 32 bits; else 0. */
ZRV_API int32_t zrv_web_segment(const IntVec3 *start_base, const IntVec3 *end_base,
                                const IntVec3 *line_from, const IntVec3 *line_to,
                                uint32_t piece_index, uint32_t piece_count,
                                int32_t *points_out);

/* Function pointer types for hosts that resolve the exports at run time
 * (dlsym / GetProcAddress). */
typedef uint32_t (*zrv_abi_fn)(void);
typedef int32_t (*zrv_validate_fn)(const void *, uint32_t);
typedef int32_t (*zrv_pose_fn)(const void *, uint32_t, const float *, int32_t, float *, uint32_t);
typedef int32_t (*zrv_evaluate_fn)(const void *, uint32_t, const float *, int32_t, float *,
                                   uint32_t, float *, uint32_t);
typedef int32_t (*zrv_to_part_fn)(const float *, const float *, uint32_t, float *);
typedef int32_t (*zrv_web_target_fn)(const void *, uint32_t, const float *, uint32_t, int32_t,
                                     const FixedMatrix3 *, const IntVec3 *, const IntVec3 *,
                                     uint32_t, IntVec3 *);
typedef int32_t (*zrv_web_segment_fn)(const IntVec3 *, const IntVec3 *, const IntVec3 *,
                                      const IntVec3 *, uint32_t, uint32_t, int32_t *);

#ifdef __cplusplus
}
#endif

#endif /* ZORAVEL_H */
