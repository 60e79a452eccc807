// zrv_validate: every status it raises, the order in which its tests run, the
// two blob versions' placement rules and the boundary values of every limit.
//
// Each blob is validated from a read-only copy that ends flush against an
// inaccessible page, so a read past `length` or any write into the blob
// faults instead of passing silently.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "broken_blobs.h"
#include "guard_page.h"
#include "rig_writer.h"
#include "test_support.h"
#include "zoravel.h"

namespace {

using zkit::Blob;
using zkit::Layout;
using zkit::Rig;
using zkit::Section;
namespace hdr = zkit::hdr;
namespace bone = zkit::bone;
namespace vert = zkit::vert;

int32_t validate(const uint8_t *bytes, size_t n, uint32_t length) {
    zguard::Buffer buf = zguard::Buffer::copy_of(bytes, n);
    buf.seal();
    return zrv_validate(buf.data(), length);
}
int32_t validate(const Blob &b) { return validate(b.data(), b.size(), b.size()); }

// zrv_evaluate's status for a blob on the same guarded, read-only copy, with
// outputs for the largest rig.
int32_t evaluate_status(const Blob &b) {
    zguard::Buffer buf = zguard::Buffer::copy_of(b.data(), b.size());
    buf.seal();
    const std::vector<float> src = zkit::rest_source_pose();
    std::vector<float> bones(12 * 256), verts(6 * 8192);
    return zrv_evaluate(buf.data(), b.size(), src.data(), 0, bones.data(), (uint32_t)bones.size(), verts.data(),
                        (uint32_t)verts.size());
}

using ztest::bits;
using ztest::from_bits;
float next_up(float f) { return std::nextafter(f, std::numeric_limits<float>::infinity()); }
float next_down(float f) { return std::nextafter(f, -std::numeric_limits<float>::infinity()); }

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const uint32_t kAllBits = 0xFFFFFFFFu;

// One change to a blob, and the cases built from such changes.
using Edit = std::function<void(Blob &)>;

Edit header(uint32_t offset, uint32_t v) {
    return [=](Blob &b) { b.put_u32(offset, v); };
}
Edit header_f(uint32_t offset, float v) { return header(offset, bits(v)); }
Edit bone_word(uint32_t i, uint32_t word, uint32_t v) {
    return [=](Blob &b) { b.put_u32(b.bone(i) + 4 * word, v); };
}
Edit vertex_field(uint32_t j, uint32_t field, uint32_t v) {
    return [=](Blob &b) { b.put_u32(b.vertex(j) + field, v); };
}
Edit weight_word(uint32_t k, uint32_t word, uint32_t v) {
    return [=](Blob &b) { b.put_u32(b.weight(k) + 4 * word, v); };
}
Edit part_word(uint32_t k, uint32_t word, uint32_t v) {
    return [=](Blob &b) { b.put_u32(b.part(k) + 4 * word, v); };
}
Edit triangle_index(uint32_t t, uint32_t n, uint32_t v) {
    return [=](Blob &b) { b.put_u32(b.triangle(t) + 4 * n, v); };
}
Edit part_list_entry(uint32_t k, uint32_t n, uint32_t v) {
    return [=](Blob &b) { b.put_u32(b.at.part_lists[k] + 4 * n, v); };
}
Edit both(Edit a, Edit b) {
    return [=](Blob &x) {
        a(x);
        b(x);
    };
}
// The rotation block of a bone's inverse_bind (words 4-6, 8-10, 12-14).
Edit bind_rotation(uint32_t i, std::vector<float> r) {
    return [=](Blob &b) {
        for (int k = 0; k < 9; ++k) b.put_f32(b.bone(i) + bone::inverse_bind + 4 * (4 * (k / 3) + k % 3), r[k]);
    };
}
std::vector<float> diag(float x, float y, float z) { return {x, 0, 0, 0, y, 0, 0, 0, z}; }

struct Case {
    std::string name;
    Edit edit;
    int32_t want;
};

void expect_cases(const Blob &base, const std::vector<Case> &cases) {
    ASSERT_EQ(validate(base), ZRV_OK) << "fixture must be valid";
    for (const Case &c : cases) {
        Blob b = base;
        c.edit(b);
        EXPECT_EQ(validate(b), c.want) << c.name << " (version " << b.get_u32(hdr::version) << ")";
    }
}

// The small rig of the kit: 4 bones in a chain, 12 vertices with weight
// records 2j (bone j % 4, 0.75) and 2j + 1 (bone (j + 1) % 4, 0.25), part k
// listing vertex k for k < 12, four triangles, five extra bytes.
const uint32_t kBones = 4, kVertices = 12, kWeights = 24, kTriangles = 4;
Blob small(uint32_t version, const Layout &layout = Layout()) {
    return zkit::write(zkit::small_rig(version), layout);
}

// ---------------------------------------------------------------------------
// Step 1: the header (code 1).

TEST(ValidateHeader, NullBlobIsCode1WhateverTheLength) {
    for (uint32_t length : {0u, 279u, 280u, 296u, 65536u, 0x7FFFFFFFu, kAllBits})
        EXPECT_EQ(zrv_validate(nullptr, length), ZRV_ERR_HEADER) << length;
}

TEST(ValidateHeader, BrokenHeaderFieldsAreCode1) {
    for (uint32_t v : {2u, 3u}) {
        const Blob base = small(v);
        const uint32_t n = base.size();
        expect_cases(base, {
            {"magic byte 0", header(hdr::magic, ZRV_MAGIC_WORD ^ 0x01u), 1},
            {"magic byte 3 (ZRV3)", header(hdr::magic, ZRV_MAGIC_WORD + 0x01000000u), 1},
            {"magic byte-reversed", header(hdr::magic, 0x5A565232u), 1},
            {"version 0", header(hdr::version, 0), 1},
            {"version 1", header(hdr::version, 1), 1},
            {"version 4", header(hdr::version, 4), 1},
            {"version 0x102 (low byte 2)", header(hdr::version, 0x102), 1},
            {"version all bits", header(hdr::version, kAllBits), 1},
            {"total_size length + 1", header(hdr::total_size, n + 1), 1},
            {"total_size length - 1", header(hdr::total_size, n - 1), 1},
            {"total_size 0", header(hdr::total_size, 0), 1},
            // Past the header every later test would fail too: code 1 wins.
            {"version 4 and bone_count 0", both(header(hdr::version, 4), header(hdr::bone_count, 0)), 1},
        });
    }
}

TEST(ValidateHeader, LengthBelowTheHeaderIsCode1) {
    for (uint32_t v : {2u, 3u}) {
        Blob b = small(v);
        // A blob truncated to 279 bytes that claims exactly that size.
        b.put_u32(hdr::total_size, 279);
        EXPECT_EQ(validate(b.data(), 279, 279), ZRV_ERR_HEADER) << v;
    }
}

TEST(ValidateHeader, TrailingByteIsCode1) {
    for (uint32_t v : {2u, 3u}) {
        Blob b = small(v);
        std::vector<uint8_t> longer = b.bytes;
        longer.push_back(0);
        EXPECT_EQ(validate(longer.data(), longer.size(), (uint32_t)longer.size()), ZRV_ERR_HEADER) << v;
        // The same blob passed with its own length is fine.
        EXPECT_EQ(validate(longer.data(), longer.size(), b.size()), ZRV_OK) << v;
    }
}

TEST(ValidateHeader, Version3NeedsItsLongerHeader) {
    Blob b = small(3);
    for (uint32_t length = 280; length <= 296; ++length) {
        b.put_u32(hdr::total_size, length);
        // 280..295 cannot hold the version-3 header; at 296 validation gets
        // past the header and stops at the part map, which lies beyond.
        EXPECT_EQ(validate(b.data(), length, length), length < 296 ? ZRV_ERR_HEADER : ZRV_ERR_V3_LAYOUT)
            << length;
    }
}

// ---------------------------------------------------------------------------
// Step 2: the version-3 part count, reserved words and part map (code 19).

Rig rig_with_parts(uint32_t version, uint32_t parts) {
    Rig r = zkit::small_rig(version);
    r.parts.resize(parts);
    return r;
}

TEST(ValidatePartMap, CountReservedWordsAndEntries) {
    const Blob base = small(3);
    const uint32_t n = base.size();
    expect_cases(base, {
        {"part_count 18", header(hdr::part_count, 18), 19},
        {"part_count 0", header(hdr::part_count, 0), 19},
        {"part_count all bits", header(hdr::part_count, kAllBits), 19},
        {"reserved word 72", header(hdr::reserved0, 1), 19},
        {"reserved word 73", header(hdr::reserved1, 0x80000000u), 19},
        {"part map offset past length", header(hdr::part_map_offset, n + 1), 19},
        {"part map offset all bits", header(hdr::part_map_offset, kAllBits), 19},
        {"entry 0 holds 1", [](Blob &b) { b.put_u32(b.at.part_map, 1); }, 19},
        {"entry 17 holds 0", [](Blob &b) { b.put_u32(b.at.part_map + 4 * 17, 0); }, 19},
        {"entry 18 holds 18", [](Blob &b) { b.put_u32(b.at.part_map + 4 * 18, 18); }, 19},
        {"entry 5 holds 0x105", [](Blob &b) { b.put_u32(b.at.part_map + 4 * 5, 0x105); }, 19},
    });

    const Blob wide = zkit::write(rig_with_parts(3, 64));
    expect_cases(wide, {
        {"part_count 65", header(hdr::part_count, 65), 19},
        {"entry 63 holds 63", [](Blob &b) { b.put_u32(b.at.part_map + 4 * 63, 63); }, 19},
    });
}

// A version-3 blob whose part map is its last section: every part is empty and
// there are no triangles and no extra bytes, so all of those start exactly at
// `length`.
Blob map_last(uint32_t version) {
    Rig r = zkit::small_rig(version);
    for (auto &p : r.parts) p.clear();
    r.triangles.clear();
    r.extra.clear();
    return zkit::write(r);
}

TEST(ValidatePartMap, MapEndingAtLengthAndOneBytePast) {
    const Blob base = map_last(3);
    const uint32_t n = base.size();
    ASSERT_EQ(base.at.part_map + 4 * 19, n);
    ASSERT_EQ(base.at.triangles, n);
    ASSERT_EQ(base.at.extra, n);
    for (uint32_t at : base.at.part_lists) ASSERT_EQ(at, n);
    expect_cases(base, {
        {"part map one byte past the end", header(hdr::part_map_offset, base.at.part_map + 1), 19},
        {"part_count 20 reaches past the end", header(hdr::part_count, 20), 19},
        {"one triangle at length", header(hdr::triangle_count, 1), 3},
        {"one extra byte at length", header(hdr::extra_size, 1), 3},
        {"one part index at length", part_word(0, 0, 1), 12},
    });
    // The same blob one byte short: its correct part map now reaches one
    // byte past `length`, and the last entry must not be read.
    Blob short_by_one = base;
    short_by_one.put_u32(hdr::total_size, n - 1);
    EXPECT_EQ(validate(short_by_one.data(), n - 1, n - 1), ZRV_ERR_V3_LAYOUT);
    // Version 2 has no part map: the same empty tail lies at `length` too.
    const Blob v2 = map_last(2);
    EXPECT_EQ(v2.at.triangles, v2.size());
    EXPECT_EQ(validate(v2), ZRV_OK);
}

// ---------------------------------------------------------------------------
// Step 3: source_scale (code 18).

TEST(ValidateScale, RangeIsInclusiveAndFinite) {
    struct {
        float scale;
        int32_t want;
    } const table[] = {
        {0.05f, 0},
        {8.0f, 0},
        {1.0f, 0},
        {next_down(0.05f), 18},
        {next_up(8.0f), 18},
        {0.0f, 18},
        {-0.0f, 18},
        {-0.05f, 18},
        {-1.0f, 18},
        {std::numeric_limits<float>::denorm_min(), 18},
        {std::numeric_limits<float>::max(), 18},
        {kInf, 18},
        {-kInf, 18},
        {kNaN, 18},
        {from_bits(0xFFC00000u), 18},  // negative quiet NaN
        {from_bits(0x7F800001u), 18},  // signalling NaN
    };
    for (uint32_t v : {2u, 3u}) {
        const Blob base = small(v);
        std::vector<Case> cases;
        for (const auto &t : table)
            cases.push_back({"scale bits " + std::to_string(bits(t.scale)), header_f(hdr::source_scale, t.scale), t.want});
        expect_cases(base, cases);
    }
}

// ---------------------------------------------------------------------------
// Step 4: counts (code 2).

TEST(ValidateCounts, LimitsOnThePatchedSmallRig) {
    for (uint32_t v : {2u, 3u}) {
        std::vector<Case> cases = {
            {"bone_count 0", header(hdr::bone_count, 0), 2},
            {"bone_count 257", header(hdr::bone_count, 257), 2},
            {"bone_count all bits", header(hdr::bone_count, kAllBits), 2},
            {"vertex_count 0", header(hdr::vertex_count, 0), 2},
            {"vertex_count 8193", header(hdr::vertex_count, 8193), 2},
            {"vertex_count all bits", header(hdr::vertex_count, kAllBits), 2},
            {"weight_count 65537", header(hdr::weight_count, 65537), 2},
            {"weight_count all bits", header(hdr::weight_count, kAllBits), 2},
            {"root_bone == bone_count", header(hdr::root_bone, kBones), 2},
            {"root_bone all bits", header(hdr::root_bone, kAllBits), 2},
            {"root_bone last bone", header(hdr::root_bone, kBones - 1), 0},
            // Counts come before the section bounds that they would break.
            {"vertex_count 4097", header(hdr::vertex_count, 4097), v == 2 ? 2 : 3},
            // Header weight_count 0 passes the count test; vertex 0's range
            // then lies outside the (empty) weights section.
            {"weight_count 0", header(hdr::weight_count, 0), 8},
        };
        expect_cases(small(v), cases);
    }
}

TEST(ValidateCounts, LargestRigsAndOneMore) {
    const Blob v3 = zkit::write(zkit::small_rig(3, 256, 8192));
    expect_cases(v3, {
        {"bone_count 257", header(hdr::bone_count, 257), 2},
        {"vertex_count 8193", header(hdr::vertex_count, 8193), 2},
        {"root_bone 255", header(hdr::root_bone, 255), 0},
        {"root_bone 256", header(hdr::root_bone, 256), 2},
    });
    const Blob v2 = zkit::write(zkit::small_rig(2, 256, 4096));
    expect_cases(v2, {
        {"bone_count 257", header(hdr::bone_count, 257), 2},
        {"vertex_count 4097", header(hdr::vertex_count, 4097), 2},
    });
    // 4097 real vertices: too many for version 2, fine in version 3.
    EXPECT_EQ(validate(zkit::write(zkit::small_rig(2, 8, 4097))), ZRV_ERR_COUNTS);
    EXPECT_EQ(validate(zkit::write(zkit::small_rig(3, 8, 4097))), ZRV_OK);
}

TEST(ValidateCounts, WeightSectionOfTheMaximumSize) {
    for (uint32_t v : {2u, 3u}) {
        Rig r = zkit::small_rig(v);
        // Unreferenced records may hold anything, NaN and absent bones included.
        r.weights.resize(65536, zkit::Weight{kAllBits, kNaN});
        EXPECT_EQ(validate(zkit::write(r)), ZRV_OK) << v;
        r.weights.push_back(zkit::Weight{});
        EXPECT_EQ(validate(zkit::write(r)), ZRV_ERR_COUNTS) << v;
    }
}

// ---------------------------------------------------------------------------
// Step 5: section bounds (code 3).

TEST(ValidateSections, OffsetsAndCountsThatDoNotFit) {
    for (uint32_t v : {2u, 3u}) {
        const Blob base = small(v);
        const uint32_t n = base.size();
        const uint32_t parts = v == 3 ? 19 : 18;
        expect_cases(base, {
            {"bones one byte past", header(hdr::bones_offset, n - 196 * kBones + 1), 3},
            {"vertices one byte past", header(hdr::vertices_offset, n - 32 * kVertices + 1), 3},
            {"weights one byte past", header(hdr::weights_offset, n - 8 * kWeights + 1), 3},
            {"parts one byte past", header(hdr::parts_offset, n - 8 * parts + 1), 3},
            {"triangles one byte past", header(hdr::triangles_offset, n - 12 * kTriangles + 1), 3},
            {"extra one byte past", header(hdr::extra_offset, n - 5 + 1), 3},
            {"extra_size one too many", [](Blob &b) { b.put_u32(hdr::extra_size, b.size() - b.at.extra + 1); }, 3},
            {"bones at length", header(hdr::bones_offset, n), 3},
            {"triangles at length", header(hdr::triangles_offset, n), 3},
            {"bones offset all bits", header(hdr::bones_offset, kAllBits), 3},
            {"parts offset all bits", header(hdr::parts_offset, kAllBits), 3},
            {"extra offset all bits", header(hdr::extra_offset, kAllBits), 3},
            {"extra_size all bits", header(hdr::extra_size, kAllBits), 3},
            {"triangle_count all bits", header(hdr::triangle_count, kAllBits), 3},
            // 12 * 0x15555556 wraps to 8 in 32 bits; start + size would wrap too.
            {"triangle_count wrapping", header(hdr::triangle_count, 0x15555556u), 3},
            {"extra end wrapping", [](Blob &b) { b.put_u32(hdr::extra_size, 0u - b.at.extra + 8); }, 3},
            // Empty sections may start exactly at `length` (version 3 allows
            // it too: triangles and extra are the last two sections).
            {"no triangles and no extra, both at length",
             both(both(header(hdr::triangle_count, 0), header(hdr::triangles_offset, n)),
                  both(header(hdr::extra_offset, n), header(hdr::extra_size, 0))),
             0},
            {"no extra, at length", both(header(hdr::extra_offset, n), header(hdr::extra_size, 0)), 0},
            {"no extra, one past length", both(header(hdr::extra_offset, n + 1), header(hdr::extra_size, 0)), 3},
            {"no triangles, one past length",
             both(header(hdr::triangle_count, 0), header(hdr::triangles_offset, n + 1)), 3},
        });
    }
}

TEST(ValidateSections, EachSectionEndingExactlyAtLength) {
    // Version 2 may put any section last; it then ends exactly at `length`,
    // and the same section moved on by one byte no longer fits.
    const Section all[] = {Section::Bones, Section::Vertices, Section::Weights, Section::Parts,
                           Section::PartLists, Section::Triangles, Section::Extra};
    const struct {
        Section last;
        uint32_t offset_field, items, size;
    } table[] = {
        {Section::Bones, hdr::bones_offset, kBones, 196},
        {Section::Vertices, hdr::vertices_offset, kVertices, 32},
        {Section::Weights, hdr::weights_offset, kWeights, 8},
        {Section::Parts, hdr::parts_offset, 18, 8},
        {Section::Triangles, hdr::triangles_offset, kTriangles, 12},
        {Section::Extra, hdr::extra_offset, 5, 1},
    };
    for (const auto &t : table) {
        Layout l;
        for (Section s : all)
            if (s != t.last) l.order.push_back(s);
        l.order.push_back(t.last);
        const Blob b = small(2, l);
        ASSERT_EQ(b.get_u32(t.offset_field) + t.items * t.size, b.size()) << (int)t.last;
        expect_cases(b, {{"last section moved on by one byte", header(t.offset_field, b.get_u32(t.offset_field) + 1), 3}});
    }
}

// ---------------------------------------------------------------------------
// Step 6 and the placement rules of the two versions.

TEST(ValidateLayout, Version3SectionsAreExactlyAdjacent) {
    const Blob b = small(3);
    const auto &at = b.at;
    // The writer packs version 3 without gaps: each section starts where the
    // one before it ends, which is valid.
    ASSERT_EQ(at.bones, 296u);
    ASSERT_EQ(at.vertices, at.bones + 196 * kBones);
    ASSERT_EQ(at.weights, at.vertices + 32 * kVertices);
    ASSERT_EQ(at.parts, at.weights + 8 * kWeights);
    ASSERT_EQ(at.part_map, at.parts + 8 * 19);
    ASSERT_EQ(at.part_lists[0], at.part_map + 4 * 19);
    ASSERT_EQ(at.triangles, at.part_lists[18]);
    ASSERT_EQ(at.extra, at.triangles + 12 * kTriangles);
    EXPECT_EQ(validate(b), ZRV_OK);
}

TEST(ValidateLayout, SectionStartingOneByteEarlyIsVersion3Only) {
    // Each section pulled back over the last byte of the one before it. The
    // bytes that end up shared are chosen so that the blob stays valid when
    // read as version 2: an unreferenced last weight record, extra bytes
    // starting with 0, and vertex 0, weight 0 and index 0 starting with 0.
    const struct {
        Section s;
        bool in_v2;
    } table[] = {
        {Section::Bones, true},     {Section::Vertices, true}, {Section::Weights, true},
        {Section::Parts, true},     {Section::PartMap, false}, {Section::PartLists, true},
        {Section::Triangles, true}, {Section::Extra, true},
    };
    for (const auto &t : table) {
        for (uint32_t v : {2u, 3u}) {
            if (v == 2 && !t.in_v2) continue;
            Rig r = zkit::small_rig(v);
            r.weights.push_back(zkit::Weight{0, 0.5f});
            r.extra = {0, 2, 3, 4, 5};
            Layout l;
            l.shift(t.s, -1);
            const Blob b = zkit::write(r, l);
            EXPECT_EQ(validate(b), v == 3 ? ZRV_ERR_V3_LAYOUT : ZRV_OK)
                << "section " << (int)t.s << " one byte early, version " << v;
        }
    }
}

TEST(ValidateLayout, Version2AnyOrderAnyAlignment) {
    const std::vector<std::vector<Section>> orders = {
        {},  // the version-3 order
        {Section::Vertices, Section::Bones, Section::Weights, Section::Parts, Section::PartMap,
         Section::PartLists, Section::Triangles, Section::Extra},
        {Section::Extra, Section::Triangles, Section::PartLists, Section::PartMap, Section::Parts,
         Section::Weights, Section::Vertices, Section::Bones},
        {Section::PartLists, Section::Weights, Section::Extra, Section::Bones, Section::Triangles,
         Section::PartMap, Section::Parts, Section::Vertices},
    };
    for (size_t o = 0; o < orders.size(); ++o) {
        for (uint32_t gap : {0u, 1u, 3u, 7u}) {
            Layout l;
            l.order = orders[o];
            l.gap = gap;
            l.gap_fill = 0xFF;  // gap bytes read as NaN if anything read them
            for (uint32_t v : {2u, 3u}) {
                const Blob b = small(v, l);
                const auto &at = b.at;
                const bool odd = (at.bones | at.vertices | at.weights | at.parts | at.triangles) & 1;
                if (gap % 2) ASSERT_TRUE(odd) << "odd gaps give unaligned sections";
                // Version 3 takes gaps of any size but only its own order.
                const int32_t want = v == 2 || o == 0 ? ZRV_OK : ZRV_ERR_V3_LAYOUT;
                EXPECT_EQ(validate(b), want) << "order " << o << " gap " << gap << " version " << v;
            }
        }
    }
}

TEST(ValidateLayout, OverlapsAreVersion2Only) {
    const std::vector<std::pair<std::string, Edit>> overlaps = {
        {"extra over the weights section",
         [](Blob &b) {
             b.put_u32(hdr::extra_offset, b.at.weights);
             b.put_u32(hdr::extra_size, 8 * kWeights);
         }},
        {"extra over the header", both(header(hdr::extra_offset, 0), header(hdr::extra_size, 296))},
        {"triangles read from the part lists",
         [](Blob &b) { b.put_u32(hdr::triangles_offset, b.at.part_lists[0]); }},
        // Header word 6 (root_bone) holds 0, a valid vertex index.
        {"part list inside the header", both(part_word(0, 0, 1), part_word(0, 1, hdr::root_bone))},
    };
    for (const auto &c : overlaps) {
        for (uint32_t v : {2u, 3u}) {
            Blob b = small(v);
            c.second(b);
            EXPECT_EQ(validate(b), v == 2 ? ZRV_OK : ZRV_ERR_V3_LAYOUT) << c.first << ", version " << v;
        }
    }
}

// ---------------------------------------------------------------------------
// The shared broken-blob cases (kit/broken_blobs.h, also the fuzz seeds and a
// conformance corpus): each gives its status, from zrv_validate and unchanged
// from every blob-taking export.

TEST(ValidateCases, SharedBrokenBlobsGiveTheirStatus) {
    std::vector<int32_t> seen;
    for (const ztest::BrokenBlob &c : ztest::broken_blobs()) {
        SCOPED_TRACE(c.name);
        const Blob b = ztest::broken_blob(c);
        EXPECT_EQ(validate(b), c.status);
        const std::vector<float> src = zkit::rest_source_pose();
        std::vector<float> bones(12 * 256), verts(6 * 8192);
        EXPECT_EQ(zrv_pose(b.data(), b.size(), src.data(), 0, bones.data(), (uint32_t)bones.size()), c.status);
        EXPECT_EQ(zrv_evaluate(b.data(), b.size(), src.data(), 0, bones.data(), (uint32_t)bones.size(),
                               verts.data(), (uint32_t)verts.size()),
                  c.status);
        seen.push_back(c.status);
    }
    for (int32_t status : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 18, 19})
        EXPECT_NE(std::find(seen.begin(), seen.end(), status), seen.end()) << "no case for status " << status;
}

// ---------------------------------------------------------------------------
// The order of the steps: a blob with one defect for each step, repaired one
// defect at a time, reports the defects in step and record order.

TEST(ValidateOrder, FirstFailedTestWins) {
    struct Defect {
        std::string name;
        Edit edit;
        int32_t want;
        bool v3_only;
    };
    const std::vector<Defect> defects = {
        {"total_size", [](Blob &b) { b.put_u32(hdr::total_size, b.size() + 1); }, 1, false},
        {"part map entry 18", [](Blob &b) { b.put_u32(b.at.part_map + 4 * 18, 18); }, 19, true},
        {"source_scale", header_f(hdr::source_scale, kNaN), 18, false},
        {"root_bone", header(hdr::root_bone, kBones), 2, false},
        {"extra_size", header(hdr::extra_size, 0xFFFFFFF0u), 3, false},
        // One byte before the end of the triangles: an overlap only version 3 rejects.
        {"extra_offset", [](Blob &b) { b.put_u32(hdr::extra_offset, b.at.extra - 1); }, 19, true},
        {"source_rest of joint 17", header_f(hdr::source_rest + 4 * 53, kNaN), 4, false},
        {"bone 1 parent", bone_word(1, 0, 1), 5, false},
        {"bone 2 correction", bone_word(2, 48, bits(kNaN)), 6, false},
        {"bone 3 determinant", bind_rotation(3, diag(1.04f, 1.04f, 1.04f)), 7, false},
        {"vertex 1 weight_count", vertex_field(1, vert::weight_count, 0), 8, false},
        {"vertex 2 position", vertex_field(2, vert::position + 4, bits(kNaN)), 9, false},
        {"vertex 3 weight bone", weight_word(6, 0, kBones), 10, false},
        {"vertex 4 weight sum", weight_word(8, 1, bits(0.25f)), 11, false},
        {"part 0 index_count", part_word(0, 0, 257), 12, false},
        {"part 1 inside the part map", [](Blob &b) { b.put_u32(b.part(1) + 4, b.at.part_map); }, 19, true},
        {"part 2 index", part_list_entry(2, 0, kVertices), 13, false},
        {"triangle 3 index", triangle_index(3, 2, kVertices), 14, false},
    };
    for (uint32_t v : {2u, 3u}) {
        const Blob base = small(v);
        ASSERT_EQ(validate(base), ZRV_OK);
        for (size_t first = 0; first < defects.size(); ++first) {
            if (v == 2 && defects[first].v3_only) continue;
            Blob b = base;
            for (size_t k = first; k < defects.size(); ++k)
                if (v == 3 || !defects[k].v3_only) defects[k].edit(b);
            EXPECT_EQ(validate(b), defects[first].want)
                << "first defect left: " << defects[first].name << ", version " << v;
        }
    }
}

TEST(ValidateOrder, RecordsAreTestedOneAfterAnother) {
    for (uint32_t v : {2u, 3u}) {
        expect_cases(small(v), {
            {"part map wrong, scale NaN", both(header_f(hdr::source_scale, kNaN), header(hdr::part_count, 18)),
             v == 3 ? 19 : 18},
            {"part map wrong, bone_count 0", both(header(hdr::bone_count, 0), header(hdr::part_count, 18)),
             v == 3 ? 19 : 2},
            {"scale NaN, bone_count 0", both(header_f(hdr::source_scale, kNaN), header(hdr::bone_count, 0)), 18},
            {"bone 1 determinant, bone 2 parent", both(bind_rotation(1, diag(-1, 1, 1)), bone_word(2, 0, 5)), 7},
            {"bone 1 NaN, bone 2 source joint", both(bone_word(1, 20, bits(kNaN)), bone_word(2, 1, 18)), 6},
            {"bone 0 parent and NaN", both(bone_word(0, 0, 0), bone_word(0, 4, bits(kNaN))), 5},
            // A NaN in the rotation block also makes the determinant NaN.
            {"bone 0 NaN in the rotation block", bone_word(0, 4, bits(kNaN)), 6},
            // All 45 floats are tested before the determinant, also the
            // three matrices that take no part in it.
            {"bone 1 rest_world NaN, determinant 2", both(bind_rotation(1, diag(2, 1, 1)), bone_word(1, 16, bits(kNaN))), 6},
            {"bone 2 rest_local inf, determinant 0", both(bind_rotation(2, diag(0, 1, 1)), bone_word(2, 39, bits(kInf))), 6},
            {"bone 3 correction NaN, determinant -1", both(bind_rotation(3, diag(-1, 1, 1)), bone_word(3, 48, bits(kNaN))), 6},
            {"bone 3 determinant, vertex 0 range", both(bind_rotation(3, diag(0, 0, 0)), vertex_field(0, vert::weight_count, 0)), 7},
            {"vertex 0 sum 0.5, vertex 1 NaN position",
             both(weight_word(0, 1, bits(0.25f)), vertex_field(1, vert::position, bits(kNaN))), 11},
            {"vertex 0 range and NaN", both(vertex_field(0, vert::weight_count, 0), vertex_field(0, vert::normal, bits(kNaN))), 8},
            {"vertex 0 NaN normal and bad weight bone", both(vertex_field(0, vert::normal + 8, bits(kInf)), weight_word(0, 0, kBones)), 9},
            {"vertex 0 sum too low and NaN weight", both(weight_word(0, 1, bits(0.5f)), weight_word(1, 1, bits(kNaN))), 10},
            {"vertex 11 weight, part 0 index", both(weight_word(23, 0, kAllBits), part_list_entry(0, 0, kVertices)), 10},
            {"part 0 index, triangle index", both(part_list_entry(0, 0, kVertices), triangle_index(0, 0, kVertices)), 13},
            {"part 0 index, part 1 too long", both(part_list_entry(0, 0, kVertices), part_word(1, 0, 257)), 13},
            {"part 0 too long, part 1 index", both(part_word(0, 0, 257), part_list_entry(1, 0, kVertices)), 12},
            // Part 0 reads header word 4 (vertex_count, an index out of
            // range): version 3 rejects its place first.
            {"part 0 in the header", both(part_word(0, 1, hdr::vertex_count), part_word(0, 0, 1)), v == 3 ? 19 : 13},
        });
    }
}

// ---------------------------------------------------------------------------
// Step 7: source_rest (code 4).

TEST(ValidateSourceRest, EveryValueMustBeFinite) {
    for (uint32_t v : {2u, 3u}) {
        std::vector<Case> cases;
        for (uint32_t word : {0u, 2u, 52u, 53u}) {  // joint 0 x, z; joint 17 y, z
            const uint32_t at = hdr::source_rest + 4 * word;
            cases.push_back({"NaN at word " + std::to_string(word), header_f(at, kNaN), 4});
            cases.push_back({"inf at word " + std::to_string(word), header_f(at, kInf), 4});
            cases.push_back({"-inf at word " + std::to_string(word), header_f(at, -kInf), 4});
            cases.push_back({"-0 at word " + std::to_string(word), header_f(at, -0.0f), 0});
            cases.push_back({"subnormal at word " + std::to_string(word), header(at, 1), 0});
            cases.push_back({"-max at word " + std::to_string(word), header_f(at, -std::numeric_limits<float>::max()), 0});
        }
        cases.push_back({"joint 17 NaN before bone 0 parent", both(header_f(hdr::source_rest + 4 * 53, kNaN), bone_word(0, 0, 0)), 4});
        expect_cases(small(v), cases);
    }
}

// ---------------------------------------------------------------------------
// Step 8: bones (codes 5, 6, 7).

TEST(ValidateBones, ParentAndSourceJoint) {
    const int32_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
    for (uint32_t v : {2u, 3u}) {
        expect_cases(small(v), {
            {"bone 0 parent 0", bone_word(0, 0, 0), 5},
            {"bone 0 parent -2", bone_word(0, 0, (uint32_t)-2), 5},
            {"bone 2 parent 2 (itself)", bone_word(2, 0, 2), 5},
            {"bone 2 parent 3 (later bone)", bone_word(2, 0, 3), 5},
            {"bone 3 parent INT_MIN", bone_word(3, 0, (uint32_t)kMin), 5},
            {"bone 3 parent INT_MAX", bone_word(3, 0, (uint32_t)kMax), 5},
            {"bone 3 parent -1 (all bits: signed)", bone_word(3, 0, kAllBits), 0},
            {"bone 3 parent 0", bone_word(3, 0, 0), 0},
            {"source joint -1", bone_word(1, 1, kAllBits), 0},
            {"source joint 17", bone_word(1, 1, 17), 0},
            {"source joint 0 twice", bone_word(3, 1, 0), 0},
            {"source joint -2", bone_word(1, 1, (uint32_t)-2), 5},
            {"source joint 18", bone_word(1, 1, 18), 5},
            {"source joint INT_MIN", bone_word(1, 1, (uint32_t)kMin), 5},
        });
    }
}

TEST(ValidateBones, MatrixFloatsMustBeFinite) {
    for (uint32_t v : {2u, 3u}) {
        std::vector<Case> cases;
        // inverse_bind first and its translation, rest_world, rest_local, correction last.
        for (uint32_t word : {4u, 7u, 15u, 16u, 27u, 28u, 39u, 40u, 48u}) {
            cases.push_back({"NaN at word " + std::to_string(word), bone_word(3, word, bits(kNaN)), 6});
            cases.push_back({"-inf at word " + std::to_string(word), bone_word(0, word, bits(-kInf)), 6});
        }
        // Words 2 and 3 are never read; the inverse_bind translation takes no
        // part in the determinant, so any finite value passes.
        cases.push_back({"NaN in reserved words", both(bone_word(1, 2, bits(kNaN)), bone_word(1, 3, kAllBits)), 0});
        cases.push_back({"huge inverse_bind translation", both(bone_word(2, 7, bits(3e38f)), bone_word(2, 15, bits(-3e38f))), 0});
        expect_cases(small(v), cases);
    }
}

using ztest::documented_det;
using ztest::double_det;
using ztest::regrouped_det;
bool det_in_range(double det) { return det >= 0.9f && det <= 1.1f; }

TEST(ValidateBones, DeterminantLimits) {
    const float big = 1e30f;
    const zkit::Mat33 rotation = zkit::rotation33(1, 2, 3, 0.5f);
    const struct {
        const char *name;
        std::vector<float> r;
        int32_t want;
    } table[] = {
        {"0.97 I", diag(0.97f, 0.97f, 0.97f), 0},
        {"1.03 I", diag(1.03f, 1.03f, 1.03f), 0},
        {"0.96 I", diag(0.96f, 0.96f, 0.96f), 7},
        {"1.04 I", diag(1.04f, 1.04f, 1.04f), 7},
        {"det exactly 0.9", diag(0.9f, 1, 1), 0},
        {"det just below 0.9", diag(next_down(0.9f), 1, 1), 7},
        {"det exactly 1.1", diag(1, 1.1f, 1), 0},
        {"det just above 1.1", diag(1, 1, next_up(1.1f)), 7},
        {"mirror", diag(-1, 1, 1), 7},
        {"point reflection", diag(-1, -1, -1), 7},
        {"zero", diag(0, 0, 0), 7},
        {"rank 2", {1, 2, 3, 2, 4, 6, 0, 0, 1}, 7},
        {"rotation", std::vector<float>(rotation.m, rotation.m + 9), 0},
        // Finite entries whose cofactor products overflow: inf - inf = NaN.
        {"overflow to NaN", {big, big, big, big, big, big, big, big, big}, 7},
        {"overflow to inf", diag(1e20f, 1e20f, 1e20f), 7},
    };
    for (uint32_t v : {2u, 3u}) {
        std::vector<Case> cases;
        for (const auto &t : table) {
            cases.push_back({std::string(t.name) + " on bone 0", bind_rotation(0, t.r), t.want});
            cases.push_back({std::string(t.name) + " on bone 3", bind_rotation(3, t.r), t.want});
        }
        expect_cases(small(v), cases);
    }
    // The table's NaN case really is NaN under the documented order.
    const float all_big[9] = {big, big, big, big, big, big, big, big, big};
    EXPECT_TRUE(std::isnan(documented_det(all_big)));
}

TEST(ValidateBones, DeterminantOperationOrderDecidesAtTheLimits) {
    // Matrices whose determinant lies a few ulps from 0.9 or 1.1, where the
    // documented order and other plausible orders (double precision,
    // regrouping the last two terms) land on opposite sides of the limit.
    const float crafted[][9] = {
        {1.46254408f, -1.42449737f, -2.85060453f, 1.50457621f, 0.603293419f, -1.47063565f, 2.70077705f,
         2.10776758f, -1.61818266f},
        {-0.346195281f, -0.48745656f, -0.52204895f, 2.91733885f, 2.43853951f, 1.76141977f, -1.91729033f,
         -0.940169334f, 1.44671297f},
        {-1.69301951f, -1.98285758f, -2.88506007f, 1.69338083f, 1.10264206f, 2.14185381f, -0.0714123249f,
         -2.7979548f, -1.67652202f},
        {5.46719027f, -1.34209692f, 2.64339399f, 0.0108413696f, 1.92394924f, 2.53561878f, -2.68944263f,
         -0.704933167f, -2.98887205f},
    };
    int passing = 0;
    for (const auto &m : crafted) {
        const float det = documented_det(m);
        // Other evaluation orders, to show the fixture sits on the edge.
        ASSERT_NE(det_in_range(det), det_in_range(double_det(m))) << det;
        ASSERT_NE(det_in_range(det), det_in_range(regrouped_det(m))) << det;
        passing += det_in_range(det);

        const int32_t want = det_in_range(det) ? ZRV_OK : ZRV_ERR_BIND_DETERMINANT;
        for (uint32_t v : {2u, 3u}) {
            Blob blob = small(v);
            bind_rotation(2, std::vector<float>(m, m + 9))(blob);
            EXPECT_EQ(validate(blob), want) << "det " << det << ", version " << v;
        }
    }
    EXPECT_EQ(passing, 2) << "the fixture has one passing and one failing matrix at each limit";
}

// ---------------------------------------------------------------------------
// Step 9: vertices (codes 8, 9, 10, 11).

TEST(ValidateVertices, WeightRange) {
    const uint32_t W = kWeights;
    for (uint32_t v : {2u, 3u}) {
        auto range = [](uint32_t first, uint32_t count) {
            return both(vertex_field(0, vert::first_weight, first), vertex_field(0, vert::weight_count, count));
        };
        expect_cases(small(v), {
            {"first == W", range(W, 1), 8},
            {"first == W, count 0", range(W, 0), 8},
            {"first > W", range(W + 1, 1), 8},
            {"count 0", range(0, 0), 8},
            {"ends one record past W", range(W - 1, 2), 8},
            {"ends exactly at W", range(W - 2, 2), 0},
            {"shared with vertex 11", range(22, 2), 0},
            {"first all bits", range(kAllBits, 2), 8},
            {"count all bits", range(1, kAllBits), 8},
            {"first + count wraps to 1", range(0xFFFFFFFEu, 3), 8},
        });
    }
}

TEST(ValidateVertices, PositionAndNormalMustBeFinite) {
    for (uint32_t v : {2u, 3u}) {
        std::vector<Case> cases;
        for (uint32_t k = 0; k < 6; ++k) {
            cases.push_back({"NaN in float " + std::to_string(k), vertex_field(5, 4 * k, bits(kNaN)), 9});
            cases.push_back({"inf in float " + std::to_string(k), vertex_field(11, 4 * k, bits(kInf)), 9});
        }
        cases.push_back({"zero normal", both(vertex_field(0, vert::normal, 0), vertex_field(0, vert::normal + 4, 0)), 0});
        cases.push_back({"huge position", vertex_field(0, vert::position, bits(-3e38f)), 0});
        expect_cases(small(v), cases);
    }
}

// The small rig with vertex 0 skinned by the given records instead.
Blob vertex0_weights(uint32_t version, const std::vector<zkit::Weight> &w) {
    Rig r = zkit::small_rig(version);
    r.vertices[0].first_weight = (uint32_t)r.weights.size();
    r.vertices[0].weight_count = (uint32_t)w.size();
    r.weights.insert(r.weights.end(), w.begin(), w.end());
    return zkit::write(r);
}

TEST(ValidateVertices, WeightValuesAndSums) {
    using W = zkit::Weight;
    // 1.0001f - 1 and its successor-sum are exact differences of floats in [1, 2).
    const float upper = 1.0001f - 1.0f, above_upper = next_up(1.0001f) - 1.0f;
    const struct {
        const char *name;
        std::vector<W> w;
        int32_t want;
    } table[] = {
        {"1", {{0, 1.0f}}, 0},
        {"0.5 + 0.5", {{0, 0.5f}, {3, 0.5f}}, 0},
        {"sum 0.9999", {{0, 0.9999f}}, 0},
        {"sum below 0.9999", {{0, next_down(0.9999f)}}, 11},
        {"sum 1.0001", {{0, 1.0f}, {1, upper}}, 0},
        {"sum above 1.0001", {{0, 1.0f}, {1, above_upper}}, 11},
        {"0.5 alone", {{0, 0.5f}}, 11},
        {"single weight 1.00001", {{0, 1.00001f}}, 0},
        {"single weight above 1.00001", {{0, next_up(1.00001f)}}, 10},
        {"2 - 1", {{0, 2.0f}, {1, -1.0f}}, 10},
        {"-0 adds nothing", {{0, 1.0f}, {1, -0.0f}}, 0},
        {"-0 alone sums to 0", {{0, -0.0f}}, 11},
        {"smallest negative subnormal", {{0, 1.0f}, {1, from_bits(0x80000001u)}}, 10},
        {"smallest positive subnormal", {{0, 1.0f}, {1, from_bits(0x00000001u)}}, 0},
        {"-1e-30", {{0, 1.0f}, {1, -1e-30f}}, 10},
        {"NaN", {{0, kNaN}}, 10},
        {"negative NaN all bits", {{0, 1.0f}, {1, from_bits(kAllBits)}}, 10},
        {"inf", {{0, kInf}}, 10},
        {"-inf", {{0, 1.0f}, {1, -kInf}}, 10},
        {"bone == bone_count", {{kBones, 1.0f}}, 10},
        {"bone all bits", {{0, 0.5f}, {kAllBits, 0.5f}}, 10},
        {"last bone", {{kBones - 1, 1.0f}}, 0},
    };
    for (uint32_t v : {2u, 3u})
        for (const auto &t : table) EXPECT_EQ(validate(vertex0_weights(v, t.w)), t.want) << t.name << ", version " << v;
}

TEST(ValidateVertices, WeightSumIsASinglePrecisionRunningSum) {
    // A large weight first, then 8000 weights each below half an ulp of the
    // running sum: in single precision, in record order, each addition is
    // lost. Summed exactly (or in double, or smallest first) they add 1.2e-4,
    // which moves the sum across a limit.
    const float tiny = std::ldexp(1.0f, -26);
    for (float lead : {1.00001f, 0.9998f}) {
        std::vector<zkit::Weight> w(1, zkit::Weight{0, lead});
        w.resize(8001, zkit::Weight{1, tiny});
        volatile float sum = 0.0f;
        double exact = 0.0;
        for (const auto &x : w) sum = sum + x.weight, exact += x.weight;
        const bool in_float = sum >= 0.9999f && sum <= 1.0001f;
        const bool in_exact = exact >= 0.9999f && exact <= 1.0001f;
        ASSERT_NE(in_float, in_exact) << lead;
        for (uint32_t v : {2u, 3u})
            EXPECT_EQ(validate(vertex0_weights(v, w)), in_float ? ZRV_OK : ZRV_ERR_WEIGHT_SUM) << lead << ", version " << v;
    }
}

TEST(ValidateVertices, UnreferencedWeightsAreNeverRead) {
    for (uint32_t v : {2u, 3u}) {
        Rig r = zkit::small_rig(v);
        // Records between and after the vertices' ranges hold garbage.
        r.weights.insert(r.weights.begin() + 4, zkit::Weight{kAllBits, kNaN});
        for (size_t j = 2; j < r.vertices.size(); ++j) r.vertices[j].first_weight += 1;
        r.weights.push_back(zkit::Weight{kBones, -kInf});
        EXPECT_EQ(validate(zkit::write(r)), ZRV_OK) << v;
    }
}

// ---------------------------------------------------------------------------
// Step 10: parts (codes 12, 13, 19).

TEST(ValidateParts, IndexCountLimit) {
    for (uint32_t v : {2u, 3u}) {
        for (uint32_t n : {256u, 257u}) {
            Rig r = zkit::small_rig(v);
            r.parts[3].clear();
            for (uint32_t k = 0; k < n; ++k) r.parts[3].push_back(k % kVertices);
            EXPECT_EQ(validate(zkit::write(r)), n == 256 ? ZRV_OK : ZRV_ERR_PART_LIST) << n << ", version " << v;
        }
        expect_cases(small(v), {{"index_count all bits", part_word(0, 0, kAllBits), 12}});
    }
}

TEST(ValidateParts, IndexListsAndIndices) {
    for (uint32_t v : {2u, 3u}) {
        const Blob base = small(v);
        const uint32_t n = base.size();
        std::vector<Case> cases = {
            {"index == vertex_count", part_list_entry(4, 0, kVertices), 13},
            {"index all bits", part_list_entry(11, 0, kAllBits), 13},
            {"index vertex_count - 1", part_list_entry(4, 0, kVertices - 1), 0},
            {"list past length", both(part_word(2, 0, 1), part_word(2, 1, n - 3)), 12},
            {"list offset all bits", part_word(2, 1, kAllBits), 12},
            {"empty list one past length", part_word(15, 1, n + 1), 12},
            {"all parts share part 0's list",
             [](Blob &b) {
                 for (uint32_t k = 0; k < b.at.part_lists.size(); ++k) {
                     b.put_u32(b.part(k), 1);
                     b.put_u32(b.part(k) + 4, b.at.part_lists[0]);
                 }
             },
             0},
        };
        if (v == 2) {
            cases.push_back({"empty list at length", part_word(15, 1, n), 0});
            cases.push_back({"empty list in the header", part_word(15, 1, 0), 0});
        } else {
            // Version 3: lists between the end of the part map and the triangles.
            const uint32_t zone = base.at.part_map + 4 * 19, tri = base.at.triangles;
            ASSERT_EQ(base.at.part_lists[11] + 4, tri) << "the last non-empty list ends at the triangles";
            cases.push_back({"empty list at the end of the part map", part_word(15, 1, zone), 0});
            cases.push_back({"empty list at the triangles", part_word(15, 1, tri), 0});
            cases.push_back({"empty list one byte into the triangles", part_word(15, 1, tri + 1), 19});
            cases.push_back({"empty list at length", part_word(15, 1, n), 19});
            cases.push_back({"empty list in the header", part_word(15, 1, 0), 19});
            cases.push_back({"list starting inside the part map", part_word(0, 1, zone - 1), 19});
            cases.push_back({"list reaching into the triangles", part_word(11, 1, tri - 3), 19});
            cases.push_back({"list inside the extra section", both(part_word(0, 0, 1), part_word(0, 1, base.at.extra)), 19});
        }
        expect_cases(base, cases);
    }
}

TEST(ValidateParts, SixtyFourPartsWithLists) {
    Rig r = rig_with_parts(3, 64);
    for (uint32_t k = 0; k < 64; ++k) r.parts[k] = {k % kVertices, (k * 7) % kVertices};
    Layout l;
    l.gap = 3;
    const Blob b = zkit::write(r, l);
    expect_cases(b, {
        {"part 63 index", part_list_entry(63, 1, kVertices), 13},
        {"part 63 list into the triangles", part_word(63, 1, b.at.triangles - 4), 19},
    });
}

// ---------------------------------------------------------------------------
// Step 11: triangles (code 14).

TEST(ValidateTriangles, IndicesBelowVertexCount) {
    for (uint32_t v : {2u, 3u}) {
        expect_cases(small(v), {
            {"first index == vertex_count", triangle_index(0, 0, kVertices), 14},
            {"last index all bits", triangle_index(kTriangles - 1, 2, kAllBits), 14},
            {"index vertex_count - 1", triangle_index(1, 1, kVertices - 1), 0},
            {"degenerate triangle", both(triangle_index(2, 0, 5), triangle_index(2, 2, 5)), 0},
            {"no triangles", header(hdr::triangle_count, 0), 0},
            {"fewer triangles skip a bad one", both(triangle_index(3, 0, kVertices), header(hdr::triangle_count, 3)), 0},
        });
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Long sections: every record is tested in order wherever it lies (first,
// inner and last records of a section, each place in a run of four), also in
// the common layout of four weight records per vertex laid out back to back.

// 23 vertices with weight records 4j .. 4j + 3 (bones j .. j + 3 modulo 4,
// weights 1/2, 1/4, 1/8, 1/8), part 0 listing all 23 vertices, 21 triangles
// (v, v + 1, v + 2).
const uint32_t kLongVertices = 23;
zkit::Rig four_weight_rig_of(uint32_t version, uint32_t vertices) {
    zkit::Rig rig = zkit::small_rig(version, kBones, vertices);
    const float share[4] = {0.5f, 0.25f, 0.125f, 0.125f};
    rig.weights.clear();
    rig.parts[0].clear();
    rig.triangles.clear();
    for (uint32_t j = 0; j < vertices; ++j) {
        rig.vertices[j].first_weight = 4 * j;
        rig.vertices[j].weight_count = 4;
        for (uint32_t k = 0; k < 4; ++k) rig.weights.push_back(zkit::Weight{(j + k) % kBones, share[k]});
        rig.parts[0].push_back(j);
        if (j + 2 < vertices) rig.triangles.push_back(zkit::Triangle{{j, j + 1, j + 2}});
    }
    return rig;
}
Blob four_weight_rig(uint32_t version, uint32_t vertices = kLongVertices, const Layout &layout = Layout()) {
    return zkit::write(four_weight_rig_of(version, vertices), layout);
}

TEST(ValidateLongSections, EveryRecordWhereverItLies) {
    const float kMaxSum = 1.0001f;
    // Below half a unit in the last place of kMaxSum, so adding it alone
    // leaves kMaxSum unchanged, while two of them added first push it over.
    const float kSliver = 3e-8f;
    // (0.5, M - u - 0.5, 0.6u, 0.6u), u the unit in the last place of M: in
    // record order the first two make M - u, the first 0.6u rounds up to M
    // and the second to M + u, over the limit; added in pairs, (M - u) + 1.2u
    // rounds to M and passes.
    const float kUlp = next_up(kMaxSum) - kMaxSum;
    const float kPair[4] = {0.5f, (kMaxSum - kUlp) - 0.5f, 0.6f * kUlp, 0.6f * kUlp};
    {
        volatile float a = kPair[0], b = kPair[1], c = kPair[2], d = kPair[3];
        ASSERT_GT((((0.0f + a) + b) + c) + d, kMaxSum);
        ASSERT_LE((a + b) + (c + d), kMaxSum);
    }
    for (uint32_t v : {2u, 3u}) {
        std::vector<Case> cases;
        for (uint32_t j : {0u, 1u, 2u, 3u, 13u, 22u}) {
            const std::string at = "vertex " + std::to_string(j) + ": ";
            cases.push_back({at + "NaN position y", vertex_field(j, vert::position + 4, bits(kNaN)), 9});
            cases.push_back({at + "infinite normal z", vertex_field(j, vert::normal + 8, bits(kInf)), 9});
            cases.push_back({at + "no weights", vertex_field(j, vert::weight_count, 0), 8});
            cases.push_back({at + "bone out of range", weight_word(4 * j + 2, 0, kBones), 10});
            // Bone words on both sides of the sign bit, in every place of a run
            // of four (j % 4): 0x80000000 is -0 as a float, the one negative
            // weight pattern that passes, and must not pass as a bone.
            for (uint32_t word : {0x7fffffffu, 0x80000000u, 0x80000001u})
                cases.push_back({at + "bone word " + std::to_string(word), weight_word(4 * j + j % 4, 0, word), 10});
            cases.push_back({at + "negative subnormal weight", weight_word(4 * j + 3, 1, 0x80000001u), 10});
            cases.push_back({at + "weight above 1.00001", weight_word(4 * j + 1, 1, bits(next_up(1.00001f))), 10});
            cases.push_back({at + "-0 weight, sum 0.875", weight_word(4 * j + 3, 1, bits(-0.0f)), 11});
            cases.push_back({at + "range shifted by one record", vertex_field(j, vert::first_weight, 4 * j + 1),
                             j + 1 == kLongVertices ? 8 : 0});
            cases.push_back({at + "five weights", vertex_field(j, vert::weight_count, 5),
                             j + 1 == kLongVertices ? 8 : 11});
            cases.push_back({at + "sum exactly at the upper limit, in record order",
                             both(both(weight_word(4 * j, 1, bits(kMaxSum - 0.5f)), weight_word(4 * j + 1, 1, bits(0.5f))),
                                  both(weight_word(4 * j + 2, 1, bits(kSliver)), weight_word(4 * j + 3, 1, bits(kSliver)))),
                             0});
            // The same four weights backwards: in record order the two slivers
            // come first and lift the sum past the limit; any other order
            // would pass it.
            cases.push_back({at + "sum over the upper limit only in record order",
                             both(both(weight_word(4 * j, 1, bits(kSliver)), weight_word(4 * j + 1, 1, bits(kSliver))),
                                  both(weight_word(4 * j + 2, 1, bits(0.5f)), weight_word(4 * j + 3, 1, bits(kMaxSum - 0.5f)))),
                             11});
            cases.push_back({at + "sum over the upper limit in record order, not in pairs",
                             both(both(weight_word(4 * j, 1, bits(kPair[0])), weight_word(4 * j + 1, 1, bits(kPair[1]))),
                                  both(weight_word(4 * j + 2, 1, bits(kPair[2])), weight_word(4 * j + 3, 1, bits(kPair[3])))),
                             11});
        }
        for (uint32_t n : {0u, 15u, 16u, 19u, 22u})
            cases.push_back({"part index " + std::to_string(n), part_list_entry(0, n, kLongVertices), 13});
        for (uint32_t t : {0u, 5u, 15u, 20u})
            cases.push_back({"triangle " + std::to_string(t), triangle_index(t, t % 3, kLongVertices), 14});
        // Within a run of four vertices the earlier vertex still wins.
        cases.push_back({"vertex 1 sum, vertex 2 NaN",
                         both(weight_word(7, 1, bits(-0.0f)), vertex_field(2, vert::position, bits(kNaN))), 11});
        cases.push_back({"vertex 1 NaN, vertex 2 bone",
                         both(vertex_field(1, vert::normal, bits(kNaN)), weight_word(8, 0, kAllBits)), 9});
        cases.push_back({"vertex 2 range, vertex 3 NaN",
                         both(vertex_field(2, vert::weight_count, 0), vertex_field(3, vert::position, bits(kNaN))), 8});
        cases.push_back({"vertex 14 weight, part index 0",
                         both(weight_word(56, 1, bits(kNaN)), part_list_entry(0, 0, kLongVertices)), 10});
        cases.push_back({"bone 3 last correction float", bone_word(3, 48, bits(kNaN)), 6});
        expect_cases(four_weight_rig(v), cases);
    }
}

// Mixed weight counts: vertex j has 1 + 3j mod 5 records (1, 4, 2, 5, 3, ...)
// laid out back to back, shares 1/2, 1/4, ... with the last two equal so each
// vertex sums to exactly 1; vertex 20 shares vertex 19's range. 37 vertices,
// so vertices sit in every lane of blocks of 4 and of 8 and in a short tail.
// With `gap`, an unreferenced broken record lies between vertices 10 and 11.
const uint32_t kMixedVertices = 37;
uint32_t mixed_count(uint32_t j) { return 1 + (3 * j) % 5; }
Blob mixed_weight_rig(uint32_t version, bool gap) {
    zkit::Rig rig = zkit::small_rig(version, kBones, kMixedVertices);
    rig.weights.clear();
    for (uint32_t j = 0; j < kMixedVertices; ++j) {
        if (gap && j == 11) rig.weights.push_back(zkit::Weight{kAllBits, kNaN});
        const uint32_t n = mixed_count(j);
        if (j == 20) {
            rig.vertices[j].first_weight = rig.vertices[19].first_weight;
            rig.vertices[j].weight_count = rig.vertices[19].weight_count;
            continue;
        }
        rig.vertices[j].first_weight = (uint32_t)rig.weights.size();
        rig.vertices[j].weight_count = n;
        float share = 1.0f;
        for (uint32_t k = 0; k < n; ++k) {
            if (k + 1 < n) share *= 0.5f;
            rig.weights.push_back(zkit::Weight{(j + k) % kBones, share});
        }
    }
    return zkit::write(rig);
}

TEST(ValidateLongSections, MixedWeightCountsInEveryLane) {
    const float kMaxSum = 1.0001f, kSliver = 3e-8f;  // as in EveryRecordWhereverItLies
    for (uint32_t v : {2u, 3u}) {
        for (bool gap : {false, true}) {
            const Blob base = mixed_weight_rig(v, gap);
            // Weight record k of vertex j in the written blob.
            auto record = [&](uint32_t j, uint32_t k) { return base.get_u32(base.vertex(j) + vert::first_weight) + k; };
            std::vector<Case> cases;
            for (uint32_t j : {0u, 3u, 5u, 7u, 8u, 13u, 16u, 19u, 23u, 31u, 32u, 36u}) {
                const std::string at = "vertex " + std::to_string(j) + (gap ? " (gap): " : ": ");
                const uint32_t n = mixed_count(j), total = base.get_u32(hdr::weight_count);
                cases.push_back({at + "NaN position y", vertex_field(j, vert::position + 4, bits(kNaN)), 9});
                cases.push_back({at + "infinite normal z", vertex_field(j, vert::normal + 8, bits(kInf)), 9});
                cases.push_back({at + "no weights", vertex_field(j, vert::weight_count, 0), 8});
                cases.push_back({at + "range ending one past the section",
                                 vertex_field(j, vert::first_weight, total - n + 1), 8});
                cases.push_back({at + "bone out of range in its last record", weight_word(record(j, n - 1), 0, kBones), 10});
                cases.push_back({at + "bone word 0x80000000 in its first record",
                                 weight_word(record(j, 0), 0, 0x80000000u), 10});
                cases.push_back({at + "weight above 1.00001 in its first record",
                                 weight_word(record(j, 0), 1, bits(next_up(1.00001f))), 10});
                cases.push_back({at + "-0 as its last weight", weight_word(record(j, n - 1), 1, bits(-0.0f)), 11});
            }
            // Vertex 3 (five records, in a block whose other vertices have
            // fewer): its sum stays at the upper limit only when added in
            // record order; (a + b) + (s + s) would round past it.
            const uint32_t r3 = record(3, 0);
            cases.push_back({"vertex 3 sum at the upper limit in record order",
                             both(both(weight_word(r3, 1, bits(kMaxSum - 0.5f)), weight_word(r3 + 1, 1, bits(0.5f))),
                                  both(both(weight_word(r3 + 2, 1, bits(kSliver)), weight_word(r3 + 3, 1, bits(kSliver))),
                                       weight_word(r3 + 4, 1, bits(0.0f)))),
                             0});
            cases.push_back({"vertex 9 sum, vertex 10 NaN",
                             both(weight_word(record(9, 0), 1, bits(0.25f)), vertex_field(10, vert::normal, bits(kNaN))), 11});
            cases.push_back({"vertex 9 bone, vertex 8 sum",
                             both(weight_word(record(9, 0), 0, kAllBits), weight_word(record(8, 0), 1, bits(0.25f))), 11});
            expect_cases(base, cases);
        }
    }
}

// A vertex with fewer records than the others read beside it takes no extra
// step: vertex 0 has four records, vertices 1 to 8 five (the last weighing 0).
// Vertex 0's sum, 0.9375 or 1, would reach 1 or 1.0625 if its last record
// were added again.
TEST(ValidateLongSections, ShorterVertexTakesNoExtraStep) {
    for (uint32_t v : {2u, 3u}) {
        for (float last : {0.0625f, 0.125f}) {
            zkit::Rig rig = zkit::small_rig(v, kBones, 9);
            rig.weights.clear();
            for (uint32_t j = 0; j < 9; ++j) {
                const std::vector<float> shares = j == 0 ? std::vector<float>{0.5f, 0.25f, 0.125f, last}
                                                         : std::vector<float>{0.5f, 0.25f, 0.125f, 0.125f, 0.0f};
                rig.vertices[j].first_weight = (uint32_t)rig.weights.size();
                rig.vertices[j].weight_count = (uint32_t)shares.size();
                for (size_t k = 0; k < shares.size(); ++k)
                    rig.weights.push_back(zkit::Weight{(uint32_t)(j + k) % kBones, shares[k]});
            }
            EXPECT_EQ(validate(zkit::write(rig)), last == 0.125f ? ZRV_OK : ZRV_ERR_WEIGHT_SUM) << last << ", version " << v;
        }
    }
}

// Blocks that mix the two layouts: vertices in groups of four, the even groups
// with 1, 2, 3, 1 records, the odd ones in the common run of four records each,
// all back to back. 32 vertices fill blocks of 4, 8 and 16 lanes.
const uint32_t kHalvesVertices = 32;
uint32_t halves_count(uint32_t j) { return (j / 4) % 2 == 1 ? 4 : 1 + (j % 4) % 3; }
Blob halves_rig(uint32_t version, const Layout &layout = Layout()) {
    zkit::Rig rig = zkit::small_rig(version, kBones, kHalvesVertices);
    rig.weights.clear();
    for (uint32_t j = 0; j < kHalvesVertices; ++j) {
        const uint32_t n = halves_count(j);
        rig.vertices[j].first_weight = (uint32_t)rig.weights.size();
        rig.vertices[j].weight_count = n;
        float share = 1.0f;
        for (uint32_t k = 0; k < n; ++k) {
            if (k + 1 < n) share *= 0.5f;
            rig.weights.push_back(zkit::Weight{(j + k) % kBones, share});
        }
    }
    return zkit::write(rig, layout);
}

// Two defects in one block, in its two halves (or further apart in a block of
// 16): the earlier vertex's status wins, whichever half or layout found a
// defect first. The earlier defect is a sum (found last within a vertex), the
// later one a NaN position (found first), so a pass that hands over at the
// group where it noticed a defect instead of at the block's start reports 9.
TEST(ValidateLongSections, TwoDefectsInOneBlockReportTheEarlierVertex) {
    const std::pair<uint32_t, uint32_t> pairs[] = {{1, 6}, {3, 4}, {6, 9}, {8, 15}, {11, 12}, {2, 13}, {5, 10},
                                                   {7, 8}, {0, 15}, {17, 30}, {20, 27}, {16, 31}};
    for (uint32_t v : {2u, 3u}) {
      // Mixed layouts, and runs of four records only (32 vertices).
      for (const Blob &base : {halves_rig(v), four_weight_rig(v, kHalvesVertices)}) {
        auto first_record = [&](uint32_t j) { return base.get_u32(base.vertex(j) + vert::first_weight); };
        auto count = [&](uint32_t j) { return base.get_u32(base.vertex(j) + vert::weight_count); };
        std::vector<Case> cases;
        for (auto [a, b] : pairs) {
            const std::string at = "vertices " + std::to_string(a) + ", " + std::to_string(b) + ": ";
            const Edit sum = weight_word(first_record(a), 1, bits(0.0625f));
            cases.push_back({at + "sum, then NaN position", both(sum, vertex_field(b, vert::position, bits(kNaN))), 11});
            cases.push_back({at + "sum, then bone out of range",
                             both(sum, weight_word(first_record(b) + count(b) - 1, 0, kBones)), 11});
            cases.push_back({at + "NaN normal, then no weights",
                             both(vertex_field(a, vert::normal + 4, bits(kNaN)), vertex_field(b, vert::weight_count, 0)),
                             9});
        }
        expect_cases(base, cases);
      }
    }
}

// A range ending one record past the weight section, where that section is
// the blob's last (version 2 allows it) and so ends flush against the
// inaccessible page: the vertex is refused (8) without a read past the blob,
// whether it ends a run of four vertices with four records each, back to back
// (the last run: vertices 28 to 31 moved up by one record), or stands alone.
TEST(ValidateLongSections, RangeOnePastTheLastSectionIsRefusedWithoutReadingPastIt) {
    Layout weights_last;
    weights_last.order = {Section::Bones,     Section::Vertices, Section::Parts,  Section::PartLists,
                          Section::Triangles, Section::Extra,    Section::Weights};
    // Vertices [from, 32) moved up by one record.
    auto shifted = [](uint32_t from) -> Edit {
        return [=](Blob &b) {
            for (uint32_t j = from; j < 32; ++j)
                b.put_u32(b.vertex(j) + vert::first_weight, b.get_u32(b.vertex(j) + vert::first_weight) + 1);
        };
    };
    const Blob mixed = halves_rig(2, weights_last), runs = four_weight_rig(2, kHalvesVertices, weights_last);
    for (const Blob *base : {&mixed, &runs})
        ASSERT_EQ(base->at.weights + ZRV_WEIGHT_RECORD_SIZE * base->get_u32(hdr::weight_count), base->size())
            << "weights must be last";
    const uint32_t total = mixed.get_u32(hdr::weight_count);
    std::vector<Case> cases = {{"last run of four moved up by one record", shifted(28), 8}};
    for (uint32_t j : {0u, 3u, 4u, 9u, 15u, 16u, 24u, 31u})
        cases.push_back({"vertex " + std::to_string(j) + " range ending one past the section",
                         vertex_field(j, vert::first_weight, total - halves_count(j) + 1), 8});
    expect_cases(mixed, cases);
    expect_cases(runs, {{"last run of four moved up by one record", shifted(28), 8},
                        {"last sixteen vertices moved up by one record", shifted(16), 8},
                        {"last eight vertices moved up by one record", shifted(24), 8}});
    // Every vertex moved up by one record, so runs of sixteen that are laid
    // out as runs still are, and only the last vertex reaches past: the
    // AVX-512 pass tests up to four runs of sixteen at once, and the range of
    // all of them must be held against the section before any record is read
    // (32, 48 and 64 vertices: one chunk of two, three and four runs; 256:
    // its last chunk of four). The weights end the blob, or the extra bytes
    // after them hold the record that would complete the last vertex's sum.
    Layout extra_after = weights_last;
    extra_after.order.push_back(Section::Extra);
    extra_after.order.erase(std::find(extra_after.order.begin(), extra_after.order.end() - 1, Section::Extra));
    for (uint32_t n : {32u, 48u, 64u, 256u}) {
        for (const bool last : {false, true}) {
            zkit::Rig rig = four_weight_rig_of(2, n);
            rig.extra.assign(8, 0);
            const float half = 0.5f;  // bone 0, weight 1/2: 1/4 + 1/8 + 1/8 + 1/2
            std::memcpy(rig.extra.data() + 4, &half, 4);
            Blob b = zkit::write(rig, last ? weights_last : extra_after);
            ASSERT_EQ(b.at.weights + ZRV_WEIGHT_RECORD_SIZE * 4 * n, last ? b.size() : b.at.extra);
            for (uint32_t j = 0; j < n; ++j) b.put_u32(b.vertex(j) + vert::first_weight, 4 * j + 1);
            SCOPED_TRACE(testing::Message() << n << " vertices moved up by one record, "
                                            << (last ? "the weights last" : "the extra bytes after the weights"));
            EXPECT_EQ(validate(b), ZRV_ERR_WEIGHT_RANGE);
            EXPECT_EQ(evaluate_status(b), ZRV_ERR_WEIGHT_RANGE);
        }
    }

    // Runs of four, sixteen and sixty-four vertices (the last quarter of the
    // rig), still laid out back to back but moved wholly past the section: to
    // its end, to record 2^29 (whose byte offset 8 * 2^29 wraps to 0 in 32
    // bits) and to just below 2^32 (each vertex's first record no greater than
    // 0xFFFFFFFC). 256 vertices, so the shipped zrv_evaluate asks the CPU and
    // validates along its widest path, and zrv_validate must agree with it.
    const Blob big = four_weight_rig(2, 256, weights_last);
    const uint32_t big_total = big.get_u32(hdr::weight_count);
    for (uint32_t run : {4u, 16u, 64u}) {
        for (uint32_t to : {big_total, 1u << 29, 0xFFFFFFC0u}) {
            Blob b = big;
            for (uint32_t j = 256 - run; j < 256; ++j)
                b.put_u32(b.vertex(j) + vert::first_weight, to + 4 * (j - (256 - run)));
            SCOPED_TRACE(testing::Message() << "last " << run << " vertices moved to record " << to);
            EXPECT_EQ(validate(b), ZRV_ERR_WEIGHT_RANGE);
            EXPECT_EQ(evaluate_status(b), ZRV_ERR_WEIGHT_RANGE);
        }
    }
}

// A vertex of 32 records that starts one record into the 32 at its block
// half's first vertex: its last record lies outside those 32, where the
// AVX-512 pass, which picks each half's weights from that window by permutes,
// must read it instead of wrapping to the window's first record. Every other
// vertex holds records 0 to 31 (1/32 each); record 32, read only by the
// tested vertex, weighs 0 (sum 31/32: code 11) or 1/32 (sum 1: valid; the
// window's first record weighs as much). 2048 vertices, so zrv_validate and
// zrv_evaluate of the shipped library take the widest path too; the tested
// vertex in lanes 1, 9 (second half) and 15 of the first block, and last.
TEST(ValidateLongSections, ThirtyTwoRecordsOneIntoTheWindowAreSummedInOrder) {
    const uint32_t n = 2048;
    for (uint32_t v : {2u, 3u}) {
        zkit::Rig rig = zkit::small_rig(v, kBones, n);
        rig.weights.clear();
        for (uint32_t k = 0; k < 32; ++k) rig.weights.push_back(zkit::Weight{k % kBones, 1.0f / 32});
        rig.weights.push_back(zkit::Weight{0, 0.0f});
        for (zkit::Vertex &x : rig.vertices) x.first_weight = 0, x.weight_count = 32;
        const Blob base = zkit::write(rig);
        ASSERT_EQ(validate(base), ZRV_OK);
        for (uint32_t j : {1u, 9u, 15u, n - 1}) {
            for (const auto &[last, want] : {std::pair<float, int32_t>{0.0f, ZRV_ERR_WEIGHT_SUM}, {1.0f / 32, ZRV_OK}}) {
                Blob b = base;
                b.put_u32(b.vertex(j) + vert::first_weight, 1);
                b.put_f32(b.weight(32) + 4, last);
                SCOPED_TRACE(testing::Message() << "version " << v << ", vertex " << j << ", record 32 weighing " << last);
                EXPECT_EQ(validate(b), want);
                EXPECT_EQ(evaluate_status(b), want);
            }
        }
    }
}
