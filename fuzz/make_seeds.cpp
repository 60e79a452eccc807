// Writes the seed corpora of the two fuzz targets, built with the kit's rig
// writer: valid version-2 and version-3 blobs in several layouts, and blobs
// one defect away from valid (one per validation rule). The host-road seeds
// are a control block followed by a blob.
//
//   make_seeds <dir>   ->  <dir>/validate/*, <dir>/host_road/*
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "broken_blobs.h"
#include "file_io.h"
#include "fuzz_common.h"
#include "rig_writer.h"

namespace {

using zkit::Blob;
using zkit::Rig;
using Bytes = std::vector<uint8_t>;

// Set once by main before any save; every seed path is built from it.
std::string out_dir;
// Counts every file saved, including both copies of each defect seed, for the summary line at the
// end.
int written = 0;

// Each seed lands at out_dir/sub/name. The first failed write ends the process with status 1, so
// the summary line only prints when every file was written.
void save(const std::string &sub, const std::string &name, const Bytes &bytes) {
    const std::string path = out_dir + "/" + sub + "/" + name;
    std::string error;
    if (!zkit::write_file(path, bytes.data(), bytes.size(), error)) {
        std::fprintf(stderr, "make_seeds: %s\n", error.c_str());
        std::exit(1);
    }
    ++written;
}

// Zeroing every byte, padding included, makes two seeds built with the same edits byte-identical.
// Every variation below starts from this all-zero block.
zfuzz::Control nominal() {
    zfuzz::Control c;
    std::memset(&c, 0, sizeof c);
    return c;
}

// A host-road seed is the Control struct's raw bytes followed by the blob's bytes, so its size is
// sizeof(Control) plus the blob size.
Bytes road(const zfuzz::Control &c, const Blob &b) {
    Bytes out(sizeof c);
    std::memcpy(out.data(), &c, sizeof c);
    out.insert(out.end(), b.bytes.begin(), b.bytes.end());
    return out;
}

// The valid blobs.
std::vector<std::pair<std::string, Blob>> valid_blobs() {
    std::vector<std::pair<std::string, Blob>> v;
    v.emplace_back("v2_small", zkit::write(zkit::small_rig(2)));
    v.emplace_back("v3_small", zkit::write(zkit::small_rig(3)));
    v.emplace_back("v3_one_bone", zkit::write(zkit::small_rig(3, 1, 1)));

    // The 0xff gap bytes sit between sections; the seed names mark these layouts as unaligned.
    zkit::Layout odd;
    odd.gap = 3;
    odd.gap_fill = 0xff;  // NaN bytes between sections: never read
    odd.tail = 0;
    v.emplace_back("v2_unaligned", zkit::write(zkit::small_rig(2, 5, 17), odd));
    // Version 3 allows gaps between sections but forbids overlap, so the copy keeps the fill and
    // narrows the gap to one byte.
    zkit::Layout v3odd = odd;
    v3odd.gap = 1;
    v.emplace_back("v3_unaligned", zkit::write(zkit::small_rig(3, 6, 30), v3odd));

    // Only version 2 may place sections in any order; version 3 rejects this order with status 19,
    // so the layout is used with a version-2 rig only.
    zkit::Layout reversed;
    reversed.order = {zkit::Section::Extra, zkit::Section::Triangles, zkit::Section::PartLists,
                      zkit::Section::Parts, zkit::Section::Weights, zkit::Section::Vertices,
                      zkit::Section::Bones};
    v.emplace_back("v2_reversed", zkit::write(zkit::small_rig(2, 4, 12), reversed));

    // Sixty-four parts is the version-3 maximum, and the last part gets 256 indices, the per-part
    // maximum. i % 40 cycles the indices through 0..39.
    Rig wide = zkit::small_rig(3, 4, 40);
    wide.parts.resize(64);
    for (uint32_t i = 0; i < 256; ++i) wide.parts[63].push_back(i % 40);
    v.emplace_back("v3_64_parts", zkit::write(wide));

    Rig twice = zkit::small_rig(2, 4, 12);  // joint 5 drives two bones: no anchor for 5 and 6
    twice.bones[3].source_joint = 5;
    v.emplace_back("v2_joint_5_twice", zkit::write(twice));

    // The root bone moves to 3, and a scale of 2.0 stays inside [0.05, 8]. inverse_bind is derived
    // from rest_world rather than set independently, so the two stay consistent.
    Rig posed = zkit::small_rig(2, 8, 24);
    posed.root_bone = 3;
    posed.source_scale = 2.0f;
    for (size_t i = 0; i < posed.bones.size(); ++i) {
        posed.bones[i].correction = zkit::rotation33(0, 0, 1, 0.3f * (float)i);
        posed.bones[i].rest_world = zkit::rotation34(1, 1, 0, 0.2f, 0, (float)i, 0.5f);
        posed.bones[i].inverse_bind = zkit::rigid_inverse(posed.bones[i].rest_world);
    }
    v.emplace_back("v2_posed", zkit::write(posed));
    return v;
}

// Blobs one rule away from valid (kit/broken_blobs.h), named after the
// status they should get.
void defects(const std::function<void(const std::string &, int32_t, const Blob &)> &emit) {
    // The name carries the expected status, e.g. status 7 and name "x" give "s07_x". snprintf cuts
    // longer names at 63 characters.
    for (const ztest::BrokenBlob &c : ztest::broken_blobs()) {
        char name[64];
        std::snprintf(name, sizeof name, "s%02d_%s", (int)c.status, c.name);
        emit(name, c.status, ztest::broken_blob(c));
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output dir>\n", argv[0]);
        return 2;
    }
    out_dir = argv[1];
    // "" creates out_dir itself before its two subdirectories. mkdir's result is ignored, so an
    // existing directory is reused.
    for (const char *sub : {"", "/validate", "/host_road"}) mkdir((out_dir + sub).c_str(), 0755);

    // A seed that fails validation ends the run with status 1 before it is saved.
    const auto valid = valid_blobs();
    for (const auto &[name, blob] : valid) {
        if (zrv_validate(blob.data(), blob.size()) != ZRV_OK) {
            std::fprintf(stderr, "seed %s is not valid\n", name.c_str());
            return 1;
        }
        save("validate", name, blob.bytes);
    }
    // Each defect must get exactly its expected status. It is then saved twice: as a validate
    // seed, and as a host-road seed behind the nominal control.
    defects([](const std::string &name, int32_t want, const Blob &b) {
        const int got = zrv_validate(b.data(), b.size());
        if (got != want) {
            std::fprintf(stderr, "seed %s gives status %d\n", name.c_str(), got);
            std::exit(1);
        }
        save("validate", name, b.bytes);
        save("host_road", name, road(nominal(), b));
    });

    // Host-road variations of the calls, on a few valid blobs.
    std::vector<std::pair<std::string, zfuzz::Control>> controls;
    // Every control starts from nominal() and changes only what the lambda edits.
    auto add = [&](const std::string &name, const std::function<void(zfuzz::Control &)> &edit) {
        zfuzz::Control c = nominal();
        edit(c);
        controls.emplace_back(name, c);
    };
    add("nominal", [](zfuzz::Control &) {});
    // Flags 1 is ZRV_FLAG_SKIP_CORRECTION alone; 3 below adds ZRV_FLAG_BIND_POSE.
    add("skip_correction", [](zfuzz::Control &c) { c.flags = 1; });
    add("bind_pose", [](zfuzz::Control &c) { c.flags = 3; });
    add("bones_short", [](zfuzz::Control &c) { c.bones_mode = 1; });
    add("verts_short", [](zfuzz::Control &c) { c.verts_mode = 1; });
    add("slack", [](zfuzz::Control &c) { c.bones_mode = c.verts_mode = c.web_bones_mode = 2, c.extra = 7; });
    // 0x7fc00000 is the bit pattern of a quiet NaN.
    add("pose_nan", [](zfuzz::Control &c) { c.pose_poke[0] = {216, 0x7fc00000u}; });
    add("pose_overflow", [](zfuzz::Control &c) {  // finite pose, overflowing skin: status 17
        for (uint8_t k = 0; k < 3; ++k) c.pose_poke[k] = {uint8_t(1 + k), zfuzz::bits_of(3e38f)};
    });
    // Two failures at once: the first in the documented order decides.
    add("pose_nan_bones_short", [](zfuzz::Control &c) { c.pose_poke[0] = {7, 0xff800000u}, c.bones_mode = 1; });
    add("pose_nan_null_verts", [](zfuzz::Control &c) { c.pose_poke[0] = {7, 0xff800000u}, c.nulls = zfuzz::kNullEvalVerts; });
    add("null_verts", [](zfuzz::Control &c) { c.nulls = zfuzz::kNullEvalVerts | zfuzz::kNullPartOutput; });
    add("mirror", [](zfuzz::Control &c) {
        c.mirror = 1, c.origin[0] = 1, c.origin[1] = 2, c.origin[2] = 3, c.alias = 1;
    });
    add("mirror_2", [](zfuzz::Control &c) { c.mirror = 2, c.selector = 7; });
    // Origin z 524288 times 4096 is 2^31, already past the 2147483646.0 limit. With previous z
    // 2147483646 the smoothed value lands at or above it unless the matrix term is below -2.
    add("anchor_range", [](zfuzz::Control &c) { c.previous[2] = 2147483646, c.origin[2] = 524288; });
    // 0x7f800000 is the bit pattern of +infinity.
    add("anchor_nan", [](zfuzz::Control &c) { c.bm_poke_on = 1, c.bm_poke_index = 12, c.bm_poke_bits = 0x7f800000u; });
    add("part_scaled", [](zfuzz::Control &c) { c.tp_rotation = 3, c.tp_scale = 1, c.tp_raw[3] = 1, c.tp_raw[7] = 2; });
    add("part_edge_scale", [](zfuzz::Control &c) { c.tp_scale = 5, c.to_part_count_mode = 7; });
    add("part_raw", [](zfuzz::Control &c) { c.tp_kind = 2, c.tp_raw[0] = c.tp_raw[5] = c.tp_raw[10] = 2; });
    add("part_too_many", [](zfuzz::Control &c) { c.to_part_count_mode = 5; });
    add("segment", [](zfuzz::Control &c) {
        c.seg_to[0] = 10, c.seg_to[1] = -10, c.seg_to[2] = 3, c.piece_index = 1, c.piece_count_minus_1 = 3;
    });
    add("segment_overlap", [](zfuzz::Control &c) {
        // A piece count minus one of 4095 means 4096 pieces, the maximum allowed.
        c.seg_mode = 1 | (1 << 1), c.piece_index = 2, c.piece_count_minus_1 = 4095;
    });
    add("segment_range", [](zfuzz::Control &c) {
        c.seg_end[0] = 2147483647, c.seg_to[0] = 2, c.piece_count_minus_1 = 1, c.seg_mode = 2 << 1;
    });
    // Every valid blob is paired with every control: 9 blobs times 22 controls give 198 files,
    // named like "v2_small__nominal".
    for (const auto &[blob_name, blob] : valid)
        for (const auto &[control_name, c] : controls)
            save("host_road", blob_name + "__" + control_name, road(c, blob));

    std::printf("%d seed files in %s\n", written, out_dir.c_str());
    return 0;
}
