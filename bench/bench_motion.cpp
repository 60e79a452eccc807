// The demo's motion through the native shared object, timed frame by frame,
// for comparison with the WebAssembly module under Node (bench/bench_motion.mjs,
// scripts/bench_wasm.sh prints the ratio). The sample character (version 3, 38
// bones, 4376 vertices) follows the demo's walk-and-reach motion for 96
// frames at 60 per second; a frame is one zrv_evaluate. Prints the median and
// the best time per frame over the runs, and an FNV-1a digest of every output
// bit of all frames, which the WebAssembly run must match.
//
//   bench_motion [--write FILE] [--runs N]
// --write FILE stores the rig blob and the 96 poses for bench_motion.mjs:
//   uint32 blob_length, blob bytes, uint32 frames, frames x 216 float32.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file_io.h"
#include "rig_writer.h"
#include "sample_character.h"
#include "zoravel.h"

namespace {

constexpr int kFrames = 96;
constexpr double kFrameRate = 60.0;
// Ahead of the character on its right and above its head, in source units.
constexpr double kReach[3] = {-0.6, 2.4, 1.3};

uint64_t fnv(uint64_t h, const void *p, size_t n) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001B3ull;
    return h;
}

void put_u32(std::vector<uint8_t> &out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back((uint8_t)(v >> (8 * k)));
}

}  // namespace

int main(int argc, char **argv) {
    std::string write_path;
    int runs = 40;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--write" && i + 1 < argc) write_path = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: bench_motion [--write FILE] [--runs N]\n");
            return 2;
        }
    }

    const zkit::Rig rig = zkit::sample_character(3);
    const zkit::Blob blob = zkit::write(rig);
    std::vector<std::vector<float>> poses;
    for (int f = 0; f < kFrames; ++f) poses.push_back(zkit::sample_motion(rig.source_rest, f / kFrameRate, kReach));

    if (!write_path.empty()) {
        std::vector<uint8_t> out;
        put_u32(out, blob.size());
        out.insert(out.end(), blob.bytes.begin(), blob.bytes.end());
        put_u32(out, kFrames);
        for (const auto &p : poses) {
            const uint8_t *b = reinterpret_cast<const uint8_t *>(p.data());
            out.insert(out.end(), b, b + p.size() * sizeof(float));
        }
        std::string error;
        if (!zkit::write_file(write_path, out.data(), out.size(), error)) {
            std::fprintf(stderr, "bench_motion: %s\n", error.c_str());
            return 2;
        }
    }

    const uint32_t bones_cap = 12 * (uint32_t)rig.bones.size(), verts_cap = 6 * (uint32_t)rig.vertices.size();
    std::vector<float> bones(bones_cap), verts(verts_cap);
    uint64_t digest = 0xCBF29CE484222325ull;
    std::vector<double> per_frame;
    for (int r = 0; r <= runs; ++r) {  // run 0 warms up and computes the digest
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto &p : poses) {
            if (zrv_evaluate(blob.data(), blob.size(), p.data(), 0, bones.data(), bones_cap, verts.data(), verts_cap) != 0) {
                std::fprintf(stderr, "bench_motion: zrv_evaluate failed\n");
                return 1;
            }
            if (r == 0) digest = fnv(fnv(digest, bones.data(), 4 * bones.size()), verts.data(), 4 * verts.size());
        }
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        if (r > 0) per_frame.push_back(ns / kFrames);
    }
    std::sort(per_frame.begin(), per_frame.end());
    std::printf("%-21s %d frames x %d runs, median %.1f us per frame, best %.1f us, digest %016llx\n", "libzoravel.so", kFrames, runs,
                per_frame[per_frame.size() / 2] / 1000, per_frame[0] / 1000, (unsigned long long)digest);
    return 0;
}
