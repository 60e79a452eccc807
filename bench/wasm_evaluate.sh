#!/usr/bin/env bash
# zrv_evaluate on the two benchmark rigs: every native path (the `bench`
# build's pinned copies, the portable one being the modules' own reading, and
# the dispatched library, bench_calls) and both
# WebAssembly modules under Node (bench_evaluate.mjs), each timed per call
# with nothing copied, pinned to one CPU, alternating native and WebAssembly.
#   bench/wasm_evaluate.sh [RUNS]     (default 15 runs per library and rig)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-15}
{ cmake --preset bench && cmake --build --preset bench -j"$(nproc)" --target bench_calls &&
  cmake --preset wasm && cmake --build --preset wasm -j"$(nproc)"; } >/dev/null
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zoravel-wasm.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
build/bench/bench_calls --write "$tmp"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for lib in libzoravel_portable.so libzoravel_sse2.so libzoravel_avx2.so libzoravel_avx512.so libzoravel.so; do
  [ "$lib" = libzoravel_avx2.so ] && ! grep -qw avx2 /proc/cpuinfo && continue
  [ "$lib" = libzoravel_avx512.so ] && ! grep -qw avx512vl /proc/cpuinfo && continue
  for rig in largest typical; do taskset -c 1 build/bench/bench_calls "build/bench/$lib" time "$rig" "$runs"; done
done
for m in zoravel.wasm zoravel-baseline.wasm; do
  taskset -c 1 node bench/bench_evaluate.mjs "$tmp" "build/wasm/$m" "$runs"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
