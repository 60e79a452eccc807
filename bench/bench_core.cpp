// Throughput of the four per-frame exports on two rigs:
//   largest: version 3, 256 bones, 8192 vertices with 4 weights each, 64 parts
//            of 256 indices, 16 382 triangles;
//   typical: version 3, 40 bones, 3000 vertices with 2 or 3 weights, 19 parts.
// Counters: per_bone (time per bone, posing), per_vertex (time per vertex,
// skinning and part-local conversion), bytes_per_second (validation). Every
// blob-taking call validates the blob first, so posing and skinning times
// include one and two validations respectively.
//
// Validation, posing and skinning run once per path: "dispatch" is the
// library as shipped (path chosen per call), the others are copies of it
// pinned to one path (libzoravel_<path>.so next to it, loaded at run time;
// a path whose instructions this CPU lacks is left out). "portable" is the
// plain reading: scalar validation and one vertex at a time. Each benchmark
// reports speedup = its CPU time over the portable path's, measured in the
// same run (the portable one runs first in each group).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_rigs.h"
#include "rig_writer.h"
#include "zoravel.h"

namespace {

using zbench::RigSize;
using zbench::kLargest;
using zbench::kTypical;
using zbench::make_rig;
using zbench::make_source_pose;

struct Fixture {
    zkit::Rig rig;
    zkit::Blob blob;
    std::vector<float> source, bones, verts;

    explicit Fixture(const RigSize &size)
        : rig(make_rig(size)), blob(zkit::write(rig)), source(make_source_pose()),
          bones(12 * rig.bones.size()), verts(6 * rig.vertices.size()) {
        int32_t st = zrv_evaluate(blob.data(), blob.size(), source.data(), 0, bones.data(),
                                  (uint32_t)bones.size(), verts.data(), (uint32_t)verts.size());
        if (st != ZRV_OK) {
            std::fprintf(stderr, "benchmark rig does not evaluate: status %d\n", st);
            std::abort();
        }
    }
};

const Fixture &largest() {
    static const Fixture f(kLargest);
    return f;
}
const Fixture &typical() {
    static const Fixture f(kTypical);
    return f;
}
using RigFn = const Fixture &(*)();

// A counter that reports the time per item (printed as ns or us).
benchmark::Counter time_per(double items) {
    return benchmark::Counter(items, benchmark::Counter::kIsIterationInvariantRate |
                                         benchmark::Counter::kInvert);
}

// One build of the three blob-taking exports.
struct Api {
    std::string path;
    decltype(&zrv_validate) validate;
    decltype(&zrv_pose) pose;
    decltype(&zrv_evaluate) evaluate;
};

std::vector<Api> load_paths() {
    std::vector<Api> apis;
#if defined(__aarch64__)
    for (const char *path : {"portable", "neon"}) {  // every AArch64 CPU has NEON
#else
    for (const char *path : {"portable", "sse2", "avx2", "avx512"}) {
        if (std::string(path) == "avx2" && !__builtin_cpu_supports("avx2")) continue;
        if (std::string(path) == "avx512" && !__builtin_cpu_supports("avx512vl")) continue;
#endif
        const std::string file = std::string(ZRV_BENCH_LIB_DIR) + "/libzoravel_" + path + ".so";
        void *lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", file.c_str(), dlerror());
            std::exit(1);
        }
        apis.push_back(Api{path, (decltype(&zrv_validate))dlsym(lib, "zrv_validate"),
                           (decltype(&zrv_pose))dlsym(lib, "zrv_pose"),
                           (decltype(&zrv_evaluate))dlsym(lib, "zrv_evaluate")});
    }
    apis.push_back(Api{"dispatch", zrv_validate, zrv_pose, zrv_evaluate});
    return apis;
}

double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

// CPU seconds per iteration of the portable path, by benchmark group.
std::map<std::string, double> portable_seconds;

// Times the loop `body` and reports its speedup over the portable path.
template <class Body> void timed(benchmark::State &state, const std::string &group, const Api &api, Body body) {
    const double start = thread_seconds();
    for (auto _ : state) body();
    const double per_iteration = (thread_seconds() - start) / (double)state.iterations();
    if (api.path == "portable") portable_seconds[group] = per_iteration;
    auto base = portable_seconds.find(group);
    if (base != portable_seconds.end()) state.counters["speedup"] = base->second / per_iteration;
}

void BM_validate(benchmark::State &state, RigFn rig, const Api &api, const std::string &group) {
    const Fixture &f = rig();
    timed(state, group, api, [&] { benchmark::DoNotOptimize(api.validate(f.blob.data(), f.blob.size())); });
    state.SetBytesProcessed((int64_t)state.iterations() * f.blob.size());
    state.counters["blob_bytes"] = f.blob.size();
}

void BM_pose(benchmark::State &state, RigFn rig, const Api &api, const std::string &group) {
    const Fixture &f = rig();
    std::vector<float> bones(f.bones.size());
    timed(state, group, api, [&] {
        benchmark::DoNotOptimize(api.pose(f.blob.data(), f.blob.size(), f.source.data(), 0, bones.data(),
                                          (uint32_t)bones.size()));
        benchmark::ClobberMemory();
    });
    state.counters["per_bone"] = time_per((double)f.rig.bones.size());
}

void BM_evaluate(benchmark::State &state, RigFn rig, const Api &api, const std::string &group) {
    const Fixture &f = rig();
    std::vector<float> bones(f.bones.size()), verts(f.verts.size());
    timed(state, group, api, [&] {
        benchmark::DoNotOptimize(api.evaluate(f.blob.data(), f.blob.size(), f.source.data(), 0, bones.data(),
                                              (uint32_t)bones.size(), verts.data(), (uint32_t)verts.size()));
        benchmark::ClobberMemory();
    });
    state.counters["per_vertex"] = time_per((double)f.rig.vertices.size());
}

// Every part of the rig converted into its own frame, as a host does once per
// frame; the vertices are gathered beforehand so only the conversion is timed.
void BM_to_part(benchmark::State &state, RigFn rig) {
    const Fixture &f = rig();
    std::vector<std::vector<float>> gathered;
    std::vector<zkit::Mat34> frames;
    size_t total = 0;
    for (size_t p = 0; p < f.rig.parts.size(); ++p) {
        std::vector<float> in;
        for (uint32_t idx : f.rig.parts[p]) in.insert(in.end(), &f.verts[6 * idx], &f.verts[6 * idx + 6]);
        total += f.rig.parts[p].size();
        gathered.push_back(std::move(in));
        frames.push_back(zkit::rotation34(1, 1, (float)p, 0.1f * (float)p, 0.5f, (float)p, -1.0f));
    }
    std::vector<float> out(6 * 256);
    for (auto _ : state) {
        for (size_t p = 0; p < gathered.size(); ++p)
            benchmark::DoNotOptimize(zrv_to_part(frames[p].m, gathered[p].data(),
                                                 (uint32_t)(gathered[p].size() / 6), out.data()));
        benchmark::ClobberMemory();
    }
    state.counters["per_vertex"] = time_per((double)total);
}

BENCHMARK_CAPTURE(BM_to_part, largest, largest)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_to_part, typical, typical)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    static const std::vector<Api> apis = load_paths();
    typedef void (*Bench)(benchmark::State &, RigFn, const Api &, const std::string &);
    struct Kind {
        const char *name;
        Bench fn;
        benchmark::TimeUnit unit;
    };
    const Kind kinds[] = {{"validate", BM_validate, benchmark::kNanosecond},
                          {"pose", BM_pose, benchmark::kNanosecond},
                          {"evaluate", BM_evaluate, benchmark::kMicrosecond}};
    const std::pair<const char *, RigFn> rigs[] = {{"largest", largest}, {"typical", typical}};
    for (const Kind &kind : kinds)
        for (const auto &rig : rigs)
            for (const Api &api : apis) {
                const std::string group = std::string(kind.name) + "/" + rig.first;
                benchmark::RegisterBenchmark((group + "/" + api.path).c_str(), kind.fn, rig.second, api, group)
                    ->Unit(kind.unit);
            }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
