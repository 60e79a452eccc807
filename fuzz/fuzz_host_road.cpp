// The whole host road on arbitrary input: validate, pose, evaluate, to_part on
// every part's vertices, web target for each selector, web segment.
//
// Input: a Control block (fuzz_common.h) that picks flags, capacities, null
// pointers, source pose values, matrices, mirror values and aliasing, followed
// by the rig blob. Every input and output lives in a heap block of exactly the
// size the call may touch, so AddressSanitizer reports any access past it;
// outputs start as sentinels and are checked after each call against what the
// call may write: nothing on a non-zero status (except status 17 of
// zrv_evaluate: the bones and a prefix of the vertices), and never a float or
// integer past 12*bone_count, 6*vertex_count, 6*count, one IntVec3 or six ints.
//
// The statuses of the exports after validation are predicted from their
// documented test order, and the results of zrv_to_part, zrv_web_target and
// zrv_web_segment are compared with reference computations below that follow
// the documented operation order.
#include <cmath>

#include "fuzz_common.h"
#include "test_support.h"

using namespace zfuzz;

namespace {

bool has(const Control &c, uint32_t bit) { return (c.nulls & bit) != 0; }

// ---------------------------------------------------------------------------
// Expected results. zrv_to_part and zrv_web_target are checked against the
// independent long double references of test_support.h (the exact operation
// order is fixed by the unit tests' hand-worked tables and by the determinism
// gate); zrv_web_segment against 64-bit integer arithmetic written another way
// than the library's.

// Nearest integer to n / d (d > 0), halves away from zero: floor((2|n| + d) / 2d).
int64_t nearest(int64_t n, int64_t d) {
    int64_t q = (2 * (n < 0 ? -n : n) + d) / (2 * d);
    return n < 0 ? -q : q;
}

// ---------------------------------------------------------------------------

const float kRotations[5][9] = {
    {1, 0, 0, 0, 1, 0, 0, 0, 1},
    {0, -1, 0, 1, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, -1, 0, 1, 0},
    {0.36f, 0.48f, -0.8f, -0.8f, 0.6f, 0.0f, 0.48f, 0.64f, 0.6f},  // a general rotation
    {1, 0.5f, 0, 0, 1, 0, 0, 0, 1},                               // a shear, det 1
};
const float kScales[] = {1.0f, 1.5f, 1.6f, 0.63f, 1.587401f, 1.5874012f, 0.62996054f, 0.5f, -1.0f, 0.0f};

void part_matrix(const Control &c, float *m) {
    const float *r = kRotations[c.tp_rotation % 5];
    const float s = kScales[c.tp_scale % (sizeof kScales / sizeof *kScales)];
    for (int i = 0; i < 12; ++i) m[i] = c.tp_raw[i];
    if (c.tp_kind % 4 != 2)
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col) m[4 * row + col] = r[3 * row + col] * s;
    if (c.tp_kind % 4 == 1) std::memcpy(&m[c.tp_poke_index % 12], &c.tp_poke_bits, 4);
}

// zrv_to_part on `n` vertices held in `input` (6n floats).
void run_to_part(const Control &c, Block &input, uint32_t n) {
    Block matrix(48);
    part_matrix(c, matrix.f());
    uint32_t count;
    switch (c.to_part_count_mode % 8) {
    case 5: count = ZRV_MAX_TO_PART_COUNT + 1; break;  // buffers hold n: must not be touched
    case 6: count = 0; break;
    case 7: count = n ? n - 1 : 0; break;
    default: count = n; break;
    }
    Block out(24 * (size_t)n);
    const float *mp = has(c, kNullPartMatrix) ? nullptr : matrix.f();
    const float *ip = has(c, kNullPartInput) ? nullptr : input.f();
    float *op = has(c, kNullPartOutput) ? nullptr : out.f();
    const int32_t status = zrv_to_part(mp, ip, count, op);

    const float det = ztest::documented_det(matrix.f(), 4);
    int32_t expected = ZRV_OK;
    if (count > ZRV_MAX_TO_PART_COUNT || !mp || !ip || !op) expected = ZRV_ERR_ARGS;
    else if (!(det >= 0.25f && det <= 4.0f)) expected = ZRV_ERR_DETERMINANT;
    ZF_CHECK(status == expected);
    if (status != ZRV_OK) {
        ZF_CHECK(out.untouched(0, out.words()));
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const float *in = input.f() + 6 * i, *got = out.f() + 6 * i;
        bool finite = true;
        for (int k = 0; k < 12; ++k) finite = finite && std::isfinite(matrix.f()[k]);
        for (int k = 0; k < 6; ++k) finite = finite && std::isfinite(in[k]);
        for (int k = 0; k < 6; ++k) ZF_CHECK(out.word(6 * i + k) != kFloatSentinel);
        // Non-finite inputs are left to the unit tests' tables.
        if (finite) ZF_CHECK(ztest::to_part_close(matrix.f(), in, got));
    }
    ZF_CHECK(out.untouched(6 * (size_t)count, out.words()));
}

struct Anchor {
    bool ok = false;
    int32_t v[3] = {0, 0, 0};
};

// zrv_web_target for one selector against the reference.
Anchor run_web_target(const Control &c, const void *blob, uint32_t length, int32_t validation,
                      Block &bones, uint32_t claimed, uint32_t bones_need, int32_t selector) {
    Block fixed(18), origin(c.origin, 12), previous(c.previous, 12), anchor(12, kIntSentinel);
    for (int k = 0; k < 9; ++k) {
        int16_t v = (int16_t)(uint16_t)((k % 4 == 0 ? 4096 : 0) + (uint16_t)c.fixed_delta[k]);
        std::memcpy(fixed.p + 2 * k, &v, 2);
    }
    Block *out = &anchor;
    if (c.alias & 1) out = &previous;
    else if (c.alias & 2) out = &origin;
    uint8_t before[12];
    std::memcpy(before, out->p, 12);
    // Inputs as they are before the call (anchor_out may be one of them).
    int16_t fm[9];
    int32_t o[3], q[3];
    std::memcpy(fm, fixed.p, 18), std::memcpy(o, origin.p, 12), std::memcpy(q, previous.p, 12);

    const int32_t status = zrv_web_target(
        blob, length, has(c, kNullWebBones) ? nullptr : bones.f(), claimed, selector,
        has(c, kNullWebFixed) ? nullptr : reinterpret_cast<const FixedMatrix3 *>(fixed.p),
        has(c, kNullWebOrigin) ? nullptr : reinterpret_cast<const IntVec3 *>(origin.p),
        has(c, kNullWebPrevious) ? nullptr : reinterpret_cast<const IntVec3 *>(previous.p), c.mirror,
        has(c, kNullWebAnchor) ? nullptr : reinterpret_cast<IntVec3 *>(out->p));

    int32_t expected = validation;
    int32_t low[3] = {0, 0, 0}, high[3] = {0, 0, 0};
    if (expected == ZRV_OK) {
        const int32_t joint = selector == 5 || selector == 6 ? 5 : selector == 10 || selector == 11 ? 10 : -1;
        uint32_t anchor_bone = 0, matches = 0;
        if (joint >= 0) {
            const uint8_t *b = static_cast<const uint8_t *>(blob);
            for (uint32_t i = 0, n = rd32(b + hdr::bone_count); i < n && matches < 2; ++i)
                if ((int32_t)rd32(b + rd32(b + hdr::bones_offset) + ZRV_BONE_RECORD_SIZE * i + bone::source_joint) == joint) anchor_bone = i, ++matches;
        }
        if (has(c, kNullWebBones) || has(c, kNullWebFixed) || has(c, kNullWebOrigin) ||
            has(c, kNullWebPrevious) || has(c, kNullWebAnchor) || c.mirror > 1 || claimed < bones_need)
            expected = ZRV_ERR_WEB_ARGS;
        else if (joint < 0) expected = ZRV_ERR_WEB_SELECTOR;
        else if (matches != 1) expected = ZRV_ERR_WEB_ANCHOR_BONE;
        else {
            const size_t at = 12 * (size_t)anchor_bone;
            for (size_t k = 0; k < 12 && expected == ZRV_OK; ++k)
                if (!finite_bits(bones.word(at + k))) expected = ZRV_ERR_WEB_ANCHOR_MATRIX;
            const float t[3] = {bones.f()[at + 3], bones.f()[at + 7], bones.f()[at + 11]};
            if (expected == ZRV_OK) {
                const ztest::WebExpectation e = ztest::web_target_expectation(fm, t, o, q, c.mirror);
                // An axis on a range limit: the library's double rounding decides.
                expected = e.status == -1 && (status == ZRV_OK || status == ZRV_ERR_WEB_RANGE) ? status : e.status;
                for (int r = 0; r < 3; ++r) low[r] = e.low[r], high[r] = e.high[r];
            }
        }
    }
    ZF_CHECK(status == expected);
    Anchor a;
    if (status != ZRV_OK) {
        ZF_CHECK(std::memcmp(out->p, before, 12) == 0);
        return a;
    }
    int32_t result[3];
    std::memcpy(result, out->p, 12);
    for (int r = 0; r < 3; ++r) ZF_CHECK(result[r] >= low[r] && result[r] <= high[r]);
    a.ok = true;
    std::memcpy(a.v, result, 12);
    return a;
}

void run_web_segment(const Control &c, const Anchor &a5, const Anchor &a10) {
    int32_t in[4][3];  // start base, end base, line from, line to
    std::memcpy(in[0], c.seg_start, 12), std::memcpy(in[1], c.seg_end, 12);
    std::memcpy(in[2], c.seg_from, 12), std::memcpy(in[3], c.seg_to, 12);
    if ((c.seg_mode & 1) && a5.ok && a10.ok) std::memcpy(in[2], a5.v, 12), std::memcpy(in[3], a10.v, 12);
    const uint32_t index = c.piece_index, count = c.piece_count_minus_1 + 1;

    // Overlap: 0 none; 1 points_out holds line_from then line_to; 2 it holds the two bases.
    const int overlap = (c.seg_mode >> 1) % 3;
    Block separate[4] = {Block(in[0], 12), Block(in[1], 12), Block(in[2], 12), Block(in[3], 12)};
    Block shared(24, kIntSentinel);
    const int32_t *ptr[4] = {separate[0].i(), separate[1].i(), separate[2].i(), separate[3].i()};
    Block *out = &shared;
    if (overlap) {
        const int first = overlap == 1 ? 2 : 0;
        std::memcpy(shared.p, in[first], 12), std::memcpy(shared.p + 12, in[first + 1], 12);
        ptr[first] = shared.i(), ptr[first + 1] = shared.i() + 3;
    }
    uint8_t before[24];
    std::memcpy(before, out->p, 24);
    const uint32_t nulls[4] = {kNullSegStart, kNullSegEnd, kNullSegFrom, kNullSegTo};
    const IntVec3 *args[4];
    bool any_null = has(c, kNullSegOut);
    for (int k = 0; k < 4; ++k) {
        args[k] = has(c, nulls[k]) ? nullptr : reinterpret_cast<const IntVec3 *>(ptr[k]);
        any_null = any_null || !args[k];
    }
    const int32_t status = zrv_web_segment(args[0], args[1], args[2], args[3], index, count,
                                           has(c, kNullSegOut) ? nullptr : out->i());

    int32_t expected = ZRV_OK;
    int32_t result[6];
    if (any_null || count == 0 || count > ZRV_MAX_WEB_PIECES || index >= count) {
        expected = ZRV_ERR_ARGS;
    } else {
        for (int e = 0; e < 6 && expected == ZRV_OK; ++e) {
            const int end = e / 3, k = e % 3;
            const int64_t d = (int64_t)in[3][k] - in[2][k];
            const int64_t p = in[end][k] + nearest(d * (int64_t)(index + (uint32_t)end), count);
            if (p < INT32_MIN || p > INT32_MAX) expected = ZRV_ERR_RANGE;
            else result[e] = (int32_t)p;
        }
    }
    ZF_CHECK(status == expected);
    if (status == ZRV_OK) ZF_CHECK(std::memcmp(out->p, result, 24) == 0);
    else ZF_CHECK(std::memcmp(out->p, before, 24) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xffffffffu) return 0;
    Control c;
    std::memset(&c, 0, sizeof c);
    std::memcpy(&c, data, size < kControlSize ? size : kControlSize);
    const uint8_t *raw = size > kControlSize ? data + kControlSize : data + size;
    const uint32_t length = (uint32_t)(size > kControlSize ? size - kControlSize : 0);

    ZF_CHECK(zrv_abi() == ZRV_ABI_REVISION);
    Block blob(raw, length);
    const void *blob_arg = has(c, kNullBlob) ? nullptr : blob.p;
    const int32_t validation = zrv_validate(blob_arg, length);
    ZF_CHECK(validation_status(validation));
    if (validation == ZRV_OK) check_accepted_blob(blob.p, length);

    // Counts for sizing outputs: exact for a valid blob; a rejected blob must
    // leave every output alone, so small guesses from its header do.
    const uint32_t limit_bones = validation == ZRV_OK ? 256 : 4, limit_verts = validation == ZRV_OK ? 8192 : 16;
    const uint32_t header_bones = length >= 16 ? rd32(blob.p + 12) : 1;
    const uint32_t header_verts = length >= 20 ? rd32(blob.p + 16) : 1;
    const uint32_t bones_need = 12 * (header_bones < limit_bones ? header_bones : limit_bones);
    const uint32_t verts_need = 6 * (header_verts < limit_verts ? header_verts : limit_verts);

    // Source pose: rest pose (identity rotations, joint j at (0, j, 0)) plus pokes.
    Block pose(216 * 4);
    for (int j = 0; j < 18; ++j)
        for (int e = 0; e < 12; ++e)
            pose.f()[12 * j + e] = (e == 0 || e == 5 || e == 10) ? 1.0f : e == 7 ? (float)j : 0.0f;
    for (const auto &poke : c.pose_poke)
        if (poke.index >= 1 && poke.index <= 216) std::memcpy(pose.p + 4 * (poke.index - 1), &poke.bits, 4);
    bool pose_finite = true;
    for (size_t k = 0; k < 216; ++k) pose_finite = pose_finite && finite_bits(pose.word(k));

    // zrv_pose.
    const Capacity bc = capacity(c.bones_mode, bones_need, c.extra);
    Block bones(4 * bc.allocated);
    int32_t status = zrv_pose(blob_arg, length, has(c, kNullPoseSource) ? nullptr : pose.f(), c.flags,
                              has(c, kNullPoseBones) ? nullptr : bones.f(), bc.claimed);
    int32_t expected = validation;
    if (expected == ZRV_OK) {
        if (has(c, kNullPoseSource) || has(c, kNullPoseBones) || bc.claimed < bones_need)
            expected = ZRV_ERR_POSE_ARGS;
        else if (!pose_finite) expected = ZRV_ERR_POSE_VALUE;
    }
    ZF_CHECK(status == expected);
    const bool posed = status == ZRV_OK;
    if (posed) ZF_CHECK(bones.written(0, bones_need) && bones.untouched(bones_need, bones.words()));
    else ZF_CHECK(bones.untouched(0, bones.words()));

    // zrv_evaluate.
    const Capacity vc = capacity(c.verts_mode, verts_need, c.extra);
    Block bones2(4 * bc.allocated), verts(4 * vc.allocated);
    status = zrv_evaluate(blob_arg, length, has(c, kNullEvalSource) ? nullptr : pose.f(), c.flags,
                          has(c, kNullEvalBones) ? nullptr : bones2.f(), bc.claimed,
                          has(c, kNullEvalVerts) ? nullptr : verts.f(), vc.claimed);
    expected = validation;
    if (expected == ZRV_OK) {
        if (has(c, kNullEvalVerts) || vc.claimed < verts_need) expected = ZRV_ERR_POSE_ARGS;
        else if (has(c, kNullEvalSource) || has(c, kNullEvalBones) || bc.claimed < bones_need)
            expected = ZRV_ERR_POSE_ARGS;
        else if (!pose_finite) expected = ZRV_ERR_POSE_VALUE;
    }
    const bool skinned = expected == ZRV_OK;
    if (skinned) {
        ZF_CHECK(status == ZRV_OK || status == ZRV_ERR_OUTPUT_VALUE);
        ZF_CHECK(bones2.written(0, bones_need) && bones2.untouched(bones_need, bones2.words()));
        if (posed) ZF_CHECK(std::memcmp(bones.p, bones2.p, 4 * (size_t)bones_need) == 0);
        size_t done = 0;
        while (done < verts_need && verts.word(done) != kFloatSentinel) ++done;
        for (size_t k = 0; k < done; ++k) ZF_CHECK(finite_bits(verts.word(k)));
        ZF_CHECK(verts.untouched(done, verts.words()));
        ZF_CHECK(status == ZRV_OK ? done == verts_need : done < verts_need);
    } else {
        ZF_CHECK(status == expected);
        ZF_CHECK(bones2.untouched(0, bones2.words()) && verts.untouched(0, verts.words()));
    }

    // zrv_to_part: each part's vertices as the host gathers them, or, without
    // skinned vertices, a few vertices taken from the raw bytes.
    if (skinned) {
        const uint8_t *b = blob.p;
        const bool v3 = rd32(b + hdr::version) == 3;
        const uint32_t parts = v3 ? rd32(b + hdr::part_count) : ZRV_PARTS_V2;
        for (uint32_t k = 0; k < parts; ++k) {
            const uint8_t *rec = b + rd32(b + hdr::parts_offset) + 8 * k;
            const uint32_t n = rd32(rec), at = rd32(rec + 4);
            Block input(24 * (size_t)n);
            for (uint32_t i = 0; i < n; ++i)
                std::memcpy(input.p + 24 * i, verts.p + 24 * (size_t)rd32(b + at + 4 * i), 24);
            run_to_part(c, input, n);
        }
    } else {
        const uint32_t n = length / 24 < 64 ? length / 24 : 64;
        Block input(raw, 24 * (size_t)n);
        run_to_part(c, input, n);
    }

    // zrv_web_target on the bone array zrv_pose filled (or the sentinels if it failed).
    const Capacity wc = capacity(c.web_bones_mode, bones_need, c.extra);
    Block web_bones(4 * wc.allocated);
    std::memcpy(web_bones.p, bones.p, 4 * (wc.allocated < bc.allocated ? wc.allocated : bc.allocated));
    if (c.bm_poke_on && wc.allocated)
        std::memcpy(web_bones.p + 4 * (c.bm_poke_index % wc.allocated), &c.bm_poke_bits, 4);
    const int32_t selectors[] = {5, 6, 10, 11, c.selector};
    Anchor anchors[5];
    for (int s = 0; s < 5; ++s)
        anchors[s] = run_web_target(c, blob_arg, length, validation, web_bones, wc.claimed, bones_need,
                                    selectors[s]);

    run_web_segment(c, anchors[0], anchors[2]);

    ZF_CHECK(length == 0 || std::memcmp(blob.p, raw, length) == 0);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
    return zfuzz::mutate(data, size, max_size, seed, kControlSize);
}
