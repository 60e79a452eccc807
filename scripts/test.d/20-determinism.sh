#!/usr/bin/env bash
# Determinism gate: every build of the library must return the same bits.
#
# Builds the library with g++ and clang++ at -O2 and at "-O3 -march=native",
# generates the conformance corpus (conformance/gen_corpus.cpp), replays it
# through conformance_host on each .so, under wine on the mingw DLL and under
# qemu-aarch64 on the AArch64 .so (portable and NEON), and fails unless
#   - the canonical digests of all builds are equal,
#   - they equal the golden digest in conformance/golden.txt,
#   - the raw digests (NaN bits included) of g++ -O2 and mingw -O2 agree, and
#     those of the AArch64 portable and NEON copies.
# On a mismatch it prints the first differing call.
#
# To accept a deliberate change of results: ZRV_UPDATE_GOLDEN=1 on this
# script rewrites conformance/golden.txt when all builds agree; commit it with
# a message saying which behaviour changed and why.
#
# Expects the Linux, Windows and AArch64 builds made by scripts/test.sh
# (build/linux, build/windows, build/aarch64); ZRV_LINUX_BUILD,
# ZRV_WINDOWS_BUILD, ZRV_AARCH64_BUILD and ZRV_GATE_DIR point elsewhere.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
linux_build=$(realpath "${ZRV_LINUX_BUILD:-build/linux}")
windows_build=$(realpath "${ZRV_WINDOWS_BUILD:-build/windows}")
aarch64_build=$(realpath -m "${ZRV_AARCH64_BUILD:-build/aarch64}")
gate=${ZRV_GATE_DIR:-build/gate}
golden=$root/conformance/golden.txt
jobs=${ZRV_JOBS:-$(nproc)}
mkdir -p "$gate"
gate=$(realpath "$gate")

fail() { echo "DETERMINISM GATE FAILED: $*" >&2; exit 1; }

# The tools, and the two libraries the test command built. A build directory
# configured before conformance/ existed lacks the targets: configure it again.
tools() {  # DIR TARGETS...
  local dir=$1
  shift
  cmake --build "$dir" --target "$@" -j"$jobs" >>"$gate/tools.log" 2>&1 ||
    { cmake "$dir" >>"$gate/tools.log" 2>&1 && cmake --build "$dir" --target "$@" -j"$jobs" >>"$gate/tools.log" 2>&1; } ||
    { cat "$gate/tools.log" >&2; fail "cannot build $* in $dir"; }
}
: >"$gate/tools.log"
tools "$linux_build" gen_corpus conformance_host zoravel
tools "$windows_build" conformance_host zoravel
[ -f "$aarch64_build/CMakeCache.txt" ] || [ -n "${ZRV_AARCH64_BUILD:-}" ] ||
  cmake --preset aarch64 >>"$gate/tools.log" 2>&1 || { cat "$gate/tools.log" >&2; fail "cannot configure the aarch64 build"; }
tools "$aarch64_build" conformance_host zoravel_portable zoravel_neon
host=$linux_build/conformance_host

# Library variants: name, C compiler, C++ compiler, optimisation flags.
variants=(
  "gcc-O2|gcc|g++|-O2"
  "gcc-O3-native|gcc|g++|-O3 -march=native"
  "clang-O2|clang|clang++|-O2"
  "clang-O3-native|clang|clang++|-O3 -march=native"
)
# -- Vector paths: each skinning path pinned (ZORAVEL_FORCE_PATH; the fifth
# field is the path), and a fixed x86-64-v3 build, so that the gate's strength
# does not depend on which path this machine's CPU would pick. A path whose
# instructions the CPU lacks is left out, with a note.
cpu_has() { grep -m1 '^flags' /proc/cpuinfo | grep -qw "$1"; }
first_path_variant=${#variants[@]}
path_variants=()
for p in portable sse2 avx2 avx512; do
  case $p in
  avx2) cpu_has avx2 || { echo "  (no AVX2 on this CPU: the avx2 path is not checked)"; continue; } ;;
  avx512) cpu_has avx512vl || { echo "  (no AVX-512 on this CPU: the avx512 path is not checked)"; continue; } ;;
  esac
  variants+=("gcc-O2-$p|gcc|g++|-O2|$p")
  path_variants+=("$p")
done
cpu_has avx2 && variants+=("clang-O2-avx2|clang|clang++|-O2|avx2")
if cpu_has avx2 && cpu_has fma && cpu_has bmi2 && cpu_has movbe; then
  variants+=("gcc-O2-x86-64-v3|gcc|g++|-O2 -march=x86-64-v3|")
else
  echo "  (this CPU is not x86-64-v3: the x86-64-v3 build is not checked)"
fi
# -- end vector paths
declare -A lib dll
for v in "${variants[@]}"; do
  IFS='|' read -r name cc cxx flags path <<<"$v"
  dir=$gate/$name
  cmake -S "$root" -B "$dir" -DZORAVEL_LIB_ONLY=ON -DCMAKE_BUILD_TYPE= \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DZORAVEL_OPT_FLAGS="$flags" \
    -DZORAVEL_FORCE_PATH="${path:-}" >"$dir.log" 2>&1 &&
    cmake --build "$dir" -j"$jobs" >>"$dir.log" 2>&1 || { cat "$dir.log" >&2; fail "cannot build variant $name"; }
  lib[$name]=$dir/libzoravel.so
done
lib[linux-build]=$linux_build/libzoravel.so
names=(gcc-O2 gcc-O3-native clang-O2 clang-O3-native linux-build mingw-O2)
# -- Vector paths: the pinned builds above, and the DLL pinned to each path.
for v in "${variants[@]:$first_path_variant}"; do names+=("${v%%|*}"); done
for p in "${path_variants[@]}"; do
  [ "$p" != portable ] || continue
  dir=$gate/mingw-O2-$p
  cmake -S "$root" -B "$dir" -DZORAVEL_LIB_ONLY=ON -DCMAKE_BUILD_TYPE= \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DZORAVEL_FORCE_PATH="$p" >"$dir.log" 2>&1 &&
    cmake --build "$dir" -j"$jobs" >>"$dir.log" 2>&1 || { cat "$dir.log" >&2; fail "cannot build variant mingw-O2-$p"; }
  dll[mingw-O2-$p]=$dir/zoravel.dll
  names+=("mingw-O2-$p")
done
# -- end vector paths
# -- AArch64: the corpus under qemu-aarch64 through the build's copies pinned to
# the portable path and to NEON (the shipped library runs NEON).
aarch64_run=(qemu-aarch64 -L /usr/aarch64-linux-gnu "$aarch64_build/conformance_host")
for p in portable neon; do
  lib[aarch64-$p]=$aarch64_build/libzoravel_$p.so
  names+=("aarch64-$p")
done
# -- end AArch64

corpus=$gate/corpus.bin
"$linux_build/gen_corpus" "$corpus"

# run NAME [--dump|--dump-raw]: the host's output for one build, on stdout.
. "$root/scripts/wine-env.sh"
wine_started=
run() {
  if [ "$1" = mingw-O2 ] || [ -n "${dll[$1]:-}" ]; then
    [ -n "$wine_started" ] || { wine_start; wine_started=1; }
    wine "$windows_build/conformance_host.exe" "Z:${dll[$1]:-$windows_build/zoravel.dll}" "Z:$corpus" ${2:-} \
      </dev/null | tr -d '\r'
    return
  fi
  case $1 in
  aarch64-*) "${aarch64_run[@]}" "${lib[$1]}" "$corpus" ${2:-} ;;
  *) "$host" "${lib[$1]}" "$corpus" ${2:-} ;;
  esac
}

declare -A canonical raw
for name in "${names[@]}"; do
  run "$name" >"$gate/$name.out" || fail "the host failed on $name (output in $gate/$name.out)"
  canonical[$name]=$(awk '$1 == "canonical" {print $2}' "$gate/$name.out")
  raw[$name]=$(awk '$1 == "raw" {print $2}' "$gate/$name.out")
  printf '  %-16s canonical %s  raw %s\n' "$name" "${canonical[$name]}" "${raw[$name]}"
done
reference=gcc-O2
summary=$gate/$reference.out
grep '^statuses' "$summary" | sed 's/^/  /'

# first_difference NAME_A NAME_B MODE: the first call where two builds differ.
first_difference() {
  local a=$1 b=$2 mode=$3
  run "$a" "$mode" >"$gate/$a.dump"
  run "$b" "$mode" >"$gate/$b.dump"
  local at
  at=$(cmp "$gate/$a.dump" "$gate/$b.dump" 2>&1 | grep -o 'line [0-9]*' | head -1 | cut -d' ' -f2) || true
  if [ -z "$at" ]; then
    echo "  the $mode dumps of $a and $b are identical" >&2
    return
  fi
  sed -n "${at}p" "$gate/$a.dump" >"$gate/$a.line"
  sed -n "${at}p" "$gate/$b.dump" >"$gate/$b.line"
  awk -v A="$a" -v B="$b" '
    FNR == 1 && NR == 1 { la = $0; next }
    { lb = $0 }
    END {
      na = split(la, sa, / \| /); nb = split(lb, sb, / \| /)
      print "  first difference: " sa[1]
      if (sa[1] != sb[1]) { printf("    %-16s %s\n    %-16s %s\n", A, sa[1], B, sb[1]); exit }
      for (i = 2; i <= na && i <= nb; ++i) {
        if (sa[i] == sb[i]) continue
        split(sa[i], wa, " "); split(sb[i], wb, " ")
        if (wa[2] != "out") { printf("    input %s changed: %s vs %s\n", wa[1], sa[i], sb[i]); exit }
        k = 5
        while (wa[k] == wb[k]) ++k
        off = 4 * (k - 5) - 64
        note = ""
        if (off < 0) note = " (front margin)"
        else if (off >= wa[3] + 0) note = " (back margin)"
        printf("    buffer %s (%s bytes), word at byte offset %d%s:\n", wa[1], wa[3], off, note)
        printf("    %-16s %s\n    %-16s %s\n", A, wa[k], B, wb[k])
        exit
      }
    }' "$gate/$a.line" "$gate/$b.line" >&2 || echo "  (could not compare the two lines)" >&2
}

# Every status code must be reached, or the corpus has lost a path.
seen=$(grep '^statuses' "$summary" | tr ' ' '\n' | grep ':' | cut -d: -f1 | sort -un | tr '\n' ' ')
[ "$seen" = "$(seq 0 24 | tr '\n' ' ')" ] || fail "the corpus no longer reaches every status code (seen: $seen)"

status=0
for name in "${names[@]}"; do
  [ -n "${canonical[$name]}" ] || fail "no digest from $name"
  if [ "${canonical[$name]}" != "${canonical[$reference]}" ]; then
    echo "MISMATCH: $name returns other bits than $reference" >&2
    first_difference "$reference" "$name" --dump
    status=1
  fi
done
if [ "${raw[$reference]}" != "${raw[mingw-O2]}" ]; then
  echo "MISMATCH: raw bits (NaN payloads included) differ between $reference and mingw-O2" >&2
  first_difference "$reference" mingw-O2 --dump-raw
  status=1
fi
if [ "${raw[aarch64-portable]}" != "${raw[aarch64-neon]}" ]; then
  echo "MISMATCH: raw bits (NaN bits included) differ between aarch64-portable and aarch64-neon" >&2
  first_difference aarch64-portable aarch64-neon --dump-raw
  status=1
fi
[ $status -eq 0 ] || fail "builds disagree (dumps in $gate)"

# The corpus must be the one the golden digest was made from.
golden_value() { [ ! -f "$golden" ] || awk -v k="$1" '$1 == k {print $2}' "$golden"; }
for key in corpus_calls corpus_bytes corpus_fnv; do
  have=$(awk -v k="$key" '$1 == k {print $2}' "$summary")
  if [ "${ZRV_UPDATE_GOLDEN:-0}" != 1 ] && [ "$have" != "$(golden_value "$key")" ]; then
    fail "the corpus differs from the one in $golden ($key $have, golden $(golden_value "$key")):
  gen_corpus.cpp or the rig writer changed what the corpus holds. If that was meant, check
  that all builds still agree and update the golden digest (see the top of this script)."
  fi
done

# golden_build: builds (g++ -O2) the library of the commit that last wrote the
# golden digest and registers it as the variant named in $golden_name.
golden_build() {
  git -C "$root" rev-parse --git-dir >/dev/null 2>&1 || return 1
  local rev
  rev=$(git -C "$root" log -1 --format=%h -- conformance/golden.txt 2>/dev/null) || return 1
  [ -n "$rev" ] || return 1
  local src=$gate/golden-$rev-src dir=$gate/golden-$rev
  rm -rf "$src" && mkdir -p "$src" && git -C "$root" archive "$rev" | tar -x -C "$src" || return 1
  cmake -S "$src" -B "$dir" -DZORAVEL_LIB_ONLY=ON -DCMAKE_BUILD_TYPE= -DCMAKE_C_COMPILER=gcc \
    -DCMAKE_CXX_COMPILER=g++ -DZORAVEL_OPT_FLAGS=-O2 >"$dir.log" 2>&1 &&
    cmake --build "$dir" -j"$jobs" >>"$dir.log" 2>&1 || return 1
  golden_name=golden-$rev
  lib[$golden_name]=$dir/libzoravel.so
}

want=$(golden_value canonical)
if [ "${ZRV_UPDATE_GOLDEN:-0}" = 1 ]; then
  {
    echo "# Golden digest of the determinism gate (scripts/test.d/20-determinism.sh): what every"
    echo "# build of the library returns for the conformance corpus. Change it only on purpose,"
    echo "# in a commit that says which behaviour changed and why."
    grep -E '^corpus_(calls|bytes|fnv) ' "$summary"
    echo "canonical ${canonical[$reference]}"
  } >"$golden"
  echo "  golden digest written to $golden: commit it with the reason for the change"
elif [ "${canonical[$reference]}" != "$want" ]; then
  echo "MISMATCH: all builds agree with each other (canonical ${canonical[$reference]}) but not" \
    "with the golden digest $want: the library's results changed." >&2
  if golden_build && [ "$(run "$golden_name" | awk '$1 == "canonical" {print $2}')" = "$want" ]; then
    echo "  $golden_name (the commit that wrote the golden digest) still gives it; against $reference:" >&2
    first_difference "$golden_name" "$reference" --dump
  else
    echo "  (could not rebuild the library of the commit that wrote the golden digest to compare)" >&2
  fi
  fail "results differ from the golden digest. If the change is deliberate, rerun with
  ZRV_UPDATE_GOLDEN=1 and commit conformance/golden.txt with a message that says which
  behaviour changed and why."
fi

# The shared broken-blob cases (kit/broken_blobs.h) as a corpus of their own,
# each call labelled with the status it must return: every build must return
# exactly those (conformance_host --expect).
"$linux_build/gen_corpus" "$gate/corpus-again.bin" "$gate/broken.bin" >/dev/null ||
  fail "gen_corpus cannot write the broken-blob corpus"
for name in "${names[@]}"; do
  corpus=$gate/broken.bin run "$name" --expect >"$gate/$name.expect" ||
    { grep -v '^statuses' "$gate/$name.expect" >&2; fail "$name returns other statuses than the broken-blob cases expect"; }
done
echo "  broken-blob cases: $(grep '^expected statuses' "$gate/$reference.expect" | cut -d: -f2) on every build"

# Negative control: a library built with contraction allowed (and FMA
# instructions to contract into) must give another digest, or this gate could
# not tell a build that changes bits. Skipped on a CPU without FMA.
if grep -qw fma /proc/cpuinfo 2>/dev/null; then
  control=$gate/control-contraction
  cmake -S "$root" -B "$control" -DZORAVEL_LIB_ONLY=ON -DCMAKE_BUILD_TYPE= -DCMAKE_C_COMPILER=gcc \
    -DCMAKE_CXX_COMPILER=g++ -DZORAVEL_OPT_FLAGS="-O2 -mfma" -DZORAVEL_CONTRACTION_CONTROL=ON >"$control.log" 2>&1 &&
    cmake --build "$control" -j"$jobs" >>"$control.log" 2>&1 || { cat "$control.log" >&2; fail "cannot build the contraction control"; }
  lib[control-contraction]=$control/libzoravel.so
  control_digest=$(run control-contraction | awk '$1 == "canonical" {print $2}')
  [ -n "$control_digest" ] || fail "no digest from the contraction control"
  [ "$control_digest" != "${canonical[$reference]}" ] ||
    fail "the negative control (contraction allowed) gives the golden digest: the gate cannot tell a build that contracts"
  audit=$(bash "$root/tools/audit_library.sh" so "$control/libzoravel.so") &&
    fail "the library audit passes the build with contraction allowed: $audit"
  grep -q 'fused multiply-add instructions' <<<"$audit" ||
    fail "the audit refuses the contraction control for another reason: $audit"
  echo "  negative control: the build with contraction allowed gives $control_digest, another digest, as it must," \
    "and the audit refuses it"
else
  echo "  negative control skipped: this CPU has no FMA instructions"
fi
# The same on AArch64, where every CPU has fused multiply-add and GCC forms it
# whenever contraction is allowed (-ffp-contract=fast, no -m flag needed): the
# digest must change, and the library audit must refuse the build by name.
control=$gate/control-contraction-aarch64
cmake -S "$root" -B "$control" -DZORAVEL_LIB_ONLY=ON -DCMAKE_BUILD_TYPE= \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux.cmake" -DZORAVEL_CONTRACTION_CONTROL=ON >"$control.log" 2>&1 &&
  cmake --build "$control" -j"$jobs" >>"$control.log" 2>&1 || { cat "$control.log" >&2; fail "cannot build the aarch64 contraction control"; }
lib[aarch64-control-contraction]=$control/libzoravel.so
control_digest=$(run aarch64-control-contraction | awk '$1 == "canonical" {print $2}')
[ -n "$control_digest" ] || fail "no digest from the aarch64 contraction control"
[ "$control_digest" != "${canonical[$reference]}" ] ||
  fail "the aarch64 negative control (contraction allowed) gives the golden digest: the gate cannot tell a build that contracts"
audit=$(bash "$root/tools/audit_library.sh" so "$control/libzoravel.so") &&
  fail "the library audit passes the aarch64 build with contraction allowed: $audit"
grep -q 'fused multiply-add instructions' <<<"$audit" || fail "the audit refuses the aarch64 contraction control for another reason: $audit"
echo "  negative control (aarch64): contraction allowed gives $control_digest, and the audit refuses it:${audit#*instructions:}"

# --- WebAssembly modules: four more columns, the same corpus through the SIMD
# module (zoravel.wasm) and the baseline one (zoravel-baseline.wasm), each under
# Node and in headless Chromium (conformance/wasm_host.mjs, browser_host.mjs;
# both load the module through the JavaScript package). Each must give the
# canonical digest of the native builds (the golden one). Their raw digests
# are shown but not compared: WebAssembly lets the engine choose the payload
# of a NaN computed from NaN operands (zrv_to_part passes caller NaNs through)
# and the sign of one computed from other values, and the canonical digest
# folds every NaN word (see docs/determinism.md).
wasm_build=${ZRV_WASM_BUILD:-build/wasm}
{ cmake -S "$root" -B "$wasm_build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/wasm32.cmake" -DCMAKE_BUILD_TYPE=Release &&
  cmake --build "$wasm_build" -j"$jobs"; } >"$gate/wasm.log" 2>&1 ||
  { cat "$gate/wasm.log" >&2; fail "cannot build the WebAssembly modules"; }
declare -A wasm_module=(
  [wasm-node]=zoravel.wasm [wasm-node-base]=zoravel-baseline.wasm
  [wasm-chromium]=zoravel.wasm [wasm-chromium-base]=zoravel-baseline.wasm
)
# run() learns the modules under Node, so first_difference can compare them.
eval "$(declare -f run | sed '1s/^run/native_run/')"
run() {
  case $1 in
  wasm-node*) node "$root/conformance/wasm_host.mjs" "$wasm_build/${wasm_module[$1]}" "$corpus" ${2:-} ;;
  wasm-chromium*) node "$root/conformance/browser_host.mjs" "$wasm_build/${wasm_module[$1]}" "$corpus" ;;
  *) native_run "$@" ;;
  esac
}
for name in wasm-node wasm-node-base wasm-chromium wasm-chromium-base; do
  run "$name" >"$gate/$name.out" || fail "the host failed on $name (output in $gate/$name.out)"
  canonical[$name]=$(awk '$1 == "canonical" {print $2}' "$gate/$name.out")
  raw[$name]=$(awk '$1 == "raw" {print $2}' "$gate/$name.out")
  printf '  %-18s canonical %s  raw %s\n' "$name" "${canonical[$name]}" "${raw[$name]}"
  [ -n "${canonical[$name]}" ] || fail "no digest from $name"
  if [ "${canonical[$name]}" != "${canonical[$reference]}" ]; then
    echo "MISMATCH: $name returns other bits than $reference" >&2
    # Chromium runs the same replay code as Node: compare the Node run of that module.
    first_difference "$reference" "${name/chromium/node}" --dump
    fail "a WebAssembly module disagrees with the native builds (dumps in $gate)"
  fi
done
echo "  webassembly: $(grep -o 'HeadlessChrome/[0-9.]*' "$gate/wasm-chromium.out") and Node $(node --version)" \
  "agree with the native builds, both modules"
# --- end WebAssembly module

echo "  determinism: ${#names[@]} builds agree, canonical ${canonical[$reference]} matches the golden digest"
