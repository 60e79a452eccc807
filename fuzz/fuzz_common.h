// Shared pieces of the fuzz targets: exactly sized sentinel-filled heap
// buffers, the control block that steers the host road, an independent bounds
// check of blobs the validator accepts, and a structure-aware mutator.
//
// Everything here is host-side test code built with clang and
// -fsanitize=fuzzer,address,undefined; the library source is compiled into the
// same binary so that coverage feedback reaches inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rig_writer.h"
#include "test_support.h"
#include "zoravel.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace zfuzz {

namespace hdr = zkit::hdr;
namespace bone = zkit::bone;
namespace vert = zkit::vert;

[[noreturn]] inline void fail(const char *what, const char *file, int line) {
    std::fprintf(stderr, "zoravel fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}
#define ZF_CHECK(cond) \
    do {                                                        \
        if (!(cond)) ::zfuzz::fail(#cond, __FILE__, __LINE__);  \
    } while (0)

inline uint32_t rd32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void wr32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
using ztest::finite_bits;
inline uint32_t bits_of(float f) { return ztest::bits(f); }
inline float float_of(uint32_t v) { return ztest::from_bits(v); }

// A heap block of exactly `bytes` bytes (ASan reports any access past either
// end), every 32-bit word pre-filled with `pattern`, by default the sentinel
// of test_support.h (a signalling NaN no library result has).
constexpr uint32_t kFloatSentinel = ztest::kSentinel;
constexpr uint32_t kIntSentinel = ztest::kSentinel;

struct Block {
    uint8_t *p = nullptr;
    size_t bytes = 0;

    Block() = default;
    explicit Block(size_t n, uint32_t pattern = kFloatSentinel) : bytes(n) {
        p = static_cast<uint8_t *>(std::malloc(n));  // malloc(0): a unique, unreadable pointer
        ZF_CHECK(p != nullptr);
        size_t i = 0;
        for (; i + 4 <= n; i += 4) std::memcpy(p + i, &pattern, 4);
        for (; i < n; ++i) p[i] = static_cast<uint8_t>(pattern >> (8 * (i % 4)));
    }
    Block(const void *src, size_t n) : bytes(n) {
        p = static_cast<uint8_t *>(std::malloc(n));
        ZF_CHECK(p != nullptr);
        if (n) std::memcpy(p, src, n);
    }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    Block(Block &&o) noexcept : p(o.p), bytes(o.bytes) { o.p = nullptr; }
    ~Block() { std::free(p); }

    float *f() { return reinterpret_cast<float *>(p); }
    int32_t *i() { return reinterpret_cast<int32_t *>(p); }
    size_t words() const { return bytes / 4; }
    uint32_t word(size_t k) const { return rd32(p + 4 * k); }
    // Words [from, to) all still hold the pattern.
    bool untouched(size_t from, size_t to, uint32_t pattern = kFloatSentinel) const {
        for (size_t k = from; k < to && k < words(); ++k)
            if (word(k) != pattern) return false;
        return true;
    }
    // Words [from, to) all overwritten.
    bool written(size_t from, size_t to, uint32_t pattern = kFloatSentinel) const {
        for (size_t k = from; k < to; ++k)
            if (k >= words() || word(k) == pattern) return false;
        return true;
    }
};

// ---------------------------------------------------------------------------
// The control block: the first sizeof(Control) bytes of a host-road input.
// All zeros is the nominal road (exact capacities, no null pointers, the rest
// source pose, identity web matrix); a shorter input is zero-padded.

#pragma pack(push, 1)
struct Control {
    int32_t flags;             // pose flags, passed unchanged
    uint32_t nulls;            // bit per pointer argument to pass as null (Null below)
    uint8_t bones_mode;        // capacity of zrv_pose's / zrv_evaluate's bone array (capacity())
    uint8_t verts_mode;        // capacity of zrv_evaluate's vertex array
    uint8_t web_bones_mode;    // capacity passed to zrv_web_target
    uint8_t to_part_count_mode;
    uint16_t extra;            // free amount for capacity modes
    struct {
        uint8_t index;         // 1 + source pose float to overwrite; 0 or > 216: none
        uint32_t bits;
    } pose_poke[4];
    uint8_t tp_kind;           // to_part matrix: table rotation x scale, with poke, or raw
    uint8_t tp_rotation, tp_scale, tp_poke_index;
    uint32_t tp_poke_bits;
    float tp_raw[12];
    uint8_t bm_poke_on;        // overwrite one float of the bone array handed to web_target
    uint16_t bm_poke_index;
    uint32_t bm_poke_bits;
    int16_t fixed_delta[9];    // fixed matrix = 4096 * identity + delta (wrapping)
    int32_t origin[3], previous[3];
    uint32_t mirror;
    int32_t selector;          // tried after 5, 6, 10, 11
    uint8_t alias;             // bit 0: anchor_out is previous; bit 1: anchor_out is origin
    uint8_t seg_mode;          // bit 0: line ends are the web anchors; bits 1-2: overlap
    int32_t seg_start[3], seg_end[3], seg_from[3], seg_to[3];
    uint32_t piece_index, piece_count_minus_1;
};
#pragma pack(pop)

enum Null : uint32_t {
    kNullBlob = 1u << 0,
    kNullPoseSource = 1u << 1,
    kNullPoseBones = 1u << 2,
    kNullEvalSource = 1u << 3,
    kNullEvalBones = 1u << 4,
    kNullEvalVerts = 1u << 5,
    kNullPartMatrix = 1u << 6,
    kNullPartInput = 1u << 7,
    kNullPartOutput = 1u << 8,
    kNullWebBones = 1u << 9,
    kNullWebFixed = 1u << 10,
    kNullWebOrigin = 1u << 11,
    kNullWebPrevious = 1u << 12,
    kNullWebAnchor = 1u << 13,
    kNullSegStart = 1u << 14,
    kNullSegEnd = 1u << 15,
    kNullSegFrom = 1u << 16,
    kNullSegTo = 1u << 17,
    kNullSegOut = 1u << 18,
};

constexpr size_t kControlSize = sizeof(Control);

// Capacity passed for an output that must hold `need` floats, and how many
// floats to allocate for it: never more than the call may write unless the
// capacity itself says so (then the slack is checked to stay untouched).
struct Capacity {
    uint32_t claimed;
    size_t allocated;
};
inline Capacity capacity(uint8_t mode, uint32_t need, uint16_t extra) {
    uint32_t c;
    switch (mode % 6) {
    case 0: c = need; break;
    case 1: c = need ? need - 1 : 0; break;
    case 2: c = need + extra % 64; break;
    case 3: c = 0; break;
    case 4: c = 0xffffffffu; break;  // claims more than there is: only `need` may be touched
    default: c = extra; break;
    }
    size_t alloc = c <= need ? c : (c - need > 64 ? need + 64 : c);
    return {c, alloc};
}

// ---------------------------------------------------------------------------
// Every rule of the format, checked on a blob the validator accepted. Written
// independently of the library, with offsets in 64-bit arithmetic; the float
// limits are the single-precision values nearest the documented constants.

inline float f32_at(const uint8_t *p) { return float_of(rd32(p)); }

inline void check_accepted_blob(const uint8_t *b, uint32_t length) {
    ZF_CHECK(b != nullptr && length >= ZRV_HEADER_SIZE_V2);
    ZF_CHECK(std::memcmp(b, "ZRV2", 4) == 0);
    const uint32_t version = rd32(b + hdr::version);
    ZF_CHECK(version == 2 || version == 3);
    ZF_CHECK(rd32(b + hdr::total_size) == length);
    const bool v3 = version == 3;
    auto inside = [&](uint64_t start, uint64_t count, uint64_t size) {
        return start <= length && start + count * size <= length;
    };
    const uint64_t bones = rd32(b + hdr::bone_count), verts = rd32(b + hdr::vertex_count), weights = rd32(b + hdr::weight_count);
    const uint64_t parts = v3 ? rd32(b + hdr::part_count) : ZRV_PARTS_V2;
    const uint64_t bo = rd32(b + hdr::bones_offset), vo = rd32(b + hdr::vertices_offset), wo = rd32(b + hdr::weights_offset), po = rd32(b + hdr::parts_offset),
                   eo = rd32(b + hdr::extra_offset), es = rd32(b + hdr::extra_size), to = rd32(b + hdr::triangles_offset), tc = rd32(b + hdr::triangle_count),
                   mo = v3 ? rd32(b + hdr::part_map_offset) : 0;
    const float scale = f32_at(b + hdr::source_scale);
    ZF_CHECK(finite_bits(rd32(b + hdr::source_scale)) && scale >= 0.05f && scale <= 8.0f);
    ZF_CHECK(bones >= 1 && bones <= ZRV_MAX_BONES);
    ZF_CHECK(verts >= 1 && verts <= (v3 ? ZRV_MAX_VERTICES_V3 : ZRV_MAX_VERTICES_V2));
    ZF_CHECK(weights <= ZRV_MAX_WEIGHTS && rd32(b + hdr::root_bone) < bones);
    ZF_CHECK(inside(bo, bones, ZRV_BONE_RECORD_SIZE) && inside(vo, verts, ZRV_VERTEX_RECORD_SIZE) &&
             inside(wo, weights, ZRV_WEIGHT_RECORD_SIZE));
    ZF_CHECK(inside(po, parts, ZRV_PART_RECORD_SIZE) && inside(to, tc, ZRV_TRIANGLE_RECORD_SIZE) && inside(eo, es, 1));
    if (v3) {
        ZF_CHECK(length >= ZRV_HEADER_SIZE_V3 && parts >= ZRV_MIN_PARTS_V3 && parts <= ZRV_MAX_PARTS_V3);
        ZF_CHECK(rd32(b + hdr::reserved0) == 0 && rd32(b + hdr::reserved1) == 0 && inside(mo, parts, 4));
        for (uint64_t i = 0; i < parts; ++i) ZF_CHECK(rd32(b + mo + 4 * i) == (i < ZRV_PARTS_V2 ? i : 0));
        ZF_CHECK(bo >= ZRV_HEADER_SIZE_V3 && vo >= bo + ZRV_BONE_RECORD_SIZE * bones &&
                 wo >= vo + ZRV_VERTEX_RECORD_SIZE * verts);
        ZF_CHECK(po >= wo + ZRV_WEIGHT_RECORD_SIZE * weights && mo >= po + ZRV_PART_RECORD_SIZE * parts &&
                 to >= mo + 4 * parts);
        ZF_CHECK(eo >= to + ZRV_TRIANGLE_RECORD_SIZE * tc);
    }
    for (int k = 0; k < 3 * ZRV_SOURCE_JOINTS; ++k) ZF_CHECK(finite_bits(rd32(b + hdr::source_rest + 4 * k)));
    for (uint64_t i = 0; i < bones; ++i) {
        const uint8_t *r = b + bo + ZRV_BONE_RECORD_SIZE * i;
        const int32_t parent = (int32_t)rd32(r + bone::parent), joint = (int32_t)rd32(r + bone::source_joint);
        ZF_CHECK(parent >= -1 && parent < (int64_t)i && joint >= -1 && joint < ZRV_SOURCE_JOINTS);
        for (uint32_t k = bone::inverse_bind; k < ZRV_BONE_RECORD_SIZE; k += 4) ZF_CHECK(finite_bits(rd32(r + k)));
        float m[9];
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col) m[3 * row + col] = f32_at(r + bone::inverse_bind + 16 * row + 4 * col);
        const float p = m[4] * m[8] - m[7] * m[5], q = m[3] * m[8] - m[6] * m[5],
                    rr = m[3] * m[7] - m[6] * m[4];
        const float det = (p * m[0] - q * m[1]) + rr * m[2];
        ZF_CHECK(det >= 0.9f && det <= 1.1f);
    }
    for (uint64_t j = 0; j < verts; ++j) {
        const uint8_t *r = b + vo + ZRV_VERTEX_RECORD_SIZE * j;
        const uint64_t first = rd32(r + vert::first_weight), n = rd32(r + vert::weight_count);
        ZF_CHECK(n >= 1 && first + n <= weights);
        for (int k = 0; k < 6; ++k) ZF_CHECK(finite_bits(rd32(r + 4 * k)));
        float sum = 0.0f;
        for (uint64_t k = first; k < first + n; ++k) {
            ZF_CHECK(rd32(b + wo + ZRV_WEIGHT_RECORD_SIZE * k) < bones);
            const uint32_t w = rd32(b + wo + ZRV_WEIGHT_RECORD_SIZE * k + 4);
            ZF_CHECK(finite_bits(w) && (w == 0x80000000u || (w >> 31) == 0) && float_of(w) <= 1.00001f);
            sum = sum + float_of(w);
        }
        ZF_CHECK(sum >= 0.9999f && sum <= 1.0001f);
    }
    for (uint64_t k = 0; k < parts; ++k) {
        const uint64_t n = rd32(b + po + ZRV_PART_RECORD_SIZE * k), at = rd32(b + po + ZRV_PART_RECORD_SIZE * k + 4);
        ZF_CHECK(n <= ZRV_MAX_PART_INDICES && inside(at, n, 4));
        if (v3) ZF_CHECK(at >= mo + 4 * parts && at + 4 * n <= to);
        for (uint64_t i = 0; i < n; ++i) ZF_CHECK(rd32(b + at + 4 * i) < verts);
    }
    for (uint64_t i = 0; i < 3 * tc; ++i) ZF_CHECK(rd32(b + to + 4 * i) < verts);
}

inline bool validation_status(int32_t s) { return (s >= 0 && s <= 14) || s == 18 || s == 19; }

// ---------------------------------------------------------------------------
// Structure-aware mutation of the blob that starts `at` bytes into the input.
// Besides libFuzzer's own byte-level mutations it sets record fields found
// through the header to boundary values, and inserts or removes bytes inside
// the blob while moving every header offset and part list offset behind the
// cut, so the blob stays consistent under length changes. total_size follows
// the length most of the time. ZRV_FUZZ_PLAIN=1 turns all of it off (for
// comparing coverage).

struct Rng {
    uint64_t s;
    explicit Rng(unsigned seed) : s(seed * 0x9e3779b97f4a7c15ull + 1) {}
    uint32_t operator()() {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        return (uint32_t)(s >> 16);
    }
    uint32_t below(uint32_t n) { return n ? (*this)() % n : 0; }
};

inline uint32_t boundary_value(Rng &r, uint32_t current, uint32_t length) {
    static const uint32_t ints[] = {0,    1,    2,    3,    17,   18,    19,    64,
                                    65,   255,  256,  257,  4096, 4097,  8192,  8193,
                                    65535, 65536, 65537, 0x7fffffffu, 0x80000000u,
                                    0xfffffffeu, 0xffffffffu};
    static const float floats[] = {0.0f,   1.0f,    -1.0f, 0.5f,     2.0f,    0.05f,   8.0f,
                                   0.9f,   1.1f,    0.96f, 1.04f,    0.9999f, 1.0001f, 1.00001f,
                                   1e-12f, 3e38f,   -3e38f, 1e20f,   0.25f,   4.0f,    0.75f};
    switch (r.below(8)) {
    case 0: case 1: return ints[r.below(sizeof ints / sizeof *ints)];
    case 2: case 3: return bits_of(floats[r.below(sizeof floats / sizeof *floats)]);
    case 4: {
        static const uint32_t special[] = {0x7fc00000u, 0x7f800000u, 0xff800000u, 0x80000000u,
                                           0x80000001u, 0x00000001u, 0x7f7fffffu};
        return special[r.below(sizeof special / sizeof *special)];
    }
    case 5: {  // a neighbour: +-1..4 (on a float's bits: the next few floats)
        uint32_t delta = 1 + r.below(4);
        return r.below(2) ? current + delta : current - delta;
    }
    case 6: return current ^ (1u << r.below(32));
    default: return length - r.below(16);
    }
}

// Byte offset (inside the blob) of a random 32-bit field of a random record,
// found through the header; 0 when none was found.
inline uint32_t pick_field(Rng &r, const uint8_t *b, uint32_t length) {
    if (length < 280) return 0;
    const bool v3 = rd32(b + hdr::version) == 3 && length >= 296;
    const uint32_t header_words = v3 ? 74 : 70;
    auto record = [&](uint32_t section_at, uint32_t count, uint32_t size) -> uint32_t {
        if (count == 0) return 0;
        uint64_t at = section_at + (uint64_t)size * r.below(count < 4096 ? count : 4096) +
                      4 * r.below(size / 4);
        return at + 4 <= length ? (uint32_t)at : 0;
    };
    switch (r.below(9)) {
    case 0: return 4 * r.below(header_words);
    case 1: case 2: return record(rd32(b + hdr::bones_offset), rd32(b + hdr::bone_count), ZRV_BONE_RECORD_SIZE);
    case 3: return record(rd32(b + hdr::vertices_offset), rd32(b + hdr::vertex_count), 32);
    case 4: return record(rd32(b + hdr::weights_offset), rd32(b + hdr::weight_count), 8);
    case 5: return record(rd32(b + hdr::parts_offset), v3 ? rd32(b + hdr::part_count) : ZRV_PARTS_V2, 8);
    case 6: {  // an entry of some part's index list
        uint32_t parts = v3 ? rd32(b + hdr::part_count) : ZRV_PARTS_V2;
        uint32_t rec = record(rd32(b + hdr::parts_offset), parts, 8);
        if (!rec) return 0;
        rec -= (rec - rd32(b + hdr::parts_offset)) % 8;
        if ((uint64_t)rec + 8 > length) return 0;
        return record(rd32(b + rec + 4), rd32(b + rec), 4);
    }
    case 7: return record(rd32(b + hdr::triangles_offset), rd32(b + hdr::triangle_count), 12);
    default: return v3 ? record(rd32(b + hdr::part_map_offset), rd32(b + hdr::part_count), 4) : 4 * r.below(header_words);
    }
}

// Inserts (grow) or removes bytes at `cut` and moves every offset behind it.
inline size_t shift_blob(Rng &r, uint8_t *data, size_t size, size_t max, size_t at) {
    uint8_t *b = data + at;
    uint32_t length = (uint32_t)(size - at);
    if (length < 296 && !(length >= 280 && rd32(b + hdr::version) == 2)) return size;
    const bool v3 = rd32(b + hdr::version) == 3;
    const uint32_t header = v3 ? ZRV_HEADER_SIZE_V3 : ZRV_HEADER_SIZE_V2;
    const uint32_t cut = header + r.below(length - header + 1);
    const uint32_t n = 1 + r.below(16);
    const bool grow = r.below(2) == 0;
    if (grow) {
        if (size + n > max) return size;
        std::memmove(b + cut + n, b + cut, length - cut);
        for (uint32_t i = 0; i < n; ++i) b[cut + i] = (uint8_t)r();
    } else {
        if (n > length - cut) return size;
        std::memmove(b + cut, b + cut + n, length - cut - n);
    }
    const uint32_t new_length = grow ? length + n : length - n;
    auto move = [&](uint32_t field_at) {
        uint32_t v = rd32(b + field_at);
        if (grow && v >= cut) v += n;
        else if (!grow && v >= cut + n) v -= n;
        else if (!grow && v > cut) v = cut;
        wr32(b + field_at, v);
    };
    static const uint32_t offsets[] = {hdr::bones_offset,  hdr::vertices_offset, hdr::weights_offset,
                                       hdr::parts_offset,  hdr::extra_offset,    hdr::triangles_offset};
    for (uint32_t f : offsets) move(f);
    if (v3) move(hdr::part_map_offset);
    const uint32_t parts_at = rd32(b + hdr::parts_offset), parts = v3 ? rd32(b + hdr::part_count) : ZRV_PARTS_V2;
    if (parts <= 64 && parts_at <= new_length && parts * 8 <= new_length - parts_at)
        for (uint32_t k = 0; k < parts; ++k) move(parts_at + 8 * k + 4);
    return grow ? size + n : size - n;
}

inline size_t mutate(uint8_t *data, size_t size, size_t max, unsigned seed, size_t at) {
    static const bool plain = std::getenv("ZRV_FUZZ_PLAIN") != nullptr;
    if (plain) return LLVMFuzzerMutate(data, size, max);
    Rng r(seed);
    const uint32_t op = r.below(16);
    if (op < 7 || size < at + 280) {
        size = LLVMFuzzerMutate(data, size, max);
        if (op == 0) return size;  // keep some length / total_size mismatches
    } else if (op < 13) {
        uint8_t *b = data + at;
        const uint32_t length = (uint32_t)(size - at);
        for (uint32_t k = 1 + r.below(2); k > 0; --k) {
            uint32_t field = pick_field(r, b, length);
            if (field == 0 || field == hdr::total_size || field + 4 > length) continue;  // 0: none found
            wr32(b + field, boundary_value(r, rd32(b + field), length));
        }
    } else {
        size = shift_blob(r, data, size, max, at);
    }
    if (size >= at + 12) wr32(data + at + hdr::total_size, (uint32_t)(size - at));
    return size;
}

}  // namespace zfuzz
