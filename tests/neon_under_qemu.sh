#!/usr/bin/env bash
# Which skinning and validation code an AArch64 build really runs: each test
# program runs under qemu-aarch64 with its system calls and every block of code
# it translates logged (qemu translates a block only when it is about to run
# it). The library's load address comes from the loader's mmap of its file,
# the functions' ranges from its symbol table, so the log tells which of the
# library's functions ran. The shipped library and the copy pinned to NEON must
# run skin_neon and records_neon (and hold no portable skinning); the copy
# pinned to the portable path must run skin_portable and hold no NEON function,
# which shows the check can tell the two apart.
# Usage: neon_under_qemu.sh DISPATCHED_TEST NEON_TEST PORTABLE_TEST
set -u
sysroot=/usr/aarch64-linux-gnu
qemu=$(command -v qemu-aarch64) || { echo "FAIL: qemu-aarch64 not found (Debian package qemu-user)"; exit 1; }
nm=$(command -v aarch64-linux-gnu-nm) || { echo "FAIL: aarch64-linux-gnu-nm not found (binutils-aarch64-linux-gnu)"; exit 1; }
# A 271-vertex rig validated, posed and skinned: blocks of four and a partial one.
filter=GuardExports.PoseAndEvaluateWriteExactlyTheirOutputs
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# ran TEST LIBRARY_NAME: the library's functions that ran, one name each.
ran() {
  local test=$1 name=$2 lib
  lib=$(dirname "$test")/$name
  "$qemu" -L "$sysroot" -strace -d in_asm,nochain -D "$log" "$test" --gtest_filter="$filter" --gtest_brief=1 \
    >/dev/null 2>&1 || { echo "FAIL: $test under qemu-aarch64" >&2; return 1; }
  python3 - "$log" "$name" <("$nm" -S --defined-only "$lib") <<'EOF'
import bisect, re, sys
log, name, symbols = sys.argv[1], sys.argv[2], sys.argv[3]
functions = []
for line in open(symbols):
    f = line.split()
    if len(f) == 4 and f[2] in "tT":
        functions.append((int(f[0], 16), int(f[0], 16) + int(f[1], 16), re.sub(r"^_ZN12_GLOBAL__N_1\d+|E[A-Z].*$", "", f[3])))
functions.sort()
starts = [f[0] for f in functions]
fd = base = None
seen = set()
for line in open(log, errors="replace"):
    m = re.search(r'openat\(AT_FDCWD,"[^"]*/' + re.escape(name) + r'",.*\) = (\d+)$', line)
    if m:
        fd = m.group(1)
        continue
    m = re.search(r"mmap\([^,]*,\d+,[^,]*,[^,]*,(\d+),0\) = 0x([0-9a-f]+)$", line)
    if m and fd is not None and base is None and m.group(1) == fd:
        base = int(m.group(2), 16)
        continue
    m = re.match(r"0x([0-9a-f]+):", line)
    if m and base is not None:
        at = int(m.group(1), 16) - base
        i = bisect.bisect_right(starts, at) - 1
        if i >= 0 and at < functions[i][1]:
            seen.add(functions[i][2])
if base is None:
    sys.exit(f"FAIL: no mapping of {name} in the log")
print("\n".join(sorted(seen)))
EOF
}

# holds LIBRARY FUNCTION: whether the library defines the function at all.
holds() { "$nm" --defined-only "$1" | grep -q "[0-9]$2E"; }

status=0
check() {  # TEST LIBRARY_NAME MUST_RUN... -- MUST_NOT_HOLD...
  local test=$1 name=$2 fns
  shift 2
  fns=$(ran "$test" "$name") || { status=1; return; }
  local want=1
  for f in "$@"; do
    if [ "$f" = -- ]; then want=0; continue; fi
    if [ $want = 1 ] && ! grep -qx "$f" <<<"$fns"; then
      echo "FAIL: $f did not run in $name ($(basename "$test")); ran: $(tr '\n' ' ' <<<"$fns")"; status=1
    elif [ $want = 0 ] && holds "$(dirname "$test")/$name" "$f"; then
      echo "FAIL: $name holds $f"; status=1
    fi
  done
  [ $status = 0 ] && echo "ok: $name ran $(tr '\n' ' ' <<<"$fns")"
}
check "$1" libzoravel.so.2 skin_neon records_neon -- skin_portable
check "$2" libzoravel_neon.so skin_neon records_neon -- skin_portable
check "$3" libzoravel_portable.so zrv_evaluate validate -- skin_neon records_neon
exit $status
