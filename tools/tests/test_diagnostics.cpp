// The record-level diagnostics against the library's validator: on every
// broken blob the first defect they name carries zrv_validate's status, and
// the messages point at the right record with the value found.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "rig_diagnostics.h"
#include "rig_writer.h"
#include "zoravel.h"

namespace {

using zkit::Blob;

// One hand-made defect: `what` labels the trace, `status` is the code zrv_validate must return,
// and `apply` edits the blob in place.
struct Break {
    const char *what;
    int32_t status;
    std::function<void(Blob &)> apply;
    const char *where;  // expected start of the first defect's `where`
    const char *text;   // expected piece of its message
};

// The cases below depend on the counts this rig yields; for example, they expect root_bone 4 and
// vertex 12 to be rejected.
Blob small(uint32_t version) { return zkit::write(zkit::small_rig(version, 4, 12)); }

// One defect per rule, by hand, with the record and value expected.
TEST(Diagnostics, NameTheRecordAndValueOfEachRule) {
    // Each case edits one field of a fresh version-3 blob, so exactly one defect is expected.
    // Several rules share a status (magic, version and total size all give 1), so `where` and
    // `text` are what tell them apart.
    const std::vector<Break> cases = {
        {"magic", 1, [](Blob &b) { b.bytes[0] = 'X'; }, "header magic", "ZRV2"},
        {"version", 1, [](Blob &b) { b.put_u32(zkit::hdr::version, 7); }, "header version", "7"},
        {"total size", 1, [](Blob &b) { b.put_u32(zkit::hdr::total_size, b.size() + 1); }, "header total_size", "differs"},
        {"part count", 19, [](Blob &b) { b.put_u32(zkit::hdr::part_count, 18); }, "header part_count", "18"},
        {"part map entry", 19, [](Blob &b) { b.put_u32(b.at.part_map + 4 * 18, 18); }, "part map entry 18", "must be 0"},
        {"scale", 18, [](Blob &b) { b.put_f32(zkit::hdr::source_scale, 9.0f); }, "header source_scale", "9"},
        {"bone count", 2, [](Blob &b) { b.put_u32(zkit::hdr::bone_count, 0); }, "header bone_count", "0"},
        {"root bone", 2, [](Blob &b) { b.put_u32(zkit::hdr::root_bone, 4); }, "header root_bone", "4"},
        {"weights outside", 3, [](Blob &b) { b.put_u32(zkit::hdr::weight_count, 60000); }, "header", "weights section"},
        {"order", 19, [](Blob &b) { b.put_u32(zkit::hdr::vertices_offset, b.at.vertices - 1); }, "header vertices_offset", "bones section"},
        {"source rest", 4, [](Blob &b) { b.put_f32(zkit::hdr::source_rest + 12 * 17 + 8, NAN); }, "source_rest joint 17 z", "not finite"},
        {"parent", 5, [](Blob &b) { b.put_i32(b.bone(2) + zkit::bone::parent, 2); }, "bone 2 parent", "2"},
        {"joint", 5, [](Blob &b) { b.put_i32(b.bone(1) + zkit::bone::source_joint, 18); }, "bone 1 source_joint", "18"},
        {"matrix", 6, [](Blob &b) { b.put_f32(b.bone(3) + zkit::bone::correction + 8, INFINITY); }, "bone 3 correction element 2", "inf"},
        {"determinant", 7, [](Blob &b) { b.put_f32(b.bone(1) + zkit::bone::inverse_bind, 0.5f); }, "bone 1 inverse_bind", "0.5"},
        {"empty range", 8, [](Blob &b) { b.put_u32(b.vertex(5) + zkit::vert::weight_count, 0); }, "vertex 5 weight_count", "0"},
        {"range past", 8, [](Blob &b) { b.put_u32(b.vertex(11) + zkit::vert::weight_count, 3); }, "vertex 11 weight_count", "reach past"},
        {"position", 9, [](Blob &b) { b.put_f32(b.vertex(7) + zkit::vert::position + 4, NAN); }, "vertex 7 position y", "not finite"},
        {"weight bone", 10, [](Blob &b) { b.put_u32(b.weight(6), 0xffffffffu); }, "vertex 3 weight record 6", "4294967295"},
        {"negative weight", 10, [](Blob &b) { b.put_f32(b.weight(9) + 4, -0.25f); }, "vertex 4 weight record 9", "negative"},
        {"weight sum", 11, [](Blob &b) { b.put_f32(b.weight(4) + 4, 0.25f); }, "vertex 2", "sum to 0.5"},
        {"part list", 12, [](Blob &b) { b.put_u32(b.part(3), 257); }, "part 3 index_count", "257"},
        {"part index", 13, [](Blob &b) { b.put_u32(b.at.part_lists[0], 12); }, "part 0 index 0", "vertex 12"},
        {"triangle", 14, [](Blob &b) { b.put_u32(b.triangle(2) + 8, 99); }, "triangle 2 corner 2", "vertex 99"},
    };
    for (const Break &c : cases) {
        // A new blob for every case keeps earlier edits from adding extra defects.
        Blob b = small(3);
        c.apply(b);
        const int32_t status = zrv_validate(b.data(), b.size());
        // With false, diagnosis stops at the first defect, which is why exactly one entry is
        // asserted below.
        const auto d = zkit::diagnose(b.data(), b.size(), false);
        // Labels every assertion failure that follows with the case name, since the loop otherwise
        // gives no clue which case failed.
        SCOPED_TRACE(c.what);
        // ASSERT returns from the whole test, so once a case fails, no later case runs.
        ASSERT_EQ(status, c.status);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].status, status);
        // rfind from position 0 finds only a match that starts at 0, so this checks that `where`
        // begins with the expected text.
        EXPECT_EQ(d[0].where.rfind(c.where, 0), 0u) << d[0].where;
        EXPECT_NE(d[0].message.find(c.text), std::string::npos) << d[0].message;
    }
}

TEST(Diagnostics, ValidBlobsHaveNoDefect) {
    for (uint32_t v : {2u, 3u}) {
        Blob b = small(v);
        // A valid blob of either version must give an empty list even in --all mode.
        EXPECT_TRUE(zkit::diagnose(b.data(), b.size(), true).empty());
    }
    // A null blob of length zero still yields status 1; at(0) throws on an empty list, so the test
    // fails instead of reading out of bounds.
    EXPECT_EQ(zkit::diagnose(nullptr, 0, true).at(0).status, 1);
}

// --all goes past defects that leave the rest readable and keeps their order.
TEST(Diagnostics, AllListsEveryIndependentDefectInTestOrder) {
    Blob b = small(3);
    // The trailing numbers are the expected statuses. Listing 18 before 5 shows that the report
    // follows the validator's test order, not status order.
    b.put_f32(zkit::hdr::source_scale, 0.01f);               // 18
    b.put_i32(b.bone(3) + zkit::bone::source_joint, -5);     // 5
    b.put_f32(b.vertex(2) + zkit::vert::normal, NAN);        // 9
    // Changing one weight breaks only the sum for vertex 10, and that defect's `where` must be
    // exactly "vertex 10", with no record suffix.
    b.put_f32(b.weight(20) + 4, 0.5f);                       // 11 at vertex 10
    b.put_u32(b.triangle(1), 12);                            // 14
    const auto d = zkit::diagnose(b.data(), b.size(), true);
    std::vector<int32_t> got;
    for (const auto &x : d) got.push_back(x.status);
    EXPECT_EQ(got, (std::vector<int32_t>{18, 5, 9, 11, 14}));
    // Even with --all, the first entry must match what the validator reports.
    EXPECT_EQ(d.front().status, zrv_validate(b.data(), b.size()));
    EXPECT_EQ(d[3].where, "vertex 10");
}

// Random damage to valid blobs of both versions: bytes flipped, words set to
// boundary values, the length cut. The first defect always matches the
// library, with and without --all.
TEST(Diagnostics, FirstDefectAgreesWithTheLibraryOnDamagedBlobs) {
    // A fixed seed makes each round reproducible from the round number printed on failure.
    std::mt19937 rng(1207);
    const uint32_t specials[] = {0, 1, 17, 18, 19, 64, 256, 257, 4096, 8193, 0x7f800000u, 0x7fc00000u,
                                 0x80000000u, 0xffffffffu, 0x3f800000u, 0x3f7ff972u};
    int invalid = 0;
    for (int round = 0; round < 6000; ++round) {
        Blob b = small(round % 2 ? 3 : 2);
        // Each round applies between one and three edits.
        const int edits = 1 + (int)(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            // Because at is below size - 3, the aligned word at & ~3 also ends inside the blob.
            // For example, with size 1000, at is at most 996, so the word covers bytes 996 to 999.
            const uint32_t at = rng() % (b.size() - 3);
            if (rng() % 2)
                b.bytes[at] ^= (uint8_t)(1u << (rng() % 8));
            else
                b.put_u32(at & ~3u, specials[rng() % (sizeof specials / sizeof specials[0])]);
        }
        uint32_t length = b.size();
        // One round in ten passes a shorter length, possibly 0. The bytes stay as they are; only
        // the length given to both checkers shrinks.
        if (rng() % 10 == 0) length = rng() % length;
        const int32_t status = zrv_validate(b.data(), length);
        invalid += status != 0;
        // Both modes must agree with the validator on the first defect.
        for (bool all : {false, true}) {
            const auto d = zkit::diagnose(b.data(), length, all);
            // An empty list stands for a valid blob, so it is compared as status 0.
            ASSERT_EQ(d.empty() ? 0 : d.front().status, status) << "round " << round << " all " << all;
        }
    }
    // Requiring more than half of the 6000 rounds to be invalid shows the damage actually trips
    // the rules.
    EXPECT_GT(invalid, 3000);  // the damage reaches most rules, not only harmless bytes
}

}  // namespace
