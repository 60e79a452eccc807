// zrv_validate never reads outside the first `length` bytes, whatever they
// hold. Every blob here sits flush against an inaccessible page (see
// guard_page.h), so a single byte read past `length` faults and kills the
// test instead of going unnoticed. Blobs are truncated at every length and
// mutated at random; validation must always come back with a status.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "guard_page.h"
#include "rig_writer.h"
#include "zoravel.h"

namespace {

using zkit::Blob;
using zkit::Layout;
using zkit::Rig;
using zkit::Section;
namespace hdr = zkit::hdr;

bool is_validation_status(int32_t s) { return (s >= 0 && s <= 14) || s == 18 || s == 19; }

struct Named {
    std::string name;
    Blob blob;
};

// Valid blobs of both versions that end in different sections, with
// unaligned and reordered layouts among them. None has trailing bytes, so
// cutting off even one byte breaks each of them.
std::vector<Named> valid_blobs() {
    std::vector<Named> out;
    out.push_back({"v2", zkit::write(zkit::small_rig(2))});
    out.push_back({"v3", zkit::write(zkit::small_rig(3))});
    {
        Layout l;
        l.order = {Section::Extra, Section::Triangles, Section::PartLists, Section::Parts, Section::Weights,
                   Section::Vertices, Section::Bones};
        l.gap = 3;
        l.gap_fill = 0xFF;
        out.push_back({"v2 reversed, gap 3", zkit::write(zkit::small_rig(2, 3, 7), l)});
    }
    {
        Layout l;
        l.gap = 1;
        out.push_back({"v3 gap 1", zkit::write(zkit::small_rig(3, 5, 20), l)});
    }
    {
        Rig r = zkit::small_rig(3, 2, 9);
        r.parts.resize(64);
        for (uint32_t k = 19; k < 64; ++k) r.parts[k] = {k % 9};
        out.push_back({"v3 64 parts", zkit::write(r)});
    }
    {
        // Ends in the part map: empty parts, no triangles, no extra bytes.
        Rig r = zkit::small_rig(3, 1, 3);
        for (auto &p : r.parts) p.clear();
        r.triangles.clear();
        r.extra.clear();
        out.push_back({"v3 ending in the part map", zkit::write(r)});
    }
    return out;
}

uint32_t header_size(const Blob &b) { return b.get_u32(hdr::version) == 3 ? 296 : 280; }

TEST(GuardPages, ValidBlobsFlushAgainstTheGuard) {
    std::vector<Named> blobs = valid_blobs();
    blobs.push_back({"v3 256 bones, 8192 vertices", zkit::write(zkit::small_rig(3, 256, 8192))});
    blobs.push_back({"v2 256 bones, 4096 vertices", zkit::write(zkit::small_rig(2, 256, 4096))});
    for (const Named &n : blobs) {
        for (zguard::Flush flush : {zguard::Flush::End, zguard::Flush::Start}) {
            zguard::Buffer buf = zguard::Buffer::copy_of(n.blob.data(), n.blob.size(), flush);
            buf.seal();
            EXPECT_EQ(zrv_validate(buf.data(), buf.size32()), ZRV_OK) << n.name;
        }
    }
}

TEST(GuardPages, EveryTruncatedLength) {
    for (const Named &n : valid_blobs()) {
        const Blob &full = n.blob;
        const uint32_t size = full.size();
        // One guarded buffer per blob; a prefix of length L is copied to its
        // last L bytes, so byte L is always the first byte of the guard page.
        zguard::Buffer buf(size);
        Blob patched = full;
        for (uint32_t length = 0; length <= size; ++length) {
            uint8_t *at = buf.data() + (size - length);
            std::memcpy(at, full.data(), length);
            const int32_t as_is = zrv_validate(at, length);
            EXPECT_EQ(as_is, length == size ? ZRV_OK : ZRV_ERR_HEADER) << n.name << ", length " << length;

            // With total_size made to match, validation goes past the header
            // and fails on whatever the cut broke.
            if (length < 12) continue;
            patched.put_u32(hdr::total_size, length);
            std::memcpy(at, patched.data(), length);
            const int32_t deeper = zrv_validate(at, length);
            ASSERT_TRUE(is_validation_status(deeper)) << n.name << ", length " << length << ": " << deeper;
            if (length < header_size(full))
                EXPECT_EQ(deeper, ZRV_ERR_HEADER) << n.name << ", length " << length;
            else if (length < size)
                EXPECT_TRUE(deeper != ZRV_OK && deeper != ZRV_ERR_HEADER) << n.name << ", length " << length << ": " << deeper;
            else
                EXPECT_EQ(deeper, ZRV_OK) << n.name;
        }
    }
}

TEST(GuardPages, LargeRigCutNearTheEnd) {
    const Blob full = zkit::write(zkit::small_rig(3, 256, 8192));
    const uint32_t size = full.size();
    zguard::Buffer buf(size);
    Blob patched = full;
    for (uint32_t cut = 1; cut < size; cut = cut < 64 ? cut + 1 : cut * 3) {
        const uint32_t length = size - cut;
        patched.put_u32(hdr::total_size, length);
        uint8_t *at = buf.data() + cut;
        std::memcpy(at, patched.data(), length);
        const int32_t s = zrv_validate(at, length);
        EXPECT_TRUE(is_validation_status(s) && s != ZRV_OK) << "cut " << cut << ": " << s;
    }
}

TEST(GuardPages, NullBlobWithLargeLengths) {
    for (uint32_t length : {0u, 280u, 296u, 1u << 20, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu})
        EXPECT_EQ(zrv_validate(nullptr, length), ZRV_ERR_HEADER) << length;
}

// splitmix64: the same sequence on every platform and standard library.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return (uint32_t)(next() % n); }
};

// Values that sit on or next to the limits the validator tests.
uint32_t boundary_value(Rng &rng, uint32_t length) {
    const uint32_t fixed[] = {0,          1,          2,          3,          17,         18,
                              19,         64,         65,         196,        255,        256,
                              257,        279,        280,        295,        296,        4096,
                              4097,       8192,       8193,       65536,      65537,      0x15555556u,
                              0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x7FC00000u, 0x7F800000u,
                              0xFF800000u, 0x3F800000u, 0x3D4CCCCDu, 0x41000000u, 0x80000001u};
    const uint32_t pick = rng.below(sizeof fixed / sizeof fixed[0] + 6);
    switch (pick) {
    case 0: return length;
    case 1: return length - 1;
    case 2: return length + 1;
    case 3: return length - rng.below(64);
    case 4: return rng.below(length + 1);
    case 5: return (uint32_t)rng.next();
    default: return fixed[pick - 6];
    }
}

// One random change: a bit flip, a random byte, or a boundary value written
// into a header word, a record field or a part's index list descriptor.
void mutate(Blob &b, Rng &rng) {
    const uint32_t size = b.size();
    const uint32_t words = b.get_u32(hdr::version) == 3 ? 74 : 70;
    auto put = [&](uint32_t offset, uint32_t v) {
        if (offset <= size - 4) b.put_u32(offset, v);
    };
    const uint32_t bones = b.get_u32(hdr::bone_count), vertices = b.get_u32(hdr::vertex_count),
                   weights = b.get_u32(hdr::weight_count), triangles = b.get_u32(hdr::triangle_count);
    const uint32_t parts = b.get_u32(hdr::version) == 3 ? b.get_u32(hdr::part_count) : 18;
    auto pick = [&](uint32_t n) { return n ? rng.below(n < 4096 ? n : 4096) : 0; };
    switch (rng.below(8)) {
    case 0: b.bytes[rng.below(size)] ^= (uint8_t)(1u << rng.below(8)); break;
    case 1: b.bytes[rng.below(size)] = (uint8_t)rng.next(); break;
    case 2:
    case 3: put(4 * rng.below(words), boundary_value(rng, size)); break;
    case 4: put(b.bone(pick(bones)) + 4 * rng.below(49), boundary_value(rng, size)); break;
    case 5: put(b.vertex(pick(vertices)) + 4 * rng.below(8), boundary_value(rng, size)); break;
    case 6:
        if (rng.below(2)) put(b.weight(pick(weights)) + 4 * rng.below(2), boundary_value(rng, size));
        else put(b.triangle(pick(triangles)) + 4 * rng.below(3), boundary_value(rng, size));
        break;
    case 7: put(b.part(pick(parts)) + 4 * rng.below(2), boundary_value(rng, size)); break;
    }
}

TEST(GuardPages, RandomlyMutatedBlobs) {
    Rng rng{0x5EED2024u};
    std::set<int32_t> seen;
    for (const Named &n : valid_blobs()) {
        for (int round = 0; round < 700; ++round) {
            Blob b = n.blob;
            const uint32_t edits = 1 + rng.below(4);
            for (uint32_t e = 0; e < edits; ++e) mutate(b, rng);
            uint32_t length = b.size();
            if (rng.below(8) == 0) length = rng.below(length + 1);  // cut it short as well
            // Usually let the header agree with the length, so that the
            // mutation is looked at rather than rejected at once.
            if (rng.below(4) != 0 && length >= 12) b.put_u32(hdr::total_size, length);
            const zguard::Flush flush = round % 2 ? zguard::Flush::Start : zguard::Flush::End;
            zguard::Buffer buf = zguard::Buffer::copy_of(b.data(), length, flush);
            buf.seal();
            const int32_t s = zrv_validate(buf.data(), length);
            ASSERT_TRUE(is_validation_status(s)) << n.name << ", round " << round << ": " << s;
            seen.insert(s);
        }
    }
    // The mutations must reach the deep tests, not stop at the header.
    for (int32_t deep : {2, 3, 5, 6, 7, 8, 10, 12, 13, 14, 19})
        EXPECT_TRUE(seen.count(deep)) << "no mutation ended with status " << deep;
}

}  // namespace
