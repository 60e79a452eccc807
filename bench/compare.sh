#!/usr/bin/env bash
# This tree's library against an earlier commit's, in one session: both
# `bench` builds' bench_core, RUNS runs of each alternating (earlier first),
# pinned to one CPU, zrv_validate and zrv_evaluate on both rigs and every
# path; prints the load average before and after and a table of CPU time per
# path, best run then the median in brackets, earlier -> this tree.
#   bench/compare.sh [BASE_COMMIT] [RUNS]   (default: the merge base with main, 5 runs)
# The earlier commit is built from `git archive` in build/compare/<commit>
# (once; later calls reuse it).
set -euo pipefail
cd "$(dirname "$0")/.."
base=$(git rev-parse --short "${1:-$(git merge-base HEAD main)}")
runs=${2:-5}
min_time=${ZRV_BENCH_MIN_TIME:-0.3}
filter='(validate|evaluate)/(largest|typical)/'
src=build/compare/$base
if [ ! -x "$src/build/bench/bench_core" ]; then
  rm -rf "$src" && mkdir -p "$src"
  git archive "$base" | tar -x -C "$src"
  (cd "$src" && cmake --preset bench >/dev/null && cmake --build --preset bench -j"$(nproc)" --target bench_core >/dev/null)
fi
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" --target bench_core >/dev/null
out=$(mktemp -d "${TMPDIR:-/tmp}/zoravel-compare.XXXXXX")
trap 'rm -rf "$out"' EXIT
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= runs; ++r)); do
  for side in base head; do
    bin=build/bench/bench_core
    [ "$side" = base ] && bin=$src/build/bench/bench_core
    taskset -c 1 "$bin" --benchmark_min_time="$min_time" --benchmark_filter="$filter" \
      --benchmark_out="$out/$side.$r.json" --benchmark_out_format=json >/dev/null
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$base -> $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src include || echo ' (with uncommitted changes)'), $runs runs each, CPU time"
node bench/compare_table.mjs "$out"
