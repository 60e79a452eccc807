#!/usr/bin/env bash
# The benchmark command: installs what is missing, builds the `bench` preset
# (Release, Linux shared object) and runs the benchmarks. Extra arguments go to
# the benchmark program, e.g. --benchmark_filter=evaluate or
# --benchmark_format=json.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)"
exec build/bench/bench_core --benchmark_min_time=0.5 "$@"
