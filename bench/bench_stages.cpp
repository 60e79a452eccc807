// Where the time of one zrv_evaluate goes, stage by stage, on the benchmark
// rigs (bench_rigs.h): this program includes the library's one translation
// unit (src/zoravel.cpp, built with the library's floating-point flags) and
// times its stages apart along the AVX-512 path (when the CPU has it) and
// beside them one plain reading of every byte of the blob, the memory-speed
// reference for validation. Thread CPU time, best of 25 runs.
//   bench_stages
#include "../src/zoravel.cpp"

#include <time.h>

#include <cstdio>
#include <vector>

#include "bench_rigs.h"
#include "rig_writer.h"

namespace {

template <class F> double best_ns(F f, int calls) {
    double best = 1e300;
    for (int r = 0; r < 25; ++r) {
        timespec a, z;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        for (int i = 0; i < calls; ++i) f();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &z);
        const double ns = ((double)(z.tv_sec - a.tv_sec) * 1e9 + (double)(z.tv_nsec - a.tv_nsec)) / calls;
        best = ns < best ? ns : best;
    }
    return best;
}

volatile i32 sink;

__attribute__((target("avx512f,avx512vl"), noinline)) u32 read_every_byte(const byte *b, u32 length) {
    __m512i acc = _mm512_setzero_si512();
    for (u32 i = 0; i + 64 <= length; i += 64) acc = _mm512_or_si512(acc, _mm512_loadu_si512(b + i));
    u32 lanes[16], any = 0;
    _mm512_storeu_si512(lanes, acc);
    for (u32 l : lanes) any |= l;
    return any;
}
__attribute__((target("avx512f,avx512vl"), noinline)) i32 vertices16(const byte *b) { return vertices_avx512(b); }
__attribute__((target("avx512f,avx512vl"), noinline)) i32 parts16(const byte *b, u32 length, u32 parts) {
    return wide_parts<16>(b, length, parts, load_u32(b + hVersion) == 3);
}
__attribute__((target("avx512f,avx512vl"), noinline)) i32 triangles16(const byte *b) { return wide_triangles<16>(b); }

}  // namespace

int main() {
    if (!__builtin_cpu_supports("avx512vl")) {
        std::puts("bench_stages: this CPU has no AVX-512 (the stages timed are those of its path)");
        return 0;
    }
    for (const zbench::RigSize &size : {zbench::kLargest, zbench::kTypical}) {
        const zkit::Blob blob = zkit::write(zbench::make_rig(size));
        const byte *b = blob.data();
        const u32 length = blob.size(), parts = load_u32(b + hPartCount);
        const std::vector<float> pose = zbench::make_source_pose();
        std::vector<float> bones(12 * 256), verts(6 * 8192);
        const int n = size.vertices > 4000 ? 200 : 600;
        std::printf("%s rig: %u bytes, %u vertices (ns per call)\n", size.vertices > 4000 ? "largest" : "typical",
                    length, size.vertices);
        std::printf("  zrv_evaluate           %9.0f\n", best_ns([&] {
            sink = zrv_evaluate(b, length, pose.data(), 0, bones.data(), 12 * 256, verts.data(), 6 * 8192);
        }, n / 4));
        std::printf("  asking the CPU         %9.0f\n", best_ns([&] { sink = choose_path(8192, 0); }, n));
        std::printf("  validation (AVX-512)   %9.0f\n", best_ns([&] { sink = validate(b, length, kPathAvx512); }, n));
        std::printf("    of which bones       %9.0f\n", best_ns([&] { sink = fast_bones(b); }, n));
        std::printf("    of which vertices    %9.0f\n", best_ns([&] { sink = vertices16(b); }, n));
        std::printf("    of which parts       %9.0f\n", best_ns([&] { sink = parts16(b, length, parts); }, n));
        std::printf("    of which triangles   %9.0f\n", best_ns([&] { sink = triangles16(b); }, n));
        std::printf("  reading every byte     %9.0f\n", best_ns([&] { sink = (i32)read_every_byte(b, length); }, n));
        std::printf("  posing                 %9.0f\n", best_ns([&] { pose_bones(b, pose.data(), 0, bones.data()); }, n));
        std::printf("  skinning (AVX-512)     %9.0f\n", best_ns([&] { sink = skin_avx512(b, bones.data(), verts.data()); }, n / 4));
    }
    return 0;
}
