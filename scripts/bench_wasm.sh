#!/usr/bin/env bash
# The demo's motion (sample character, 96 frames, one zrv_evaluate each)
# through the native shared object (bench preset, bench/bench_motion.cpp) and
# through both WebAssembly modules under Node (bench/bench_motion.mjs, via the
# JavaScript package), on the same rig and poses; prints the time per frame,
# checks that all three return the same bits, and prints the ratios.
#   scripts/bench_wasm.sh [RUNS]     (default 100 runs of the 96 frames)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-100}
scripts/install-deps.sh
{ cmake --preset bench && cmake --build --preset bench --target bench_motion -j"$(nproc)" &&
  cmake --preset wasm && cmake --build --preset wasm -j"$(nproc)"; } >/dev/null
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zoravel-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
build/bench/bench_motion --write "$tmp/motion.bin" --runs "$runs" | tee "$tmp/out"
for m in zoravel.wasm zoravel-baseline.wasm; do
  node bench/bench_motion.mjs "$tmp/motion.bin" --runs "$runs" --module "build/wasm/$m" | tee -a "$tmp/out"
done
[ "$(awk '{print $NF}' "$tmp/out" | sort -u | wc -l)" = 1 ] || { echo "the builds returned different bits" >&2; exit 1; }
awk 'NR == 1 {m = $8; b = $13} NR > 1 {printf("%-21s %.2f x the native median, %.2f x its best\n", $1, $8 / m, $13 / b)}' "$tmp/out"
