#!/usr/bin/env bash
# The zrv command line end to end: exit codes, one-line errors, nothing
# written on failure, an existing output replaced only whole, --help on every
# subcommand, the import -> check -> info -> render road on Debian's
# minetest character, motion capture (Debian's BVH files, when
# assimp-testmodels is there) -> motion file -> render --motion --gif, IQM
# files (Debian's Mr. Fixit, whole, cut, lying and without its mesh), the
# frictions a new user met (each a case below), and pictures looked at by
# tools/tests/pictures.py: framed, of the size and view asked for, the GIF as
# clean as the PNG.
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
expect_rc 0 "--help" "$zrv" --help
head -n 1 "$tmp/out" | grep -q "check, info, import, render and motion" || bad "zrv --help's first line: $(head -n 1 "$tmp/out")"
expect_rc 2 "unknown subcommand" "$zrv" frobnicate
one_line_error "unknown subcommand"
grep -q "unknown subcommand 'frobnicate' (the subcommands are check, info, import, render, motion)" "$tmp/err" || bad "unknown subcommand: $(cat "$tmp/err")"
expect_rc 2 "no subcommand" "$zrv"
grep -qx "zrv: no subcommand: give one of check, info, import, render, motion; try 'zrv --help'" "$tmp/err" || bad "no subcommand: $(cat "$tmp/err")"
expect_rc 2 "misspelt subcommand" "$zrv" imprt x.glb -o x.zrv
grep -q "^zrv: unknown subcommand 'imprt' (did you mean 'import'?)" "$tmp/err" || bad "misspelt subcommand: $(cat "$tmp/err")"
for flag in --version -V; do
  expect_rc 0 "$flag" "$zrv" $flag
  grep -q "^zrv 2\.0\.2, library interface revision 0x20002 (2\.0\.2)$" "$tmp/out" || bad "$flag prints: $(cat "$tmp/out")"
done

# Import with the map, then check, info and render the result.
map=$data/minetest/character_map.json
expect_rc 0 "import minetest" "$zrv" import "$data/minetest/character.glb" -o "$tmp/mt.zrv" --map "$map" --report
grep -q "8 bones, 168 vertices" "$tmp/out" || bad "import summary: $(head -n 1 "$tmp/out")"
grep -q "self-check: .*its own rest as a motion frame within" "$tmp/out" || bad "import report has no self-check line"
expect_rc 0 "check the import" "$zrv" check "$tmp/mt.zrv"
expect_rc 0 "info" "$zrv" info "$tmp/mt.zrv" --json
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["bone_count"]==8 and d["vertex_count"]==168 and abs(d["height"]-1.7)<1e-4 and d["metadata"] and d["bones"][2]["name"]=="Arm_Left" and d["parts"][3]["region"]==3, d' "$tmp/out" \
  || bad "info --json"
expect_rc 0 "info names the bones" "$zrv" info "$tmp/mt.zrv"
grep -q "^ *3 Arm_Right: joint 3" "$tmp/out" || bad "info shows no bone names: $(cat "$tmp/out")"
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
expect_rc 2 "unit scale out of range" "$zrv" import "$data/minetest/character.glb" -o "$tmp/x.zrv" --map "$map" --unit-scale 1e30
grep -q "above 1e-6 and below 1e6, not '1e30'" "$tmp/err" || bad "unit scale message: $(cat "$tmp/err")"

# A map file at fault is named in its own error, not under the model's name.
echo '{"joints": {"0": "Nope"}}' >"$tmp/nope_map.json"
expect_rc 2 "map names a missing node" "$zrv" import "$data/minetest/character.glb" -o "$tmp/x.zrv" --map "$tmp/nope_map.json"
grep -qx "zrv: $tmp/nope_map.json: joint 0: no node is named 'Nope' (in $data/minetest/character.glb)" "$tmp/err" \
  || bad "map error: $(cat "$tmp/err")"

# No output may be an input, under whatever name: each case exits 2 with one
# line naming the input, and the input is left as it was. The model here is
# a .gltf with its buffer in a .bin beside it, cut from the minetest GLB.
mkdir -p "$tmp/in"
python3 - "$data/minetest/character.glb" "$tmp/in/model.gltf" "$tmp/in/model.bin" <<'PY'
import json, struct, sys
b = open(sys.argv[1], 'rb').read()
n, = struct.unpack_from('<I', b, 12)
doc = json.loads(b[20:20 + n])
m, = struct.unpack_from('<I', b, 20 + n)
doc['buffers'][0]['uri'] = 'model.bin'
open(sys.argv[2], 'w').write(json.dumps(doc))
open(sys.argv[3], 'wb').write(b[28 + n:28 + n + m])
PY
cp "$map" "$tmp/in/map.json"
cp "$data/../../tools/data/source_skeleton.json" "$tmp/in/source.json"
ln -s model.gltf "$tmp/in/link.gltf"
ln "$tmp/in/model.gltf" "$tmp/in/hard.gltf"
base=(import "$tmp/in/model.gltf" --map "$tmp/in/map.json" --source "$tmp/in/source.json")
expect_rc 0 "the split model imports" "$zrv" "${base[@]}" -o "$tmp/split.zrv"
inputs_sum() { cat "$tmp"/in/model.gltf "$tmp"/in/model.bin "$tmp"/in/map.json "$tmp"/in/source.json | cksum; }
before=$(inputs_sum)
while IFS='|' read -r output says; do
  expect_rc 2 "output $output" "$zrv" "${base[@]}" -o "$tmp/in/$output"
  one_line_error "output $output"
  grep -q "the output is the same file as $says" "$tmp/err" || bad "output $output: $(cat "$tmp/err")"
  [ "$(inputs_sum)" = "$before" ] || bad "output $output: an input changed"
done <<'CASES'
model.gltf|the model
link.gltf|the model
hard.gltf|the model
../in/./model.gltf|the model
model.bin|an external buffer of the model
map.json|the map file
source.json|the source skeleton file
CASES

# The player's boxes are all open borders: no vertex can go, so a lower
# --max-vertices fails (with or without --no-simplify) and writes nothing.
for opt in "" --no-simplify; do
  expect_rc 2 "import --max-vertices 100 $opt" "$zrv" import "$data/minetest/character.glb" -o "$tmp/few.zrv" --map "$map" --max-vertices 100 $opt
  one_line_error "import --max-vertices 100 $opt"
  grep -q "168 vertices after welding, more than the 100 of --max-vertices" "$tmp/err" || bad "--max-vertices message: $(cat "$tmp/err")"
  [ ! -e "$tmp/few.zrv" ] || bad "a failed simplification wrote a file"
done
expect_rc 2 "import --max-vertices 0" "$zrv" import "$data/minetest/character.glb" -o "$tmp/few.zrv" --map "$map" --max-vertices 0

# Other formats: told from the bytes; what no reader takes is named.
expect_rc 2 "import a picture" "$zrv" import "$tmp/mt.png" -o "$tmp/pic.zrv"
one_line_error "import a picture"
grep -q "not a model file this importer reads (looks like PNG)" "$tmp/err" || bad "picture message: $(cat "$tmp/err")"
b3d=/usr/share/games/minetest/games/minetest_game/mods/player_api/models/character.b3d
if [ -f "$b3d" ]; then
  expect_rc 0 "import the .b3d player" "$zrv" import "$b3d" -o "$tmp/b3d.zrv" --map "$map" --facing -z --report
  grep -q "8 bones, 168 vertices" "$tmp/out" && grep -q "facing: faces +z, up +y, after a 180 degree turn about +y (the file.s front -z: given" "$tmp/out" \
    || bad "b3d import: $(head -n 3 "$tmp/out")"
fi

# IQM, read by the importer itself: Debian's Mr. Fixit imports; cut and lying
# copies of it are refused with one line and write nothing; a copy without
# its mesh (joints and the idle alone) makes a motion but no rig.
iqm=/usr/share/assimp/models/IQM/mrfixit.iqm
if [ -f "$iqm" ]; then
  expect_rc 0 "import mrfixit.iqm" "$zrv" import "$iqm" -o "$tmp/fixit.zrv" --report
  grep -q "IQM: up axis +z of the file turned to +y" "$tmp/out" || bad "IQM import report: $(head -n 3 "$tmp/out")"
  python3 - "$iqm" "$tmp" <<'PY'
import struct, sys
b = open(sys.argv[1], 'rb').read()
def with_fields(data, **fields):  # header fields by their place after the magic
    c = bytearray(data)
    for k, v in fields.items():
        struct.pack_into('<I', c, 16 + 4 * int(k[1:]), v)
    return bytes(c)
ofs_joints, = struct.unpack_from('<I', b, 16 + 4 * 14)
parent = bytearray(b)
struct.pack_into('<i', parent, ofs_joints + 48 + 4, 7)  # joint 1 under joint 7
cases = {
    'cut': b[:5000],
    'count': with_fields(b, f8=1 << 20),          # a million vertices
    'wrap': with_fields(b, f14=0xfffffff0),       # the joints 16 bytes below 2^32
    'parent': bytes(parent),
    # no meshes, vertex arrays, vertices, triangles, adjacency or bounds
    'anims': with_fields(b, f5=0, f6=0, f7=0, f8=0, f9=0, f10=0, f11=0, f12=0, f22=0),
    # and no joints: the poses and the idle alone, as a game ships them beside the model
    'nojoints': with_fields(b, f5=0, f6=0, f7=0, f8=0, f9=0, f10=0, f11=0, f12=0, f13=0, f14=0, f22=0),
}
for name, data in cases.items():
    open(f'{sys.argv[2]}/fixit_{name}.iqm', 'wb').write(data)
PY
  while IFS='|' read -r name says; do
    expect_rc 2 "import fixit_$name.iqm" "$zrv" import "$tmp/fixit_$name.iqm" -o "$tmp/fixit_$name.zrv"
    one_line_error "import fixit_$name.iqm"
    grep -qF "$says" "$tmp/err" || bad "fixit_$name.iqm: $(cat "$tmp/err")"
    [ ! -e "$tmp/fixit_$name.zrv" ] || bad "a refused IQM import wrote fixit_$name.zrv"
  done <<'CASES'
cut|the header says the file has 257808 bytes, it has 5000: cut short
count|vertex array 0 (position): 3145728 x 4 bytes at offset 1160 run past the end of the file
wrap|joints: 75 x 48 bytes at offset 4294967280 run past the end of the file
parent|joint 1 'SpineTwist': its parent 7 does not come before it
anims|no mesh, only joints and 1 animation(s): an animation file; make motions from it with zrv motion
nojoints|no mesh and no joints, only animations made for a model's joints: make motions from it with zrv motion --skeleton MODEL
CASES
  expect_rc 0 "motion from an IQM without a mesh" "$zrv" motion "$tmp/fixit_anims.iqm" -o "$tmp/fixit_idle.zrvm" --list
  grep -q "clip 0 'idle': 4.167 s" "$tmp/out" && grep -q "no mesh: the floor is the lowest joint at rest" "$tmp/out" ||
    bad "IQM animation file: $(head -n 3 "$tmp/out")"
  [ -s "$tmp/fixit_idle.zrvm" ] || bad "motion from an IQM animation file wrote nothing"
  # Poses without joints: refused alone, naming --skeleton; on Mr. Fixit, his own idle.
  expect_rc 2 "motion from poses without joints" "$zrv" motion "$tmp/fixit_nojoints.iqm" -o "$tmp/fixit_nj.zrvm"
  one_line_error "motion from poses without joints"
  grep -qF "1 animation(s) of 75 poses but no joints to play them on: an animation file made for a model; give that model with --skeleton MODEL" "$tmp/err" ||
    bad "poses without joints: $(cat "$tmp/err")"
  expect_rc 0 "motion --skeleton" "$zrv" motion "$tmp/fixit_nojoints.iqm" --skeleton "$iqm" -o "$tmp/fixit_nj.zrvm"
  expect_rc 0 "motion from mrfixit.iqm" "$zrv" motion "$iqm" -o "$tmp/fixit_own.zrvm"
  cmp -s "$tmp/fixit_nj.zrvm" "$tmp/fixit_own.zrvm" || bad "--skeleton: the idle on Mr. Fixit is not his own idle"
  # zrv info draws each bone under its parent: the nearest line above a
  # bone's that is indented less is its parent's.
  "$zrv" info "$tmp/fixit.zrv" >"$tmp/info.txt" && "$zrv" info "$tmp/fixit.zrv" --json >"$tmp/info.json" ||
    bad "zrv info on Mr. Fixit"
  python3 - "$tmp/info.txt" "$tmp/info.json" <<'PY' || bad "zrv info: a bone is not drawn under its parent"
import json, re, sys
parent = {b["index"]: b["parent"] for b in json.load(open(sys.argv[2]))["bones"]}
lines = open(sys.argv[1]).read().split("bones     (")[1].split("\nparts")[0].split("\n")[1:]
stack, seen = [], []
for line in lines:
    indent, bone = re.match(r" {10}( *)(\d+)", line).groups()
    depth, bone = len(indent) // 2, int(bone)
    del stack[depth:]
    assert (stack[-1] if stack else -1) == parent[bone], line
    stack.append(bone), seen.append(bone)
assert sorted(seen) == sorted(parent), "not every bone drawn once"
PY
fi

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

# A file that is no rig blob is unusable (2), and the message says what it is.
: >"$tmp/empty.zrv"
while IFS='|' read -r sub file says; do
  expect_rc 2 "$sub $file" "$zrv" $sub "$file"
  one_line_error "$sub $file"
  grep -qF "$says" "$tmp/err" || bad "$sub $file: $(cat "$tmp/err")"
done <<CASES
check|$tmp/empty.zrv|empty file (0 bytes), not a rig blob
info|$tmp/empty.zrv|empty file (0 bytes), not a rig blob
check|$data/minetest/character.glb|this is a model (binary glTF); make a rig with zrv import
info|$tmp/in/model.gltf|this is a model (glTF JSON); make a rig with zrv import
render -o $tmp/r.png|$data/minetest/character.glb|this is a model (binary glTF); make a rig with zrv import
check|$map|this is JSON text, not a rig blob
CASES
head -c 5000 "$tmp/mt.zrv" >"$tmp/cut.zrv"
expect_rc 2 "check a cut blob" "$zrv" check "$tmp/cut.zrv"
rig_bytes=$(wc -c <"$tmp/mt.zrv")
grep -q "cut.zrv: the header says the blob has $rig_bytes bytes (total_size) but the file has 5000: cut short" "$tmp/err" || bad "cut blob: $(cat "$tmp/err")"

# Out of memory is a one-line error: a 3 GiB file with a real header (its
# total_size says 3 GiB, so it must be read) under a 1.5 GB address space,
# and one whose header does not match it, refused before it is read.
{ head -c 8 "$tmp/mt.zrv"; printf '\000\000\000\300'; tail -c +13 "$tmp/mt.zrv"; } >"$tmp/big.zrv"  # total_size 3 << 30
truncate -s 3G "$tmp/big.zrv"
expect_rc 2 "out of memory" bash -c 'ulimit -v 1500000; exec "$@"' - "$zrv" check "$tmp/big.zrv"
one_line_error "out of memory"
grep -q "big.zrv: 3221225472 bytes: not enough memory to read it" "$tmp/err" || bad "out of memory: $(cat "$tmp/err")"
cp "$tmp/mt.zrv" "$tmp/padded.zrv" && truncate -s 3G "$tmp/padded.zrv"
expect_rc 2 "a huge padded blob" bash -c 'ulimit -v 1500000; exec "$@"' - "$zrv" info "$tmp/padded.zrv"
grep -q "padded.zrv: the header says the blob has $rig_bytes bytes (total_size) but the file has 3221225472: something appended" "$tmp/err" \
  || bad "huge padded blob: $(cat "$tmp/err")"
rm -f "$tmp/big.zrv" "$tmp/padded.zrv"

# render: every output looked at before anything is written.
mkdir -p "$tmp/pictures"
expect_rc 0 "render to A.PNG" "$zrv" render "$tmp/mt.zrv" -o "$tmp/A.PNG" --pose rest
head -c 8 "$tmp/A.PNG" | od -An -c | grep -q 'P   N   G' || bad "render -o A.PNG wrote no PNG"
while IFS='|' read -r args says; do
  # shellcheck disable=SC2086  # the arguments are words
  expect_rc 2 "render $args" "$zrv" render "$tmp/mt.zrv" $args
  one_line_error "render $args"
  grep -qF "$says" "$tmp/err" || bad "render $args: $(cat "$tmp/err")"
done <<CASES
-o $tmp/pictures|$tmp/pictures: is a folder, not a file name; name the file inside it, for example $tmp/pictures/mt.png (nothing was written)
-o $tmp/pictures/a.jpg|$tmp/pictures/a.jpg: this build writes PNG pictures; name the output $tmp/pictures/a.png
-o $tmp/pictures/a.png --obj $tmp/nodir/a.obj|$tmp/nodir/a.obj: folder $tmp/nodir does not exist (nothing was written)
--obj $tmp/mt.zrv|$tmp/mt.zrv: the output is the same file as the rig blob $tmp/mt.zrv
|render: nothing to write: give -o OUT.png, --gif OUT.gif and/or --obj OUT.obj
CASES
[ -z "$(ls "$tmp/pictures")" ] || bad "a refused render wrote $(ls "$tmp/pictures")"
cmp -s "$tmp/mt.zrv" "$tmp/keep.zrv" || bad "render changed its rig blob"

# Motion: a BVH capture into a motion file, played on the import; bad
# motion input gets one line and writes nothing.
bvh=/usr/share/assimp/models/BVH/01_03.bvh
if [ -f "$bvh" ]; then
  expect_rc 0 "motion --list" "$zrv" motion "$bvh" -o "$tmp/m.zrvm" --fps 30 --list
  grep -q "joint 5 right hand <- 'RightHand' (by name 'RightHand')" "$tmp/out" || bad "motion --list: $(head -n 3 "$tmp/out")"
  grep -q "1128 frames at 30 per second" "$tmp/out" || bad "motion summary: $(tail -n 1 "$tmp/out")"
  grep -q "^clip 0: 4511 frames at 120 per second" "$tmp/out" || bad "motion --list: $(head -n 1 "$tmp/out")"
  expect_rc 0 "render --motion --gif" "$zrv" render "$tmp/mt.zrv" --motion "$tmp/m.zrvm" -o "$tmp/m.png" --gif "$tmp/m.gif" --every 30
  head -c 6 "$tmp/m.gif" | grep -q 'GIF89a' || bad "render --gif wrote no GIF"
  grep -q "38 frames" "$tmp/out" || bad "render --gif frame count: $(cat "$tmp/out")"
  expect_rc 2 "motion, clip 1 of a BVH" "$zrv" motion "$bvh" -o "$tmp/clip.zrvm" --clip 1
  one_line_error "motion, clip 1 of a BVH"
  [ ! -e "$tmp/clip.zrvm" ] || bad "a refused motion wrote a file"
  # The report: every segment, then the feet in the capture's planted frames.
  expect_rc 0 "motion --report" "$zrv" motion "$bvh" --rig "$tmp/mt.zrv" --report
  for line in "^  thigh.L  median" "^  shin.R " "^  slide: 0\.[0-9]* of them faster than 0.1 heights/s (the capture's own: 0\.[0-9]*)" \
              "^  ground: the foot's lowest vertex above the rest floor, median -\?[0-9.]* %, 5th percentile" "^  drift within a contact: median"; do
    grep -q "$line" "$tmp/out" || bad "motion --report has no '$line': $(cat "$tmp/out")"
  done
  expect_rc 2 "motion --report without --rig" "$zrv" motion "$bvh" --report
  one_line_error "motion --report without --rig"
  expect_rc 2 "motion --report at another rate" "$zrv" motion "$bvh" --rig "$tmp/mt.zrv" --report --fps 30 -o "$tmp/rate.zrvm"
  one_line_error "motion --report at another rate"
  [ ! -e "$tmp/rate.zrvm" ] || bad "a refused report wrote a motion"
fi
expect_rc 2 "motion --report of a clip" "$zrv" motion "$data/minetest/character.glb" --map "$map" --rig "$tmp/mt.zrv" --report
one_line_error "motion --report of a clip"
cp "$map" "$tmp/map_copy.json"
expect_rc 2 "motion over its map file" "$zrv" motion "$data/minetest/character.glb" --map "$tmp/map_copy.json" -o "$tmp/map_copy.json"
grep -q "the output is the same file as the map file" "$tmp/err" || bad "motion over its map: $(cat "$tmp/err")"
cmp -s "$map" "$tmp/map_copy.json" || bad "motion overwrote its map file"
# A model's own clip: the minetest character's walk, played on its import.
expect_rc 0 "motion from a model's clip" "$zrv" motion "$data/minetest/character.glb" --map "$map" -o "$tmp/clip.zrvm" --list
grep -q "clip 0 'anim': 3.667 s" "$tmp/out" && grep -q "111 frames at 30 per second" "$tmp/out" || bad "clip motion: $(head -n 2 "$tmp/out")"
expect_rc 2 "motion, a clip the model lacks" "$zrv" motion "$data/minetest/character.glb" --map "$map" -o "$tmp/none.zrvm" --clip run
one_line_error "motion, a clip the model lacks"
grep -q "no clip 'run'" "$tmp/err" || bad "missing clip message: $(cat "$tmp/err")"
# A clip of a model read through assimp: the DirectX dancer's.
dancer=/usr/share/assimp/models/X/BCN_Epileptic.X
if [ -f "$dancer" ]; then
  expect_rc 0 "motion from a DirectX clip" "$zrv" motion "$dancer" -o "$tmp/x.zrvm" --list
  grep -q "clip 0 'Epileptisch': 3.300 s, 171 channels" "$tmp/out" && grep -q "100 frames at 30 per second" "$tmp/out" ||
    bad "DirectX clip motion: $(head -n 1 "$tmp/out"); $(tail -n 1 "$tmp/out")"
fi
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

# Frictions a new user met: each is now one line that says what the file is
# or what to do, and nothing is written.
printf 'HIERARCHY\nROOT Hips\n{\n}\n' >"$tmp/capture.bvh"
mt_glb=$data/minetest/character.glb
while IFS='|' read -r args says; do
  # shellcheck disable=SC2086  # the arguments are words
  expect_rc 2 "zrv $args" "$zrv" $args
  grep -qxF "zrv: $says" "$tmp/err" || bad "zrv $args: $(cat "$tmp/err")"
done <<CASES
import $mt_glb --map $map -o $tmp/nodir/p.zrv|$tmp/nodir/p.zrv: folder $tmp/nodir does not exist (nothing was written)
motion $mt_glb --map $map -o $tmp/nodir/p.zrvm|$tmp/nodir/p.zrvm: folder $tmp/nodir does not exist (nothing was written)
render $tmp/mt.zrv -o $tmp/nodir/p.png|$tmp/nodir/p.png: folder $tmp/nodir does not exist (nothing was written)
motion $mt_glb --map $map -o $tmp/f.zrvm --clip run|$mt_glb: no clip 'run'; the file has 1: 0 'anim' (or all)
render $tmp/mt.zrv --motion $tmp/capture.bvh -o $tmp/f.png|$tmp/capture.bvh: this is BVH motion capture; make a motion file with zrv motion
render $tmp/clip.zrvm -o $tmp/f.png|$tmp/clip.zrvm: this is a motion file; pass it with --motion
render $tmp/mt.zrv --motion $tmp/mt.zrv -o $tmp/f.png|$tmp/mt.zrv: this is a rig blob, not a motion file
import $tmp/clip.zrvm -o $tmp/f.zrv|$tmp/clip.zrvm: this is a motion file, not a model
import $tmp/mt.zrv -o $tmp/f.zrv|$tmp/mt.zrv: this is a rig blob, not a model
import $tmp/capture.bvh -o $tmp/f.zrv|$tmp/capture.bvh: this is BVH motion capture, not a model; make a motion file with zrv motion
motion $tmp/clip.zrvm -o $tmp/f.zrvm|$tmp/clip.zrvm: this is a motion file, not a model
motion $tmp/capture.bvh -o $tmp/f.zrvm --skin 1|motion: --skin chooses a character of a model; a BVH file holds one skeleton
motion $tmp/capture.bvh -o $tmp/f.zrvm --skeleton $mt_glb|motion: --skeleton is for an IQM animation file without joints; a BVH file holds its own joints
motion $mt_glb -o $tmp/f.zrvm --skeleton $mt_glb|$mt_glb: --skeleton plays an IQM animation file (poses without joints) on a model; this is no IQM file
render $tmp/mt.zrv -o $tmp/f.png --frame 43|render: --frame 43 is past the motion's last frame, 42
render $tmp/mt.zrv -o $tmp/f.png --pose rest --frame 1|render: --frame 1: a still pose has frame 0 only
render $tmp/mt.zrv -o $tmp/f.png --frame 1 --every 2|render: give one of --frames, --every and --frame
render $tmp/mt.zrv -o $tmp/f.png --size 20x20|render: --size takes WIDTHxHEIGHT in pixels, each 64 to 2048, not '20x20'
CASES
[ ! -e "$tmp/nodir" ] && [ -z "$(ls "$tmp" | grep '^f\.')" ] || bad "a refused command wrote a file"
# Clip names are matched in any case (the exact name first).
expect_rc 0 "--clip in another case" "$zrv" motion "$mt_glb" --map "$map" -o "$tmp/anim.zrvm" --clip ANIM
cmp -s "$tmp/anim.zrvm" "$tmp/clip.zrvm" || bad "--clip ANIM did not pick clip 'anim'"
# Frame rates as people write them (a float 29.97 is 29.9699993).
expect_rc 0 "motion --fps 29.97" "$zrv" motion "$mt_glb" --map "$map" -o "$tmp/ntsc.zrvm" --fps 29.97
grep -q "110 frames at 29.97 per second" "$tmp/out" || bad "a frame rate of 29.97: $(cat "$tmp/out")"

# Pictures of the DirectX dancer's own dance (a wide, leaping character):
# framed in every view and every tile, the OBJ of --frame K that of a motion
# cut to frame K, the size asked for, the GIF's colours those of the PNG;
# and its extra parts spelt alike by zrv info and zrv import --report.
pictures=$(dirname "$0")/pictures.py
if [ -f "$dancer" ]; then
  expect_rc 0 "import the dancer" "$zrv" import "$dancer" -o "$tmp/bcn.zrv" --report
  legend='(part:vertices, (jK) the body region of an extra part)'
  report_parts=$(grep -F "  parts $legend: " "$tmp/out" | sed 's/.*: //')
  expect_rc 0 "info on the dancer" "$zrv" info "$tmp/bcn.zrv"
  info_parts=$(grep -F "  $legend" "$tmp/out" | sed 's/^parts *//; s/  (.*//')
  [ -n "$report_parts" ] && [ "$report_parts" = "$info_parts" ] && echo "$info_parts" | grep -qE ' 18:[0-9]+\(j[0-9]+\)' ||
    bad "extra parts: --report '$report_parts', info '$info_parts'"
  looks=()  # the pictures' checks, one run of pictures.py for them all
  for view in three-quarter front side top; do
    expect_rc 0 "render --view $view" "$zrv" render "$tmp/bcn.zrv" --motion "$tmp/x.zrvm" --frame 42 --view $view \
      --size 96x120 -o "$tmp/view_$view.png"
    grep -q "(96 x 120, 1 frame, motion $tmp/x.zrvm, $view view)" "$tmp/out" || bad "render --view $view: $(cat "$tmp/out")"
    looks+=(framed "$tmp/view_$view.png" +)
  done
  expect_rc 0 "render a sheet of the dance" "$zrv" render "$tmp/bcn.zrv" --motion "$tmp/x.zrvm" --size 64x80 -o "$tmp/dance.png"
  looks+=(framed "$tmp/dance.png" 64 80 +)
  expect_rc 0 "render --frame 42 --gif --obj --size" "$zrv" render "$tmp/bcn.zrv" --motion "$tmp/x.zrvm" --frame 42 \
    -o "$tmp/f42.png" --gif "$tmp/f42.gif" --obj "$tmp/f42.obj" --size 160x200
  looks+=(size "$tmp/f42.png" 160 200 + gif-like-png "$tmp/f42.gif" "$tmp/f42.png")
  python3 "$pictures" "${looks[@]}" >"$tmp/looks" || bad "pictures: $(tr '\n' ';' <"$tmp/looks")"
  # The dance cut to its frame 42 alone: header (frame count 1), then that frame.
  x=$tmp/x.zrvm
  { head -c 8 "$x"; printf '\001\000\000\000'; tail -c +13 "$x" | head -c 12; tail -c +$((24 + 864 * 42 + 1)) "$x" | head -c 864; } >"$tmp/x42.zrvm"
  expect_rc 0 "render a motion cut to frame 42" "$zrv" render "$tmp/bcn.zrv" --motion "$tmp/x42.zrvm" --obj "$tmp/x42.obj"
  [ "$(grep -c '^v ' "$tmp/f42.obj")" -gt 0 ] && cmp -s <(grep -v '^#' "$tmp/f42.obj") <(grep -v '^#' "$tmp/x42.obj") ||
    bad "--frame 42 --obj is not the mesh of frame 42"
fi

[ "$failures" -eq 0 ] && echo "zrv command line: all checks passed"
exit $((failures > 0))
