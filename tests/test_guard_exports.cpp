// Every export against guard pages (guard_page.h): each input ends exactly
// where an inaccessible page begins and is sealed read-only, and each output
// is exactly as large as the call may write, followed by an inaccessible page.
// An output the call must not write at all (a failing status) is sealed too,
// so a read past any input, a write past any output, a write into an input or
// a write on failure faults at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "guard_page.h"
#include "rig_writer.h"
#include "test_support.h"
#include "zoravel.h"

namespace {

using zguard::Buffer;
using zkit::Blob;

using ztest::kSentinel;  // a signalling NaN: no result ever has these bits

Buffer sealed_copy(const void *p, size_t n) {
    Buffer b = Buffer::copy_of(p, n);
    b.seal();
    return b;
}
template <class T>
Buffer sealed_copy(const std::vector<T> &v) {
    return sealed_copy(v.data(), v.size() * sizeof(T));
}

// An output of exactly `words` 32-bit words filled with the sentinel; sealed
// when the call must not write it.
Buffer output(size_t words, bool sealed = false) {
    Buffer b(4 * words);
    for (size_t k = 0; k < words; ++k) b.write(4 * k, &kSentinel, 4);
    if (sealed) b.seal();
    return b;
}

// Words of `b` that no longer hold the sentinel, counted from the start up
// to the first untouched one; `rest_untouched` says whether all later words
// still hold it.
struct Written {
    size_t prefix;
    bool rest_untouched;
};
Written written(const Buffer &b) {
    std::vector<uint32_t> w = b.to_vector<uint32_t>();
    size_t k = 0;
    while (k < w.size() && w[k] != kSentinel) ++k;
    bool rest = true;
    for (size_t j = k; j < w.size(); ++j) rest = rest && w[j] == kSentinel;
    return {k, rest};
}

uint32_t bone_count(const Blob &b) { return b.get_u32(zkit::hdr::bone_count); }
uint32_t vertex_count(const Blob &b) { return b.get_u32(zkit::hdr::vertex_count); }

// ---------------------------------------------------------------------------
// zrv_abi: reads and writes nothing, so there is nothing to guard; it returns
// the header's revision, the documented 0x20002, at every call.

TEST(GuardExports, AbiIsTheHeadersRevision) {
    EXPECT_EQ(ZRV_ABI_REVISION, 0x20002u);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(zrv_abi(), ZRV_ABI_REVISION);
}

// ---------------------------------------------------------------------------
// zrv_pose and zrv_evaluate

// Version 2 may put the vertex section last, where it ends flush against the
// guard page: 7, 15 and 271 vertices end one vertex short of a whole block of
// 8 and of 16 lanes (271 = 16 * 16 + 15 also makes the shipped library ask
// the CPU), so a block read that counts one vertex too many faults here.
Blob vertices_last(uint32_t vertices) {
    zkit::Layout l;
    l.order = {zkit::Section::Bones, zkit::Section::Weights, zkit::Section::Parts, zkit::Section::PartLists,
               zkit::Section::Triangles, zkit::Section::Extra, zkit::Section::Vertices};
    return zkit::write(zkit::small_rig(2, 5, vertices), l);
}

TEST(GuardExports, PoseAndEvaluateWriteExactlyTheirOutputs) {
    const struct {
        const char *name;
        Blob blob;
        bool vertices_last;
    } rigs[] = {
        {"version 2", zkit::write(zkit::small_rig(2, 5, 14)), false},
        {"version 3", zkit::write(zkit::small_rig(3, 5, 14)), false},
        {"7 vertices, last", vertices_last(7), true},
        {"15 vertices, last", vertices_last(15), true},
        {"271 vertices, last", vertices_last(271), true},
    };
    for (const auto &r : rigs) {
        const Blob &blob = r.blob;
        if (r.vertices_last)
            ASSERT_EQ(blob.at.vertices + ZRV_VERTEX_RECORD_SIZE * vertex_count(blob), blob.size()) << r.name;
        const Buffer rig = sealed_copy(blob.bytes);
        const Buffer pose = sealed_copy(zkit::rest_source_pose());
        const uint32_t bones = 12 * bone_count(blob), verts = 6 * vertex_count(blob);
        for (int32_t flags : {0, 1, 2, 3}) {
            SCOPED_TRACE(std::string(r.name) + ", flags " + std::to_string(flags));
            Buffer bones_out = output(bones);
            ASSERT_EQ(zrv_pose(rig.data(), rig.size32(), pose.as<float>(), flags, bones_out.as<float>(), bones),
                      ZRV_OK);
            EXPECT_EQ(written(bones_out).prefix, bones);

            Buffer bones2 = output(bones), verts_out = output(verts);
            ASSERT_EQ(zrv_evaluate(rig.data(), rig.size32(), pose.as<float>(), flags, bones2.as<float>(), bones,
                                   verts_out.as<float>(), verts),
                      ZRV_OK);
            EXPECT_EQ(written(bones2).prefix, bones);
            EXPECT_EQ(written(verts_out).prefix, verts);
            EXPECT_EQ(bones_out.to_vector<uint32_t>(), bones2.to_vector<uint32_t>());
        }
    }
}

// Capacities larger than needed: the floats past 12 * bone_count and
// 6 * vertex_count stay as they were, and the array still ends at a guard.
TEST(GuardExports, SpareCapacityStaysUntouched) {
    const Blob blob = zkit::write(zkit::small_rig(3, 4, 9));
    const Buffer rig = sealed_copy(blob.bytes);
    const Buffer pose = sealed_copy(zkit::rest_source_pose());
    const uint32_t bones = 12 * bone_count(blob), verts = 6 * vertex_count(blob);
    Buffer bones_out = output(bones + 5), verts_out = output(verts + 7);
    ASSERT_EQ(zrv_evaluate(rig.data(), rig.size32(), pose.as<float>(), 0, bones_out.as<float>(), bones + 5,
                           verts_out.as<float>(), verts + 7),
              ZRV_OK);
    EXPECT_EQ(written(bones_out).prefix, bones);
    EXPECT_TRUE(written(bones_out).rest_untouched);
    EXPECT_EQ(written(verts_out).prefix, verts);
    EXPECT_TRUE(written(verts_out).rest_untouched);
}

// The status tables of zrv_pose and zrv_evaluate run on guarded buffers in
// test_pose.cpp and test_evaluate.cpp.

// Status 17: the bone array complete, every earlier vertex, and of the failing
// vertex the values before the bad one; nothing after it.
TEST(GuardExports, EvaluateOverflowWritesOnlyThePrefix) {
    zkit::Rig rig = zkit::small_rig(2, 4, 6);
    rig.vertices[3].position[1] = 3e38f;  // vertex 3 leans on bones 3 and 0
    const Blob blob = zkit::write(rig);
    std::vector<float> pose = zkit::rest_source_pose();
    pose[0] = pose[5] = pose[10] = 2.0f;  // joint 0 drives bone 0: its skinning doubles 3e38
    const Buffer in = sealed_copy(blob.bytes), source = sealed_copy(pose);
    const uint32_t bones = 12 * bone_count(blob), verts = 6 * vertex_count(blob);
    Buffer bones_out = output(bones), verts_out = output(verts);
    ASSERT_EQ(zrv_evaluate(in.data(), in.size32(), source.as<float>(), 0, bones_out.as<float>(), bones,
                           verts_out.as<float>(), verts),
              ZRV_ERR_OUTPUT_VALUE);
    EXPECT_EQ(written(bones_out).prefix, bones);
    const Written w = written(verts_out);
    EXPECT_EQ(w.prefix, 6u * 3 + 1);  // vertices 0 to 2 and the x of vertex 3
    EXPECT_TRUE(w.rest_untouched);
}

// A blob cut at every length (total_size kept equal to the length) through
// the three blob-taking exports besides zrv_validate: each returns the
// validation status and, with every output sealed, writes nothing.
TEST(GuardExports, TruncatedBlobsThroughEveryBlobTakingExport) {
    const Blob blob = zkit::write(zkit::small_rig(3, 3, 6));
    const Buffer pose = sealed_copy(zkit::rest_source_pose());
    const FixedMatrix3 fm = {{4096, 0, 0, 0, 4096, 0, 0, 0, 4096}};
    const IntVec3 zero = {0, 0, 0};
    const Buffer fixed = sealed_copy(&fm, sizeof fm), origin = sealed_copy(&zero, 12),
                 previous = sealed_copy(&zero, 12);
    const Buffer bone_matrices = sealed_copy(std::vector<float>(36, 0.0f));
    Buffer bones_out = output(36, true), verts_out = output(36, true), anchor = output(3, true);
    for (uint32_t length = 0; length < blob.size(); ++length) {
        std::vector<uint8_t> cut(blob.bytes.begin(), blob.bytes.begin() + length);
        if (length >= 12) std::memcpy(&cut[8], &length, 4);
        const Buffer rig = sealed_copy(cut);
        const int32_t status = zrv_validate(rig.data(), length);
        ASSERT_NE(status, ZRV_OK) << length;
        ASSERT_EQ(zrv_pose(rig.data(), length, pose.as<float>(), 0, bones_out.as<float>(), 36), status);
        ASSERT_EQ(zrv_evaluate(rig.data(), length, pose.as<float>(), 0, bones_out.as<float>(), 36,
                               verts_out.as<float>(), 36),
                  status);
        ASSERT_EQ(zrv_web_target(rig.data(), length, bone_matrices.as<float>(), 36, 10,
                                 fixed.as<FixedMatrix3>(), origin.as<IntVec3>(), previous.as<IntVec3>(), 0,
                                 anchor.as<IntVec3>()),
                  status);
    }
}

// ---------------------------------------------------------------------------
// zrv_to_part

TEST(GuardExports, ToPartReadsAndWritesExactlyCountVertices) {
    // A pure translation (1, 2, 3): positions move back by it, normals stay.
    const std::vector<float> m = {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3};
    const std::vector<float> in = {1, 2, 3, 0, 1, 0, 5, 5, 5, 0.5f, 0, -2};
    const std::vector<float> want = {0, 0, 0, 0, 1, 0, 4, 3, 2, 0.5f, 0, -2};
    const Buffer matrix = sealed_copy(m), input = sealed_copy(in);
    Buffer out = output(12);
    ASSERT_EQ(zrv_to_part(matrix.as<float>(), input.as<float>(), 2, out.as<float>()), ZRV_OK);
    EXPECT_EQ(out.to_vector<float>(), want);

    // count 0: zero-sized buffers point straight at a guard page.
    Buffer none_in(0), none_out(0);
    EXPECT_EQ(zrv_to_part(matrix.as<float>(), none_in.as<float>(), 0, none_out.as<float>()), ZRV_OK);
}

// zrv_to_part's failures on guarded buffers: ToPartStatus in test_to_part.cpp.

// ---------------------------------------------------------------------------
// zrv_web_target and zrv_web_segment

struct WebInputs {
    Buffer rig, bones, fixed, origin, previous;
};

// The documented example: identity fixed matrix, anchor bone translation
// (0.5, 0.25, -1), origin (1, 2, 3), previous (0, 0, 0). The rig has three
// bones; bone 2, the last one, is driven by joint 10, so its twelve floats end
// exactly at the guard page.
WebInputs web_inputs(const Blob &blob, float last_bone_float = 0.0f, IntVec3 origin = {1, 2, 3}) {
    std::vector<float> bones(36, 0.0f);
    for (int b = 0; b < 3; ++b) bones[12 * b] = bones[12 * b + 5] = bones[12 * b + 10] = 1.0f;
    bones[24 + 3] = 0.5f, bones[24 + 7] = 0.25f, bones[24 + 11] = -1.0f;
    bones[35] = bones[35] + last_bone_float;
    const FixedMatrix3 fm = {{4096, 0, 0, 0, 4096, 0, 0, 0, 4096}};
    const IntVec3 zero = {0, 0, 0};
    return {sealed_copy(blob.bytes), sealed_copy(bones), sealed_copy(&fm, sizeof fm), sealed_copy(&origin, 12),
            sealed_copy(&zero, 12)};
}

IntVec3 read_vec(const Buffer &b) {
    IntVec3 v;
    b.read(0, &v, 12);
    return v;
}

TEST(GuardExports, WebTargetWritesOneIntVec3) {
    const Blob blob = zkit::write(zkit::small_rig(3, 3, 6));
    WebInputs in = web_inputs(blob);
    for (int32_t selector : {10, 11}) {
        for (uint32_t mirror : {0u, 1u}) {
            Buffer anchor = output(3);
            ASSERT_EQ(zrv_web_target(in.rig.data(), in.rig.size32(), in.bones.as<float>(), 36, selector,
                                     in.fixed.as<FixedMatrix3>(), in.origin.as<IntVec3>(),
                                     in.previous.as<IntVec3>(), mirror, anchor.as<IntVec3>()),
                      ZRV_OK);
            const IntVec3 v = read_vec(anchor);
            EXPECT_EQ(v.x, mirror ? 128 : 384);
            EXPECT_EQ(v.y, 576);
            EXPECT_EQ(v.z, 512);
        }
    }
    // anchor_out may be previous itself: a guarded, writable IntVec3.
    Buffer previous = output(3);
    const IntVec3 zero = {0, 0, 0};
    previous.write(0, &zero, 12);
    ASSERT_EQ(zrv_web_target(in.rig.data(), in.rig.size32(), in.bones.as<float>(), 36, 10,
                             in.fixed.as<FixedMatrix3>(), in.origin.as<IntVec3>(), previous.as<IntVec3>(), 0,
                             previous.as<IntVec3>()),
              ZRV_OK);
    EXPECT_EQ(read_vec(previous).x, 384);
}

// zrv_web_target's failures on guarded buffers: WebTarget.StatusPrecedence
// in test_web_target.cpp.

TEST(GuardExports, WebSegmentWritesSixIntegers) {
    // The documented example: (0, 0, 0) to (10, -10, 3) in 4 pieces, piece 1.
    const IntVec3 zero = {0, 0, 0}, to = {10, -10, 3};
    const Buffer start = sealed_copy(&zero, 12), end = sealed_copy(&zero, 12), from = sealed_copy(&zero, 12),
                 line_to = sealed_copy(&to, 12);
    Buffer points = output(6);
    ASSERT_EQ(zrv_web_segment(start.as<IntVec3>(), end.as<IntVec3>(), from.as<IntVec3>(), line_to.as<IntVec3>(),
                              1, 4, points.as<int32_t>()),
              ZRV_OK);
    EXPECT_EQ(points.to_vector<int32_t>(), (std::vector<int32_t>{3, -3, 1, 5, -5, 2}));
}

// zrv_web_segment's argument checks and range failures run on guarded
// buffers in test_web_segment.cpp.

}  // namespace
