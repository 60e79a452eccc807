// The broken-blob cases, written once: each is the kit's small rig
// (zkit::small_rig, 4 bones, 12 vertices) of one version with one rule
// broken, and the status zrv_validate must return for it, worked out from the
// documented rules. They feed the validation tests (tests/test_validate.cpp),
// the fuzz seeds (fuzz/make_seeds.cpp) and the conformance corpus of broken
// blobs with their expected statuses (conformance/gen_corpus.cpp, checked by
// the determinism gate). Host-side test code, header-only, not installed.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "rig_writer.h"
#include "zoravel.h"

namespace ztest {

struct BrokenBlob {
    const char *name;
    uint32_t version;  // of the small rig it starts from
    int32_t status;    // what zrv_validate returns for it
    std::function<void(zkit::Blob &)> patch;
};

// The blob of one case.
inline zkit::Blob broken_blob(const BrokenBlob &c) {
    zkit::Blob b = zkit::write(zkit::small_rig(c.version));
    c.patch(b);
    return b;
}

// Cuts a blob to `n` bytes and says so in total_size.
inline void cut_to(zkit::Blob &b, uint32_t n) {
    b.bytes.resize(n);
    b.put_u32(zkit::hdr::total_size, n);
}

// In the order the validator tests its rules.
inline const std::vector<BrokenBlob> &broken_blobs() {
    using namespace zkit;
    static const float nan = std::nanf(""), inf = INFINITY;
    static const std::vector<BrokenBlob> cases = {
        {"short", 2, ZRV_ERR_HEADER, [](Blob &b) { cut_to(b, ZRV_HEADER_SIZE_V2 - 1); }},
        {"magic", 2, ZRV_ERR_HEADER, [](Blob &b) { b.bytes[3] = '3'; }},
        {"version", 2, ZRV_ERR_HEADER, [](Blob &b) { b.put_u32(hdr::version, 4); }},
        {"total_size", 2, ZRV_ERR_HEADER, [](Blob &b) { b.put_u32(hdr::total_size, b.size() + 1); }},
        {"v3_short", 2, ZRV_ERR_HEADER, [](Blob &b) {
             cut_to(b, 290);
             b.put_u32(hdr::version, 3);
         }},

        {"part_count_18", 3, ZRV_ERR_V3_LAYOUT, [](Blob &b) { b.put_u32(hdr::part_count, 18); }},
        {"part_count_65", 3, ZRV_ERR_V3_LAYOUT, [](Blob &b) { b.put_u32(hdr::part_count, 65); }},
        {"reserved", 3, ZRV_ERR_V3_LAYOUT, [](Blob &b) { b.put_u32(hdr::reserved1, 1); }},
        {"part_map_entry", 3, ZRV_ERR_V3_LAYOUT, [](Blob &b) { b.put_u32(b.at.part_map + 4 * 18, 18); }},
        {"part_map_past_end", 3, ZRV_ERR_V3_LAYOUT,
         [](Blob &b) { b.put_u32(hdr::part_map_offset, b.size() - 4 * ZRV_MIN_PARTS_V3 + 1); }},

        {"scale_small", 2, ZRV_ERR_SOURCE_SCALE,
         [](Blob &b) { b.put_f32(hdr::source_scale, std::nextafterf(0.05f, 0.0f)); }},
        {"scale_nan", 3, ZRV_ERR_SOURCE_SCALE, [](Blob &b) { b.put_f32(hdr::source_scale, nan); }},

        {"no_bones", 2, ZRV_ERR_COUNTS, [](Blob &b) { b.put_u32(hdr::bone_count, 0); }},
        {"257_bones", 2, ZRV_ERR_COUNTS, [](Blob &b) { b.put_u32(hdr::bone_count, ZRV_MAX_BONES + 1); }},
        {"4097_vertices", 2, ZRV_ERR_COUNTS, [](Blob &b) { b.put_u32(hdr::vertex_count, ZRV_MAX_VERTICES_V2 + 1); }},
        {"8193_vertices", 3, ZRV_ERR_COUNTS, [](Blob &b) { b.put_u32(hdr::vertex_count, ZRV_MAX_VERTICES_V3 + 1); }},
        {"weights", 2, ZRV_ERR_COUNTS, [](Blob &b) { b.put_u32(hdr::weight_count, ZRV_MAX_WEIGHTS + 1); }},
        {"root", 3, ZRV_ERR_COUNTS, [](Blob &b) { b.put_u32(hdr::root_bone, 4); }},

        {"triangles_at_end", 2, ZRV_ERR_SECTION_BOUNDS, [](Blob &b) { b.put_u32(hdr::triangles_offset, b.size()); }},
        {"extra", 3, ZRV_ERR_SECTION_BOUNDS, [](Blob &b) { b.put_u32(hdr::extra_size, 6); }},

        {"order", 3, ZRV_ERR_V3_LAYOUT, [](Blob &b) { b.put_u32(hdr::vertices_offset, b.at.vertices - 1); }},

        {"rest_nan", 2, ZRV_ERR_SOURCE_REST, [](Blob &b) { b.put_f32(hdr::source_rest + 4 * 53, nan); }},

        {"parent", 2, ZRV_ERR_BONE_LINK, [](Blob &b) { b.put_i32(b.bone(2) + bone::parent, 2); }},
        {"joint", 3, ZRV_ERR_BONE_LINK,
         [](Blob &b) { b.put_i32(b.bone(1) + bone::source_joint, ZRV_SOURCE_JOINTS); }},
        {"correction", 2, ZRV_ERR_BONE_MATRIX, [](Blob &b) { b.put_f32(b.bone(3) + bone::correction + 32, inf); }},
        // A non-finite rest matrix beside a bad determinant in the same bone:
        // all 45 floats are tested before the determinant.
        {"rest_world_and_bind", 3, ZRV_ERR_BONE_MATRIX, [](Blob &b) {
             b.put_f32(b.bone(1) + bone::rest_world + 20, nan);
             b.put_f32(b.bone(1) + bone::inverse_bind, 2.0f);
         }},
        {"bind", 3, ZRV_ERR_BIND_DETERMINANT, [](Blob &b) {
             for (int k : {0, 5, 10}) b.put_f32(b.bone(0) + bone::inverse_bind + 4 * k, 0.96f);
         }},

        {"range", 2, ZRV_ERR_WEIGHT_RANGE, [](Blob &b) { b.put_u32(b.vertex(11) + vert::weight_count, 3); }},
        {"position", 3, ZRV_ERR_VERTEX_VALUE, [](Blob &b) { b.put_f32(b.vertex(5) + vert::position + 4, nan); }},
        {"weight_bone", 2, ZRV_ERR_WEIGHT_VALUE, [](Blob &b) { b.put_u32(b.weight(3), 0xffffffffu); }},
        {"negative", 3, ZRV_ERR_WEIGHT_VALUE, [](Blob &b) { b.put_u32(b.weight(3) + 4, 0x80000001u); }},
        {"sum", 2, ZRV_ERR_WEIGHT_SUM, [](Blob &b) { b.put_f32(b.weight(0) + 4, 0.25f); }},

        {"list", 2, ZRV_ERR_PART_LIST, [](Blob &b) { b.put_u32(b.part(2), ZRV_MAX_PART_INDICES + 1); }},
        {"part_zone", 3, ZRV_ERR_V3_LAYOUT, [](Blob &b) { b.put_u32(b.part(0) + 4, b.at.triangles + 1); }},
        {"index", 3, ZRV_ERR_PART_INDEX, [](Blob &b) { b.put_u32(b.at.part_lists[0], 12); }},
        {"triangle", 2, ZRV_ERR_TRIANGLE_INDEX, [](Blob &b) { b.put_u32(b.triangle(1) + 8, 0xffffffffu); }},
    };
    return cases;
}

}  // namespace ztest
