#!/usr/bin/env bash
# The zrv command line end to end: exit codes, one-line errors, nothing
# written on failure, an existing output replaced only whole, --help on every
# subcommand, the import -> check -> info -> render road on Debian's
# minetest character, and motion capture (Debian's BVH files, when
# assimp-testmodels is there) -> motion file -> render --motion --gif.
#   check_cli.sh <zrv> <tests/data dir> <scratch dir>
set -uo pipefail
zrv=$1 data=$2 tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp"
failures=0
bad() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
expect_rc() {  # expected-rc description command...
  local want=$1 what=$2; shift 2
  "$@" >"$tmp/out" 2>"$tmp/err"; local rc=$?
  [ "$rc" -eq "$want" ] || bad "$what: exit $rc, expected $want ($(head -c 300 "$tmp/err"))"
}
one_line_error() {  # description
  [ "$(wc -l <"$tmp/err")" -eq 1 ] && grep -q '^zrv: ' "$tmp/err" || bad "$1: stderr is not one 'zrv: ' line: $(cat "$tmp/err")"
}

for sub in check info import render motion; do
  expect_rc 0 "$sub --help" "$zrv" "$sub" --help
  grep -q "Usage" "$tmp/out" || bad "$sub --help prints no usage"
done
expect_rc 2 "unknown subcommand" "$zrv" frobnicate
one_line_error "unknown subcommand"

# Import with the map, then check, info and render the result.
map=$data/minetest/character_map.json
expect_rc 0 "import minetest" "$zrv" import "$data/minetest/character.glb" -o "$tmp/mt.zrv" --map "$map" --report
grep -q "6 bones, 168 vertices" "$tmp/out" || bad "import summary: $(head -n 1 "$tmp/out")"
grep -q "self-check: source at rest" "$tmp/out" || bad "import report has no self-check line"
expect_rc 0 "check the import" "$zrv" check "$tmp/mt.zrv"
expect_rc 0 "info" "$zrv" info "$tmp/mt.zrv" --json
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["bone_count"]==6 and d["vertex_count"]==168 and abs(d["height"]-1.7)<1e-4, d' "$tmp/out" \
  || bad "info --json"
expect_rc 0 "render" "$zrv" render "$tmp/mt.zrv" -o "$tmp/mt.png" --obj "$tmp/mt.obj" --frames 4
head -c 8 "$tmp/mt.png" | od -An -c | grep -q 'P   N   G' || bad "render wrote no PNG"
[ "$(grep -c '^v ' "$tmp/mt.obj")" -eq 168 ] || bad "render --obj: not 168 vertices"

# A failed import writes nothing, and leaves an existing file alone.
expect_rc 2 "import without map" "$zrv" import "$data/minetest/character.glb" -o "$tmp/none.zrv"
one_line_error "import without map"
[ ! -e "$tmp/none.zrv" ] && [ -z "$(ls "$tmp" | grep -F .part)" ] || bad "a failed import left a file"
cp "$tmp/mt.zrv" "$tmp/keep.zrv"
head -c 100 "$data/minetest/character.glb" >"$tmp/cut.glb"
expect_rc 2 "truncated model" "$zrv" import "$tmp/cut.glb" -o "$tmp/keep.zrv" --map "$map"
one_line_error "truncated model"
cmp -s "$tmp/mt.zrv" "$tmp/keep.zrv" || bad "a failed import changed the existing output"
expect_rc 2 "model is a directory" "$zrv" import "$tmp" -o "$tmp/x.zrv"
one_line_error "model is a directory"

# check: 0 valid, 1 invalid with the place named, 2 unusable.
python3 - "$tmp/mt.zrv" "$tmp/broken.zrv" <<'PY'
import struct, sys
b = bytearray(open(sys.argv[1], 'rb').read())
verts, weights = struct.unpack_from('<II', b, 32)
first, = struct.unpack_from('<I', b, verts + 32 * 7 + 24)
struct.pack_into('<f', b, weights + 8 * first + 4, 0.5)   # vertex 7's only weight: 0.5
open(sys.argv[2], 'wb').write(b)
PY
expect_rc 1 "check a broken blob" "$zrv" check "$tmp/broken.zrv" --all
grep -q "status 11 ZRV_ERR_WEIGHT_SUM: vertex 7: weights of records" "$tmp/out" || bad "check message: $(cat "$tmp/out")"
expect_rc 1 "check --json" "$zrv" check "$tmp/broken.zrv" --json
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["status"]==11 and d["defects"][0]["where"].startswith("vertex")' "$tmp/out" \
  || bad "check --json output"
expect_rc 1 "info on a broken blob" "$zrv" info "$tmp/broken.zrv"
expect_rc 1 "render a broken blob" "$zrv" render "$tmp/broken.zrv" -o "$tmp/b.png"
[ ! -e "$tmp/b.png" ] || bad "render of a broken blob wrote a picture"
expect_rc 2 "check a missing file" "$zrv" check "$tmp/missing.zrv"
one_line_error "check a missing file"
expect_rc 2 "check a directory" "$zrv" check "$tmp"

# Motion: a BVH capture into a motion file, played on the import; bad
# motion input gets one line and writes nothing.
bvh=/usr/share/assimp/models/BVH/01_03.bvh
if [ -f "$bvh" ]; then
  expect_rc 0 "motion --list" "$zrv" motion "$bvh" -o "$tmp/m.zrvm" --fps 30 --list
  grep -q "joint 5 right hand <- 'RightHand' (by name)" "$tmp/out" || bad "motion --list: $(head -n 3 "$tmp/out")"
  grep -q "1128 frames at 30 per second" "$tmp/out" || bad "motion summary: $(tail -n 1 "$tmp/out")"
  expect_rc 0 "render --motion --gif" "$zrv" render "$tmp/mt.zrv" --motion "$tmp/m.zrvm" -o "$tmp/m.png" --gif "$tmp/m.gif" --every 30
  head -c 6 "$tmp/m.gif" | grep -q 'GIF89a' || bad "render --gif wrote no GIF"
  grep -q "38 frames" "$tmp/out" || bad "render --gif frame count: $(cat "$tmp/out")"
  expect_rc 2 "motion, clip 1 of a BVH" "$zrv" motion "$bvh" -o "$tmp/clip.zrvm" --clip 1
  one_line_error "motion, clip 1 of a BVH"
  [ ! -e "$tmp/clip.zrvm" ] || bad "a refused motion wrote a file"
fi
# A model's own clip: the minetest character's walk, played on its import.
expect_rc 0 "motion from a model's clip" "$zrv" motion "$data/minetest/character.glb" --map "$map" -o "$tmp/clip.zrvm" --list
grep -q "clip 0 'anim': 3.667 s" "$tmp/out" && grep -q "111 frames at 30 per second" "$tmp/out" || bad "clip motion: $(head -n 2 "$tmp/out")"
expect_rc 2 "motion, a clip the model lacks" "$zrv" motion "$data/minetest/character.glb" --map "$map" -o "$tmp/none.zrvm" --clip run
one_line_error "motion, a clip the model lacks"
grep -q "no clip 'run'" "$tmp/err" || bad "missing clip message: $(cat "$tmp/err")"
printf 'HIERARCHY\nROOT Hips\n{\n OFFSET 0 0 0\n JOINT Spine\n {\n }\n}\n' >"$tmp/nochannels.bvh"
expect_rc 2 "BVH without channels" "$zrv" motion "$tmp/nochannels.bvh" -o "$tmp/nc.zrvm"
one_line_error "BVH without channels"
grep -q "has no CHANNELS line" "$tmp/err" || bad "BVH without channels: $(cat "$tmp/err")"
[ ! -e "$tmp/nc.zrvm" ] || bad "a refused BVH wrote a motion"
head -c 1000 "$data/../../tools/data/sample_walk.zrvm" >"$tmp/cut.zrvm"
expect_rc 2 "render a truncated motion" "$zrv" render "$tmp/mt.zrv" --motion "$tmp/cut.zrvm" -o "$tmp/cut.png"
one_line_error "render a truncated motion"
grep -q "(truncated)" "$tmp/err" || bad "truncated motion message: $(cat "$tmp/err")"
[ ! -e "$tmp/cut.png" ] || bad "render of a truncated motion wrote a picture"

[ "$failures" -eq 0 ] && echo "zrv command line: all checks passed"
exit $((failures > 0))
