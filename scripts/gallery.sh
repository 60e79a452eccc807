#!/usr/bin/env bash
# Makes the pictures of docs/gallery.md (and the README's) again from the
# test characters: every character performing one capture (CMU 01_01 from
# Debian's assimp-testmodels), one character performing another model's
# clip, and each import drawn with the sample walk. Needs build/linux (zrv,
# zoravel_demo) and Debian's assimp-testmodels; writes only into docs/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
zrv=$root/build/linux/zrv
demo=$root/build/linux/zoravel_demo
models=/usr/share/assimp/models
[ -x "$zrv" ] && [ -x "$demo" ] || { echo "build the linux preset first (cmake --build --preset linux)" >&2; exit 2; }
[ -d "$models" ] || { echo "needs Debian's assimp-testmodels" >&2; exit 2; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zoravel-gallery.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
out=$root/docs/gallery
mkdir -p "$out"
run() { echo "\$ $*" | sed "s|$root/||g; s|$tmp/||g; s|build/linux/||g"; "$@" >/dev/null; }

cd "$tmp"
# The characters.
run "$demo" --frames 1 --out demo --write-rig sample.zrv
run "$zrv" import "$root/tests/data/minetest/character.glb" --map "$root/tests/data/minetest/character_map.json" -o player.zrv
run "$zrv" import "$models/X/BCN_Epileptic.X" -o dancer.zrv
run "$zrv" import "$models/IQM/mrfixit.iqm" --height 1.6 -o mrfixit.zrv
# The motions: a capture, and the dancer's own clip.
run "$zrv" motion "$models/BVH/01_01.bvh" -o jump.zrvm
run "$zrv" motion "$models/X/BCN_Epileptic.X" -o dance.zrvm
# Every character performing the capture, facing the camera.
for c in sample player dancer mrfixit; do
  run "$zrv" render $c.zrv --motion jump.zrvm --frames 4 --view front -o "$out/${c}_cmu.png"
done
run "$zrv" render player.zrv --motion jump.zrvm --frames 60 --size 192x240 --view front --gif "$out/player_cmu.gif"
# One character performing another model's clip.
run "$zrv" render mrfixit.zrv --motion dance.zrvm --frames 4 --view front -o "$out/mrfixit_dance.png"
# Each import with the sample walk, as the importing page shows them.
run "$zrv" render player.zrv -o "$out/minetest_player.png" --frames 4
run "$zrv" render dancer.zrv -o "$out/bcn_epileptic.png" --frames 4
run "$zrv" import "$models/X/BCN_Epileptic.X" -o dancer1500.zrv --max-vertices 1500
run "$zrv" render dancer1500.zrv -o "$out/bcn_epileptic_1500.png" --frames 4
echo '{"joints":{"0":"Bone","5":"Bone.006","10":"Bone.008"}}' >huesitos_map.json
run "$zrv" import "$models/FBX/huesitos.fbx" --map huesitos_map.json -o huesitos.zrv
run "$zrv" render huesitos.zrv -o "$out/huesitos_fbx.png" --frames 4
echo '{"joints": {"0": {"node": 1}, "5": {"node": 2}, "10": {"node": 2}}}' >simple_map.json
run "$zrv" import "$models/glTF2/simple_skin/simple_skin.gltf" --map simple_map.json -o simple_skin.zrv
run "$zrv" render simple_skin.zrv -o "$out/simple_skin.png" --frames 4
run "$zrv" render player.zrv -o "$root/docs/minetest_walk.png"
echo "wrote the pictures into docs/ and docs/gallery/"
