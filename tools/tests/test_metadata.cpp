// The importer's metadata block in the extra section: written, read back
// through the host's blob reader, and read defensively when damaged.
#include <gtest/gtest.h>

#include <functional>

#include "rig_metadata.h"
#include "rig_view.h"
#include "rig_writer.h"
#include "zoravel.h"

namespace {

zkit::RigMetadata sample() {
    zkit::RigMetadata m;
    m.tool = "zrv import";
    m.bone_names = {"Hips", "", "hand.L", "h\xc3\xa4nd.R"};
    for (uint32_t k = 0; k < 19; ++k) m.part_regions.push_back(k < 18 ? k : 4);
    return m;
}

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    // Writes v as four little-endian bytes at b[at..at+3], e.g. 50 becomes 50, 0, 0, 0. It does no
    // bounds check, so the caller must keep at + 4 within the vector.
    for (int k = 0; k < 4; ++k) b[at + k] = (uint8_t)(v >> (8 * k));
}

TEST(Metadata, LayoutIsTheDocumentedOne) {
    zkit::RigMetadata m;
    m.bone_names = {"ab"};
    m.part_regions = {7};
    // The expected bytes are a 16-byte header (magic, version 1, total size 50, chunk count 2),
    // then each chunk as tag, entry count, payload byte size and payload. The total is 16 + (12 +
    // 6) + (12 + 4) = 50.
    const std::vector<uint8_t> b = zkit::encode_metadata(m);
    // Written out by hand from the layout in kit/rig_metadata.h.
    const std::vector<uint8_t> want = {'Z', 'R', 'V', 'M', 1, 0, 0, 0, 50, 0, 0, 0, 2, 0, 0, 0,
                                       'N', 'A', 'M', 'E', 1, 0, 0, 0, 6, 0, 0, 0, 2, 0, 0, 0, 'a', 'b',
                                       'R', 'E', 'G', 'N', 1, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0};
    // Comparing whole vectors checks both the byte order and that nothing is written beyond the 50
    // bytes.
    EXPECT_EQ(b, want);
}

TEST(Metadata, RoundTripThroughABlobAndTheHostReader) {
    zkit::Rig rig = zkit::small_rig(3, 4, 12);
    rig.extra = zkit::encode_metadata(sample());
    const zkit::Blob blob = zkit::write(rig);
    // A result of 0 means the host accepted the blob, so the extra section does not upset
    // validation.
    ASSERT_EQ(zrv_validate(blob.data(), blob.size()), 0);
    const zview::RigView v = zview::read_rig(blob.data());
    EXPECT_TRUE(v.has_metadata);
    EXPECT_EQ(v.bone_names, sample().bone_names);
    EXPECT_EQ(v.part_region, sample().part_regions);
    EXPECT_EQ(v.part_joint[18], 0u) << "the part map says 0 for an extra part; the block says its region";
    EXPECT_EQ(v.part_region[18], 4u);

    // Blobs without the block (or with one that does not describe them) read
    // as before: no names, regions from the part map.
    for (const std::vector<uint8_t> &extra : {std::vector<uint8_t>{}, std::vector<uint8_t>{'z', 'r', 'v'},
                                              zkit::encode_metadata(zkit::RigMetadata{"x", {"only one"}, {1, 2}})}) {
        // The three extras are: none at all, a three-byte start of the magic, and a well-formed
        // block that gives one name and two regions, which does not describe this rig.
        rig.extra = extra;
        const zkit::Blob b = zkit::write(rig);
        const zview::RigView w = zview::read_rig(b.data());
        EXPECT_FALSE(w.has_metadata);
        EXPECT_TRUE(w.bone_names.empty());
        // Without a usable block, each part's region falls back to its joint from the part map.
        EXPECT_EQ(w.part_region, w.part_joint);
    }
}

TEST(Metadata, DamagedBlocksAreRefusedWithoutReadingPastTheSection) {
    const std::vector<uint8_t> good = zkit::encode_metadata(sample());
    struct Case {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> damage;
        bool ok;
    };
    const Case cases[] = {
        {"intact", [](std::vector<uint8_t> &) {}, true},
        {"unknown chunk skipped", [](std::vector<uint8_t> &b) {
             const uint8_t chunk[] = {'X', 'Y', 'Z', 'W', 9, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3};
             b.insert(b.end(), chunk, chunk + sizeof chunk);
             // After appending the 15-byte chunk, the header's total size must grow to the new
             // length, or the block would read as having trailing bytes.
             put32(b, 8, (uint32_t)b.size());
             // The count becomes 4, so the sample's own encoding is taken to hold 3 chunks.
             put32(b, 12, 4);
         }, true},
        {"wrong magic", [](std::vector<uint8_t> &b) { b[3] = 'X'; }, false},
        {"unknown version", [](std::vector<uint8_t> &b) { put32(b, 4, 2); }, false},
        {"block larger than the section", [](std::vector<uint8_t> &b) { put32(b, 8, (uint32_t)b.size() + 1); }, false},
        {"block smaller than its chunks", [](std::vector<uint8_t> &b) { put32(b, 8, (uint32_t)b.size() - 1); }, false},
        {"one chunk more than there is", [](std::vector<uint8_t> &b) { put32(b, 12, 4); }, false},
        {"chunk size past the block", [](std::vector<uint8_t> &b) { put32(b, 24, 0xffffffffu); }, false},
        {"name count huge", [](std::vector<uint8_t> &b) { put32(b, 20, 0x40000000u); }, false},
        {"name length past its chunk", [](std::vector<uint8_t> &b) { put32(b, 28, 1000); }, false},
        {"trailing bytes after the chunks", [](std::vector<uint8_t> &b) { b.push_back(0); put32(b, 8, (uint32_t)b.size()); }, false},
        {"cut in the header", [](std::vector<uint8_t> &b) { b.resize(15); }, false},
    };
    // Offsets follow the header layout: 8 is the total size and 12 the chunk count. Offsets 20 and
    // 24 are the first chunk's entry count and byte size, and 28 is the first word of its payload.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = good;
        c.damage(b);
        // A copy of exactly the section's size: ASan (and a plain read past a
        // heap block) would catch a read beyond it.
        std::vector<uint8_t> section(b.begin(), b.end());
        zkit::RigMetadata m;
        std::string why;
        // Every refusal must leave m empty and give a non-empty reason in why.
        EXPECT_EQ(zkit::decode_metadata(section.data(), section.size(), m, &why), c.ok) << why;
        if (c.ok) EXPECT_EQ(m.bone_names, sample().bone_names);
        else EXPECT_TRUE(m.bone_names.empty() && m.part_regions.empty() && !why.empty());
        // Every prefix of the block is refused (or read) without reading past it.
        for (size_t n = 0; n < b.size(); ++n) {
            // Each strict prefix must be refused, even of blocks that decode whole, since the
            // header's total size then exceeds the bytes given. Each prefix is copied to its own
            // heap block so that a read past n is caught.
            std::vector<uint8_t> cut(b.begin(), b.begin() + (ptrdiff_t)n);
            EXPECT_FALSE(zkit::decode_metadata(cut.data(), cut.size(), m)) << n;
        }
    }
}

}  // namespace
