// The C++ kit's answers for the Python package's tests to be held to, bit for
// bit: the sample character written by the kit, and source poses built by the
// kit's builders (kit/source_pose.h) then posed and skinned by the library.
//
//   kit_reference rig VERSION OUT       the sample character as a rig blob
//   kit_reference pose RIG INPUT OUT    for each pose in INPUT, the results below
//
// INPUT: little-endian float64, per pose 72 local quaternions, 72 world
// quaternions, 162 world matrix entries (18 row-major 3x3) and the root (3).
// OUT: float32 unless said, first the kit's rest pose of the rig (216) and
// zrv_evaluate of it (bones, vertices), then per pose: pose_from_local,
// pose_from_world, pose_from_world_matrices (216 each); zrv_evaluate of the
// local pose with flags 0 and of the world pose with ZRV_FLAG_SKIP_CORRECTION
// (bones, vertices each); zrv_to_part of part 5's vertices of the first into
// the frame of the bone joint 5 drives; zrv_web_target (int32 x 3) at joint 5
// from the first's bones, fixed matrix 4096 * identity, origin (1, 2, 3),
// previous (0, 0, 0).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "file_io.h"
#include "rig_writer.h"
#include "sample_character.h"
#include "source_pose.h"
#include "zoravel.h"

namespace {

int fail(const std::string &why) {
    std::fprintf(stderr, "kit_reference: %s\n", why.c_str());
    return 2;
}

uint32_t u32(const std::vector<unsigned char> &b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

template <class T>
void put(std::vector<unsigned char> &out, const T *p, size_t n) {
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    out.insert(out.end(), b, b + n * sizeof(T));
}

}  // namespace

int main(int argc, char **argv) {
    std::string error;
    if (argc == 4 && std::string(argv[1]) == "rig") {
        const zkit::Blob blob = zkit::write(zkit::sample_character((uint32_t)std::stoul(argv[2])));
        return zkit::write_file(argv[3], blob.data(), blob.size(), error) ? 0 : fail(error);
    }
    if (argc != 5 || std::string(argv[1]) != "pose")
        return fail("usage: kit_reference rig VERSION OUT | kit_reference pose RIG INPUT OUT");
    std::vector<unsigned char> blob, input, out;
    if (!zkit::read_blob(argv[2], blob, error) || !zkit::read_file(argv[3], 1u << 26, input, error)) return fail(error);
    const uint32_t size = (uint32_t)blob.size(), bones = u32(blob, 12), verts = u32(blob, 16);
    if (zrv_validate(blob.data(), size) != 0) return fail("the rig does not validate");
    float rest[18][3];
    zkit::blob_source_rest(blob.data(), blob.size(), rest);
    std::vector<float> b(12 * bones), v(6 * verts);
    auto evaluate = [&](const float *pose, int32_t flags) {
        if (zrv_evaluate(blob.data(), size, pose, flags, b.data(), (uint32_t)b.size(), v.data(), (uint32_t)v.size()) != 0)
            return false;
        put(out, b.data(), b.size());
        put(out, v.data(), v.size());
        return true;
    };
    const std::vector<float> rest_pose = zkit::sample_rest_pose(rest);
    put(out, rest_pose.data(), rest_pose.size());
    if (!evaluate(rest_pose.data(), 0)) return fail("zrv_evaluate of the rest pose failed");

    constexpr size_t kPoseDoubles = 72 + 72 + 162 + 3;
    if (input.size() % (8 * kPoseDoubles) != 0) return fail("the input does not hold whole poses");
    std::vector<double> in(input.size() / 8);
    std::memcpy(in.data(), input.data(), input.size());
    int32_t joint5 = -1;  // the bone source joint 5 drives
    for (uint32_t i = 0; i < bones; ++i)
        if ((int32_t)u32(blob, u32(blob, 28) + ZRV_BONE_RECORD_SIZE * i + 4) == 5) joint5 = (int32_t)i;
    for (size_t at = 0; at < in.size(); at += kPoseDoubles) {
        const double(*local)[4] = reinterpret_cast<const double(*)[4]>(&in[at]);
        const double(*world)[4] = reinterpret_cast<const double(*)[4]>(&in[at + 72]);
        const double(*matrices)[9] = reinterpret_cast<const double(*)[9]>(&in[at + 144]);
        const double *root = &in[at + 306];
        float p_local[216], p_world[216], p_matrices[216];
        zkit::pose_from_local(rest, local, root, p_local);
        zkit::pose_from_world(rest, world, root, p_world);
        zkit::pose_from_world_matrices(rest, matrices, root, p_matrices);
        put(out, p_local, 216);
        put(out, p_world, 216);
        put(out, p_matrices, 216);
        if (!evaluate(p_world, ZRV_FLAG_SKIP_CORRECTION) || !evaluate(p_local, 0))
            return fail("zrv_evaluate of a pose failed");
        // b and v now hold the local pose's results.
        const uint32_t part = u32(blob, 40) + ZRV_PART_RECORD_SIZE * 5, count = u32(blob, part);
        std::vector<float> local_in(6 * count), local_out(6 * count);
        for (uint32_t i = 0; i < count; ++i)
            std::memcpy(&local_in[6 * i], &v[6 * u32(blob, u32(blob, part + 4) + 4 * i)], 24);
        if (joint5 < 0 || zrv_to_part(&b[12 * joint5], local_in.data(), count, local_out.data()) != 0)
            return fail("zrv_to_part failed");
        put(out, local_out.data(), local_out.size());
        const FixedMatrix3 fixed = {{4096, 0, 0, 0, 4096, 0, 0, 0, 4096}};
        const IntVec3 origin = {1, 2, 3}, previous = {0, 0, 0};
        IntVec3 anchor;
        if (zrv_web_target(blob.data(), size, b.data(), (uint32_t)b.size(), 5, &fixed, &origin, &previous, 0, &anchor) != 0)
            return fail("zrv_web_target failed");
        put(out, &anchor.x, 3);
    }
    return zkit::write_file(argv[4], out.data(), out.size(), error) ? 0 : fail(error);
}
