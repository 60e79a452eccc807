// One library's zrv_validate or zrv_evaluate on the benchmark rigs
// (bench_rigs.h), loaded from a path at run time so that nothing else of
// Zoravel is in the process:
//   bench_calls LIBRARY count validate|evaluate largest|typical CALLS
//       makes CALLS calls and nothing else: run it under
//       valgrind --tool=callgrind --toggle-collect=zrv_evaluate (or
//       zrv_validate) to count the instructions of the calls
//       (bench/count_instructions.sh);
//   bench_calls LIBRARY time largest|typical RUNS
//       times zrv_evaluate like bench/bench_evaluate.mjs does in WebAssembly:
//       RUNS runs of enough calls for 20 ms each, thread CPU time, and prints
//       the median and best time per vertex;
//   bench_calls --write DIR
//       writes largest.zrv, typical.zrv and pose.bin (the 216 floats of the
//       source pose) for bench_evaluate.mjs.
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_rigs.h"
#include "rig_writer.h"
#include "zoravel.h"

namespace {

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_calls LIBRARY count validate|evaluate largest|typical CALLS\n"
                 "       bench_calls LIBRARY time largest|typical RUNS\n"
                 "       bench_calls --write DIR\n");
    std::exit(2);
}

const zbench::RigSize &rig_size(const std::string &name) {
    if (name == "largest") return zbench::kLargest;
    if (name == "typical") return zbench::kTypical;
    usage();
}

bool write_file(const std::string &path, const void *data, size_t n) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "--write") {
        const std::string dir = argv[2];
        const zkit::Blob largest = zkit::write(zbench::make_rig(zbench::kLargest));
        const zkit::Blob typical = zkit::write(zbench::make_rig(zbench::kTypical));
        const std::vector<float> pose = zbench::make_source_pose();
        if (!write_file(dir + "/largest.zrv", largest.data(), largest.size()) ||
            !write_file(dir + "/typical.zrv", typical.data(), typical.size()) ||
            !write_file(dir + "/pose.bin", pose.data(), 4 * pose.size())) {
            std::fprintf(stderr, "bench_calls: cannot write into %s\n", dir.c_str());
            return 2;
        }
        return 0;
    }
    if (argc < 5) usage();
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "bench_calls: cannot load %s: %s\n", argv[1], dlerror());
        return 2;
    }
    const auto validate = (decltype(&zrv_validate))dlsym(lib, "zrv_validate");
    const auto evaluate = (decltype(&zrv_evaluate))dlsym(lib, "zrv_evaluate");
    const std::string mode = argv[2];
    const bool count = mode == "count";
    if (!validate || !evaluate || (mode != "count" && mode != "time") || (count && argc != 6)) usage();
    const bool do_evaluate = !count || std::string(argv[3]) == "evaluate";
    if (count && !do_evaluate && std::string(argv[3]) != "validate") usage();
    const zkit::Rig rig = zbench::make_rig(rig_size(argv[count ? 4 : 3]));
    const zkit::Blob blob = zkit::write(rig);
    const std::vector<float> pose = zbench::make_source_pose();
    std::vector<float> bones(12 * rig.bones.size()), verts(6 * rig.vertices.size());
    auto call = [&] {
        return do_evaluate ? evaluate(blob.data(), blob.size(), pose.data(), 0, bones.data(),
                                      (uint32_t)bones.size(), verts.data(), (uint32_t)verts.size())
                           : validate(blob.data(), blob.size());
    };
    const long n = std::atol(argv[count ? 5 : 4]);
    if (n <= 0) usage();
    if (count) {
        for (long i = 0; i < n; ++i)
            if (call() != ZRV_OK) return 1;
        return 0;
    }
    // Calls per run: enough for about 20 ms.
    long per_run = 1;
    for (double t0 = thread_seconds(); thread_seconds() - t0 < 0.005; per_run *= 2)
        for (long i = 0; i < per_run; ++i) call();
    per_run *= 4;
    std::vector<double> ns;
    for (long r = 0; r < n; ++r) {
        const double t0 = thread_seconds();
        for (long i = 0; i < per_run; ++i) call();
        ns.push_back((thread_seconds() - t0) * 1e9 / (double)per_run / (double)rig.vertices.size());
    }
    std::sort(ns.begin(), ns.end());
    std::printf("%-24s %-8s median %.2f ns per vertex, best %.2f\n", std::strrchr(argv[1], '/') ? std::strrchr(argv[1], '/') + 1 : argv[1],
                argv[3], ns[ns.size() / 2], ns[0]);
    return call() == ZRV_OK ? 0 : 1;
}
