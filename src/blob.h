// The rig blob as the library reads it: integer and float types, unaligned
// reads of caller memory, the record layout (offsets from the public header),
// the numeric limits and the overflow-free range test. First of the pieces
// that src/zoravel.cpp puts together into one translation unit; each piece
// uses only the ones included before it.
#pragma once

namespace {

typedef unsigned char byte;
typedef uint32_t u32;
typedef int32_t i32;
typedef int64_t i64;

// ---------------------------------------------------------------------------
// Reading caller memory. Blob fields are unaligned little-endian words (the
// targets are little-endian); caller float and integer arrays are read the
// same way so that no aliasing assumption is made about them.

inline u32 load_u32(const byte *p) {
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

inline i32 load_i32(const byte *p) {
    i32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

inline float load_f32(const byte *p) {
    float v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

inline bool finite_bits(u32 bits) { return (bits & 0x7f800000u) != 0x7f800000u; }

inline bool finite_f32(float f) {
    u32 bits;
    __builtin_memcpy(&bits, &f, 4);
    return finite_bits(bits);
}

// Copies n floats from possibly unaligned blob bytes.
inline void load_floats(const byte *p, float *out, int n) {
    for (int i = 0; i < n; ++i) out[i] = load_f32(p + 4 * i);
}

// ---------------------------------------------------------------------------
// Rig blob layout.

// Offsets and sizes come from the header's structs and constants, where
// their layout is written and checked once.
const u32 kMagic = ZRV_MAGIC_WORD;
const u32 kHeaderV2 = ZRV_HEADER_SIZE_V2, kHeaderV3 = ZRV_HEADER_SIZE_V3;
const u32 kBoneSize = ZRV_BONE_RECORD_SIZE, kVertexSize = ZRV_VERTEX_RECORD_SIZE,
          kWeightSize = ZRV_WEIGHT_RECORD_SIZE, kPartSize = ZRV_PART_RECORD_SIZE,
          kTriangleSize = ZRV_TRIANGLE_RECORD_SIZE;

// Header byte offsets.
#define ZRV_AT(type, field) static_cast<u32>(offsetof(type, field))
const u32 hVersion = ZRV_AT(RigHeader, version), hTotalSize = ZRV_AT(RigHeader, total_size),
          hBoneCount = ZRV_AT(RigHeader, bone_count), hVertexCount = ZRV_AT(RigHeader, vertex_count),
          hWeightCount = ZRV_AT(RigHeader, weight_count), hRootBone = ZRV_AT(RigHeader, root_bone),
          hBonesOffset = ZRV_AT(RigHeader, bones_offset),
          hVerticesOffset = ZRV_AT(RigHeader, vertices_offset),
          hWeightsOffset = ZRV_AT(RigHeader, weights_offset),
          hPartsOffset = ZRV_AT(RigHeader, parts_offset), hExtraOffset = ZRV_AT(RigHeader, extra_offset),
          hExtraSize = ZRV_AT(RigHeader, extra_size),
          hTrianglesOffset = ZRV_AT(RigHeader, triangles_offset),
          hTriangleCount = ZRV_AT(RigHeader, triangle_count),
          hSourceScale = ZRV_AT(RigHeader, source_scale), hSourceRest = ZRV_AT(RigHeader, source_rest),
          hPartCount = ZRV_AT(RigHeader, part_count), hPartMapOffset = ZRV_AT(RigHeader, part_map_offset),
          hReserved0 = ZRV_AT(RigHeader, reserved), hReserved1 = ZRV_AT(RigHeader, reserved) + 4;

// BoneRecord byte offsets.
const u32 bParent = ZRV_AT(BoneRecord, parent), bSourceJoint = ZRV_AT(BoneRecord, source_joint),
          bInverseBind = ZRV_AT(BoneRecord, inverse_bind), bRestWorld = ZRV_AT(BoneRecord, rest_world),
          bRestLocal = ZRV_AT(BoneRecord, rest_local), bCorrection = ZRV_AT(BoneRecord, correction);

// VertexRecord byte offsets.
const u32 vPosition = ZRV_AT(VertexRecord, position), vFirstWeight = ZRV_AT(VertexRecord, first_weight),
          vWeightCount = ZRV_AT(VertexRecord, weight_count);
#undef ZRV_AT

// Single-precision limits, each the float nearest its decimal constant.
const float kMinScale = 0.05f, kMaxScale = 8.0f;
const float kMinBindDet = 0.9f, kMaxBindDet = 1.1f;
const float kMaxWeight = 1.00001f;
const float kMinWeightSum = 0.9999f, kMaxWeightSum = 1.0001f;
const float kMinNormalSq = 1e-12f;
const float kMinPartDet = 0.25f, kMaxPartDet = 4.0f;

// A range of `count` items of `size` bytes starting at `start` lies inside a
// blob of `length` bytes. Written as a division so that it never overflows.
inline bool fits(u32 start, u32 count, u32 size, u32 length) {
    return start <= length && count <= (length - start) / size;
}

}  // namespace
