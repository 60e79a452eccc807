#!/usr/bin/env bash
# Audits a baseline x86-64 build of the Linux library: VEX/EVEX-encoded
# instructions (AVX, AVX2, AVX-512) may appear only in the functions that the
# per-call CPU check guards (skin_avx2, skin_avx512, records_avx2, records_avx512). Anywhere else they would
# run on CPUs without those instructions: a target attribute that leaked
# through inlining, or a wide intrinsic outside its guard.
# Usage: audit_vector_paths.sh PATH_TO_SO
set -u
lib=$1
listing=$(objdump -d --no-show-raw-insn "$lib") || { echo "cannot read $lib"; exit 1; }
leaks=$(awk '/^[0-9a-f]+ <.*>:$/ {fn = $2; next}
             $2 ~ /^v/ || /%[yz]mm|%k[0-7]/ { if (fn !~ /(skin|records)_avx(2|512)/) n[fn]++ }
             END {for (f in n) print f, n[f]}' <<<"$listing")
guarded=$(awk '/^[0-9a-f]+ <.*>:$/ {print $2}' <<<"$listing" | grep -cE "(skin|records)_avx")
if [ -n "$leaks" ]; then
  echo "AUDIT FAIL: wide instructions outside the guarded paths:"
  echo "$leaks"
  exit 1
fi
[ "$guarded" -eq 4 ] || { echo "AUDIT FAIL: expected the four guarded functions, found $guarded"; exit 1; }
echo "audit ok: wide instructions only in the four CPU-checked functions (skinning and record validation)"
