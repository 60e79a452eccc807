#!/usr/bin/env bash
# Authoring tools, beyond their unit tests (which ctest runs with the rest):
#
#  1. `zrv check` on every fuzz seed blob of fuzz/make_seeds (valid blobs and
#     one blob per validation rule): its record-level diagnostics are written
#     apart from the library, and zrv exits 2 when the first defect they name
#     does not carry zrv_validate's status; here every seed must give 0 or 1,
#     with and without --all.
#  2. The glTF importer's libFuzzer target (ASan, UBSan): the inputs kept in
#     tools/fuzz/regressions/ replayed, then fuzzing for
#     ZRV_IMPORT_FUZZ_SECONDS (default 30) from the small glTF files in
#     tools/fuzz/seeds/ (written by the importer tests' helper, and a small
#     BVH capture), the minetest character, Debian's simple_skin.gltf and the
#     sample walk's motion file: the same bytes also go to the BVH reader
#     (with a motion made from it) and to the motion file reader.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
zrv=build/linux/zrv
fuzz_build=${ZRV_FUZZ_BUILD:-build/fuzz}
import_build=${ZRV_IMPORT_FUZZ_BUILD:-build/fuzz_import}
seconds=${ZRV_IMPORT_FUZZ_SECONDS:-30}
jobs=${ZRV_JOBS:-$(nproc)}
fail() { echo "tools FAILED: $*" >&2; exit 1; }

[ -x "$zrv" ] || fail "$zrv is missing: run scripts/test.sh (or build the linux preset) first"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zoravel-tools.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# 1. zrv check on the fuzz seeds.
if [ ! -x "$fuzz_build/make_seeds" ]; then
  CC=clang CXX=clang++ cmake -S fuzz -B "$fuzz_build" >/dev/null
  cmake --build "$fuzz_build" -j"$jobs" --target make_seeds >/dev/null
fi
"$fuzz_build/make_seeds" "$tmp/seeds" >/dev/null
count=0 valid=0
for f in "$tmp"/seeds/validate/*; do
  for all in "" --all; do
    rc=0
    "$zrv" check "$f" $all >"$tmp/out" 2>&1 || rc=$?
    [ "$rc" -le 1 ] || { cat "$tmp/out" >&2; fail "zrv check $all $(basename "$f") exited $rc"; }
  done
  [ "$rc" -eq 0 ] && valid=$((valid + 1))
  count=$((count + 1))
done
echo "-- zrv check agrees with zrv_validate on $count seed blobs ($valid valid)"

# 2. The importer under libFuzzer.
CC=clang CXX=clang++ cmake -S tools/fuzz -B "$import_build" >/dev/null
cmake --build "$import_build" -j"$jobs" >/dev/null
mkdir -p "$tmp/corpus" "$import_build/artifacts"
cp tools/fuzz/seeds/* tests/data/minetest/character.glb tools/data/sample_walk.zrvm "$tmp/corpus/"
cp /usr/share/assimp/models/glTF2/simple_skin/simple_skin.gltf "$tmp/corpus/"
# Inputs that once failed (tools/fuzz/regressions/) first, then the fuzzing.
shopt -s nullglob
regressions=(tools/fuzz/regressions/*)
if [ ${#regressions[@]} -gt 0 ]; then
  "$import_build/fuzz_import" "${regressions[@]}" >"$import_build/regressions.log" 2>&1 \
    || { tail -n 30 "$import_build/regressions.log" >&2; fail "fuzz_import on tools/fuzz/regressions/"; }
  echo "-- fuzz_import: ${#regressions[@]} regression inputs replayed"
fi
log=$import_build/fuzz_import.log
echo "-- fuzz_import: ${seconds} s from $(ls "$tmp/corpus" | wc -l) seeds"
if ! "$import_build/fuzz_import" -max_total_time="$seconds" -max_len=200000 -print_final_stats=1 \
    -artifact_prefix="$root/$import_build/artifacts/" "$tmp/corpus" >"$log" 2>&1; then
  grep -v -E '^#[0-9]+ +(NEW|REDUCE|pulse)' "$log" | tail -n 40 >&2
  fail "fuzz_import found a crash or a failed check (log $log)"
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
echo "   $runs runs"
echo "tools passed"
