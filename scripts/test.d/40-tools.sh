#!/usr/bin/env bash
# Authoring tools, beyond their unit tests (which ctest runs with the rest):
#
#  1. `zrv check` on every fuzz seed blob of fuzz/make_seeds (valid blobs and
#     one blob per validation rule): its record-level diagnostics are written
#     apart from the library, and zrv exits 2 when the first defect they name
#     does not carry zrv_validate's status; here every seed must give 0 or 1,
#     with and without --all, except the header's defects (seeds s01_*: short,
#     wrong magic, version or total_size), which the blob reader refuses
#     before reading the rest: exit 2 with one line.
#  2. The importer's libFuzzer targets (ASan, UBSan): the inputs kept in
#     tools/fuzz/regressions/ replayed, then fuzz_import (glTF and IQM, an IQM
#     file's animations made into motions) for ZRV_IMPORT_FUZZ_SECONDS
#     (default 16) from the small glTF and IQM files in tools/fuzz/seeds/
#     (written by the importer tests' helpers, rule_*.iqm each one rule or
#     branch of the IQM reader, and a small BVH capture), the
#     minetest character, Debian's simple_skin.gltf and the
#     sample walk's motion file (the same bytes also go to the BVH reader,
#     with a motion made from it, and to the motion file reader); then fuzz_assimp (scene
#     streams from the reader's child process, and FBX/B3D files read through
#     it) for ZRV_ASSIMP_FUZZ_SECONDS (default 8) from tools/fuzz/scene_seeds/
#     and Debian's test models.
#  3. The importer's mesh stages (part packing, simplification, the metadata
#     reader) on arbitrary meshes under libFuzzer for ZRV_MESH_FUZZ_SECONDS
#     (default 6) from the small meshes in tools/fuzz/mesh_seeds/.
#     The stages after reading (mesh stages included) are shared by the glTF
#     and assimp targets, so the glTF target's former 30 s are split between
#     the three; the targets build in one project and share their objects.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
zrv=build/linux/zrv
fuzz_build=${ZRV_FUZZ_BUILD:-build/fuzz}
import_build=${ZRV_IMPORT_FUZZ_BUILD:-build/fuzz_import}
seconds=${ZRV_IMPORT_FUZZ_SECONDS:-16}
assimp_seconds=${ZRV_ASSIMP_FUZZ_SECONDS:-8}
mesh_seconds=${ZRV_MESH_FUZZ_SECONDS:-6}
jobs=${ZRV_JOBS:-$(nproc)}
fail() { echo "tools FAILED: $*" >&2; exit 1; }

# fuzz TARGET SECONDS MAX_LEN CORPUS: one libFuzzer run, its crash (with the
# log's tail) a failure of the step.
fuzz() {
  local log=$import_build/$1.log runs
  echo "-- $1: $2 s from $(ls "$4" | wc -l) seeds"
  if ! "$import_build/$1" -max_total_time="$2" -max_len="$3" -print_final_stats=1 \
      -artifact_prefix="$root/$import_build/artifacts/" "$4" >"$log" 2>&1; then
    grep -v -E '^#[0-9]+ +(NEW|REDUCE|pulse)' "$log" | tail -n 40 >&2
    fail "$1 found a crash or a failed check (log $log)"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "   $runs runs"
}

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
    case $(basename "$f") in
      s01_*) [ "$rc" -eq 2 ] && [ "$(wc -l <"$tmp/out")" -eq 1 ] && grep -q "^zrv: $f: " "$tmp/out" ||
        { cat "$tmp/out" >&2; fail "zrv check $all $(basename "$f") exited $rc, not 2 with one line"; } ;;
      *) [ "$rc" -le 1 ] || { cat "$tmp/out" >&2; fail "zrv check $all $(basename "$f") exited $rc"; } ;;
    esac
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
fuzz "fuzz_import" "$seconds" 200000 "$tmp/corpus"

mkdir -p "$tmp/assimp_corpus"
cp tools/fuzz/scene_seeds/* /usr/share/assimp/models/FBX/huesitos.fbx \
   /usr/share/games/minetest/games/minetest_game/mods/player_api/models/character.b3d "$tmp/assimp_corpus/"
fuzz "fuzz_assimp" "$assimp_seconds" 200000 "$tmp/assimp_corpus"

# 3. The mesh stages under libFuzzer.
mkdir -p "$tmp/mesh_corpus"
cp tools/fuzz/mesh_seeds/* "$tmp/mesh_corpus/"
fuzz "fuzz_mesh_stages" "$mesh_seconds" 8000 "$tmp/mesh_corpus"
echo "tools passed"
