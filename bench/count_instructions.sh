#!/usr/bin/env bash
# Instructions per call of zrv_validate and zrv_evaluate, per vertex and per
# weight record, on the two benchmark rigs, counted by callgrind (the counts
# do not move with the machine's load, unlike times). Every library of a
# `bench` build that valgrind can run: portable, sse2, avx2 and the dispatched
# one (valgrind's CPU has no AVX-512, so the dispatched library takes AVX2
# under it and the pinned AVX-512 copy cannot run).
#   bench/count_instructions.sh [LIBRARY_DIR]    (default build/bench)
# LIBRARY_DIR may hold another build's libraries (an earlier commit's bench
# build): the calls are made by this tree's build/bench/bench_calls.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath "${1:-build/bench}")
calls_bin=build/bench/bench_calls
[ -x "$calls_bin" ] || { echo "build $calls_bin first (cmake --build --preset bench --target bench_calls)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is missing (Debian package valgrind)" >&2; exit 2; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zoravel-count.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
calls=3
# vertices and weight records of the two rigs (bench_rigs.h)
declare -A vertices=([largest]=8192 [typical]=3000)
records() { "$calls_bin" --write "$tmp" && node -e '
  const b = require("fs").readFileSync(process.argv[1]);
  console.log(b.readUInt32LE(20));' "$tmp/$1.zrv"; }
declare -A weights=([largest]=$(records largest) [typical]=$(records typical))
printf '%-22s %-9s %-8s %14s %12s %12s\n' library export rig "per call" "per vertex" "per record"
for lib in libzoravel_portable.so libzoravel_sse2.so libzoravel_avx2.so libzoravel.so; do
  for fn in validate evaluate; do
    for rig in largest typical; do
      out="$tmp/cg.out"
      valgrind --tool=callgrind --toggle-collect="zrv_$fn" --callgrind-out-file="$out" \
        "$calls_bin" "$dir/$lib" count "$fn" "$rig" "$calls" >/dev/null 2>&1
      ir=$(awk '/^summary:/ {print $2}' "$out")
      awk -v lib="$lib" -v fn="$fn" -v rig="$rig" -v ir="$ir" -v c="$calls" -v v="${vertices[$rig]}" \
        -v w="${weights[$rig]}" 'BEGIN {printf "%-22s %-9s %-8s %14.0f %12.1f %12.1f\n", lib, fn, rig, ir / c, ir / c / v, ir / c / w}'
    done
  done
done
