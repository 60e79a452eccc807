#!/usr/bin/env bash
# Hardening: memory safety of every export under sanitizers and fuzzing.
#
#  1. The unit tests built with clang under AddressSanitizer and
#     UndefinedBehaviorSanitizer (preset asan: library and tests instrumented).
#     The authoring tools are left out of this build: their hostile input
#     (model files) is fuzzed under the same sanitizers by 40-tools.sh, and
#     compiling the glTF parser instrumented would cost well over a minute.
#  2. Each libFuzzer target in fuzz/ for a bounded time that matches what it
#     still finds per run: fuzz_validate 10 s (it stops finding new paths
#     after a few seconds), fuzz_host_road 30 s; ZRV_FUZZ_SECONDS sets one
#     time for both. The seeds come from fuzz/make_seeds; the corpus each run
#     grows is kept in <fuzz build>/corpus/ and the next run starts from it
#     (plus the seeds), so the repository is never modified and coverage
#     accumulates across runs on one machine.
#  3. Every input kept in fuzz/regressions/ replayed through both targets.
#
# A crash or sanitizer report fails the step; the reproducer is kept in
# <fuzz build>/artifacts/ (turn it into a file under fuzz/regressions/ once the
# defect is fixed). ZRV_ASAN_BUILD and ZRV_FUZZ_BUILD place the two builds
# elsewhere (defaults build/asan, build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
asan_build=${ZRV_ASAN_BUILD:-build/asan}
fuzz_build=${ZRV_FUZZ_BUILD:-build/fuzz}
declare -A seconds=([fuzz_validate]=${ZRV_FUZZ_SECONDS:-10} [fuzz_host_road]=${ZRV_FUZZ_SECONDS:-30})
jobs=${ZRV_JOBS:-$(nproc)}

fail() { echo "hardening FAILED: $*" >&2; exit 1; }
step() { echo "-- $*"; }

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# 1. Unit tests under ASan + UBSan.
step "unit tests under AddressSanitizer + UndefinedBehaviorSanitizer ($asan_build)"
cmake --preset asan -B "$asan_build" >/dev/null
cmake --build "$asan_build" -j"$jobs"
if [ "$asan_build" = build/asan ]; then
  ctest --preset asan -j"$jobs"
else
  ctest --test-dir "$asan_build" --output-on-failure -j"$jobs"
fi

# 2. Fuzz targets from their seeds.
step "fuzz targets ($fuzz_build)"
CC=clang CXX=clang++ cmake -S fuzz -B "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$fuzz_build" -j"$jobs"
fuzz_build=$(realpath "$fuzz_build")
mkdir -p "$fuzz_build/artifacts" "$fuzz_build/logs"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zoravel-fuzz.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
"$fuzz_build/make_seeds" "$tmp/seeds" >/dev/null

for target in fuzz_validate fuzz_host_road; do
  seeds=$tmp/seeds/${target#fuzz_}
  corpus=$fuzz_build/corpus/$target
  kept=0
  [ -d "$corpus" ] && kept=$(find "$corpus" -type f | wc -l)
  mkdir -p "$corpus"
  cp "$seeds"/* "$corpus"/
  log=$fuzz_build/logs/$target.log
  step "$target: ${seconds[$target]} s from $(ls "$seeds" | wc -l) seeds and $kept inputs kept from earlier runs"
  if ! "$fuzz_build/$target" -dict="$root/fuzz/zoravel.dict" -max_total_time="${seconds[$target]}" \
      -print_final_stats=1 -artifact_prefix="$fuzz_build/artifacts/$target-" "$corpus" >"$log" 2>&1; then
    grep -v -E '^#[0-9]+ +(NEW|REDUCE|pulse)' "$log" | tail -n 40 >&2
    fail "$target found a crash or a failed check (log $log, reproducer in $fuzz_build/artifacts/)"
  fi
  last=$(grep -E ' cov: ' "$log" | tail -n 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(sed -E 's/.* cov: ([0-9]+) ft: ([0-9]+) corp: ([^ ]+).*/edges \1, features \2, corpus \3/' <<<"$last")
  echo "   $runs runs ($rate/s); $cov"
done

# 3. Regression inputs through both targets.
shopt -s nullglob
regressions=()
for f in fuzz/regressions/*; do
  case $f in *.md) ;; *) regressions+=("$root/$f") ;; esac
done
if [ ${#regressions[@]} -eq 0 ]; then
  step "no regression inputs in fuzz/regressions/"
else
  step "replaying ${#regressions[@]} regression inputs through both targets"
  for target in fuzz_validate fuzz_host_road; do
    log=$fuzz_build/logs/$target-regressions.log
    "$fuzz_build/$target" "${regressions[@]}" >"$log" 2>&1 || { tail -n 40 "$log" >&2; fail "$target on fuzz/regressions/"; }
  done
fi
echo "hardening passed"
