#!/usr/bin/env bash
# WebAssembly build and JavaScript package:
#   1. builds build/wasm/zoravel.wasm and zoravel-baseline.wasm (preset wasm)
#      and runs their tests (ctest --preset wasm): the audit of both modules
#      and the package's node --test suites, with the fuzz seeds of
#      fuzz/make_seeds replayed through the module;
#   2. packs js/ with npm pack (the licence text must be in the tarball),
#      installs it into a new `npm init -y` folder and runs the Node example of
#      docs/javascript.md there, under the file name the page gives, on the
#      sample rig;
#   3. compiles js/test/types_check.ts there with tsc --strict (typescript 5
#      and Node's types from npm, into that folder only) against the package's
#      declarations, with the DOM library and without it (es2022 and Node's types);
#   4. the browser viewer (viewer/) in headless Chromium: a rig and the sample
#      walk from a local server, skinned vertices bit-identical to the native
#      library's at frame 20, the character drawn inside its projected box,
#      and a broken rig and a truncated motion refused on the page
#      (ZRV_VIEWER_SCREENSHOT=PATH keeps the page's picture, as docs/viewer.png);
#   5. the cross-host case (tests/cross_host/cross_host.cpp: a capture played
#      on two rigs through the motion core) through the package under Node and
#      in the page (in the viewer check's browser), byte for byte the C++ bytes.
# The determinism gate (20-determinism.sh) replays the conformance corpus
# through both modules under Node and in headless Chromium.
# Expects build/linux (the demo writes the sample rig); ZRV_FUZZ_BUILD names
# the fuzz build folder (default build/fuzz, shared with 30-hardening.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
jobs=${ZRV_JOBS:-$(nproc)}
fuzz_build=${ZRV_FUZZ_BUILD:-build/fuzz}

fail() { echo "wasm step FAILED: $*" >&2; exit 1; }
step() { echo "-- $*"; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zoravel-wasm.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

step "build the module (preset wasm)"
{ cmake --preset wasm && cmake --build --preset wasm -j"$jobs"; } >"$tmp/build.log" 2>&1 ||
  { cat "$tmp/build.log" >&2; fail "cannot build the WebAssembly module"; }
ls -l build/wasm/*.wasm | awk '{print "   " $NF ": " $5 " bytes"}'

step "fuzz seeds ($fuzz_build/make_seeds)"
{ CC=clang CXX=clang++ cmake -S fuzz -B "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build "$fuzz_build" --target make_seeds -j"$jobs"; } >"$tmp/seeds.log" 2>&1 ||
  { cat "$tmp/seeds.log" >&2; fail "cannot build make_seeds"; }
"$fuzz_build/make_seeds" "$tmp/seeds" >/dev/null

step "ctest --preset wasm: audit and node --test"
ZRV_FUZZ_SEEDS=$tmp/seeds ctest --preset wasm

step "npm pack, install into a new folder, run the Node example of docs/javascript.md"
[ -x build/linux/zoravel_demo ] || fail "build/linux/zoravel_demo is missing (run scripts/test.sh)"
build/linux/zoravel_demo --frames 1 --out "$tmp/demo" --write-rig "$tmp/sample_rig.bin" >/dev/null
(cd js && npm pack --silent --pack-destination "$tmp" >"$tmp/pack.log" 2>&1) || { cat "$tmp/pack.log" >&2; fail "npm pack"; }
tarball=$(ls "$tmp"/zoravel-*.tgz)
tar -tzf "$tarball" | sort | tr '\n' ' ' | sed 's/^/   /; s/$/\n/'
want="package/LICENSE package/README.md package/index.d.ts package/index.js package/package.json package/zoravel-baseline.wasm package/zoravel.wasm package/zoravel_motion.wasm "
[ "$(tar -tzf "$tarball" | sort | tr '\n' ' ')" = "$want" ] || fail "the package holds other files than: $want"
tar -xzOf "$tarball" package/LICENSE | cmp -s - LICENSE || fail "the package's LICENSE is not the project's"
consumer=$tmp/consumer
mkdir -p "$consumer"
cp "$tmp/sample_rig.bin" "$consumer/"
# A new folder as the page starts one: npm init -y (no "type" in it).
(cd "$consumer" && npm init -y >/dev/null &&
  npm install --silent --no-audit --no-fund --offline "$tarball" >"$tmp/install.log" 2>&1) ||
  { cat "$tmp/install.log" >&2; fail "npm install of the packed tarball"; }
# The example is the code block of docs/javascript.md marked
# <!-- node-example: FILE -->, saved under that name.
page=docs/javascript.md
example=$(sed -n 's/^<!-- node-example: \([A-Za-z0-9_.-]*\) -->$/\1/p' "$page")
[ -n "$example" ] || fail "no <!-- node-example: FILE --> in $page"
awk '/^<!-- node-example: / {on = 1; next} on && /^```/ {if (started) exit; started = 1; next} on && started' \
  "$page" >"$consumer/$example"
[ -s "$consumer/$example" ] || fail "no Node example in $page"
(cd "$consumer" && node "$example") >"$tmp/example.out" 2>&1 || { cat "$tmp/example.out" >&2; fail "the Node example of $page"; }
sed 's/^/   /' "$tmp/example.out"
grep -q '^38 bones, 4376 vertices' "$tmp/example.out" || fail "the example did not pose the sample rig"
step "TypeScript declarations: tsc --strict against the installed package"
(cd "$consumer" && npm install --silent --no-audit --no-fund typescript@5 @types/node@20 >"$tmp/tsc-install.log" 2>&1) ||
  { cat "$tmp/tsc-install.log" >&2; fail "npm install typescript"; }
# As .mts: an ES module whatever the folder's package.json says (npm init -y
# makes it CommonJS), as the typed use awaits at the top level.
cp js/test/types_check.ts "$consumer/types_check.mts"
# Once with the DOM library, once without it (Node's types only).
for libs in es2022,dom es2022; do
  (cd "$consumer" && npx --no-install tsc --noEmit --strict --target es2022 --module nodenext \
    --moduleResolution nodenext --lib $libs types_check.mts) || fail "the declarations do not compile with a typed use (lib $libs)"
done
step "the viewer's server: your folders beside the viewer, read only, nothing outside them"
node --test viewer/test/serve.test.mjs >"$tmp/serve.log" 2>&1 || { cat "$tmp/serve.log" >&2; fail "viewer/serve.mjs"; }
step "the cross-host case: the C++ bytes (zrv_cross_host), from the package under Node"
[ -x build/linux/zrv_cross_host ] || fail "build/linux/zrv_cross_host is missing (run scripts/test.sh)"
mkdir -p "$tmp/cross"
{ build/linux/zrv_cross_host make "$tmp/cross" && build/linux/zrv_cross_host play "$tmp/cross"; } | sed 's/^/   /' ||
  fail "zrv_cross_host"
node viewer/test/cross_host.mjs "$tmp/cross" || fail "the cross-host case under Node"
step "the browser viewer in headless Chromium (three.js from npm into viewer/node_modules), then the cross-host case in the page"
(cd viewer && npm ci --silent --no-audit --no-fund >"$tmp/viewer-install.log" 2>&1) ||
  { cat "$tmp/viewer-install.log" >&2; fail "npm ci in viewer/"; }
[ -f build/linux/libzoravel.so ] || fail "build/linux/libzoravel.so is missing (run scripts/test.sh)"
ZRV_CROSS_HOST=$tmp/cross node viewer/test/viewer_check.mjs "$tmp/sample_rig.bin" tools/data/sample_walk.zrvm 20 \
  build/linux/libzoravel.so ${ZRV_VIEWER_SCREENSHOT:+"$ZRV_VIEWER_SCREENSHOT"} || fail "the browser viewer"
echo "   wasm step ok"
