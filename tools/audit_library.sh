#!/usr/bin/env bash
# Audits a built library for freestanding-ness:
#   so:  no NEEDED entry, no undefined dynamic symbol, no TLS, no initialisers,
#        no text relocations, no writable section but .dynamic, and exactly
#        the seven exports (or the EXPORTs given) as defined symbols; x86-64
#        or AArch64 (read with that target's binutils). AArch64's linker
#        always adds a .got of one word and a three-word .got.plt, both its
#        own reserved words: they are accepted only when the library has no
#        relocation at all (so nothing is ever written there);
#   dll: an empty import table, entry point 0, no TLS, no writable section
#        but the (empty) .idata, and exactly the seven exports (or the
#        EXPORTs given).
# Both: no fused multiply-add instruction anywhere in the code (a compiler
# that contracts would change the results' bits).
# Usage: audit_library.sh so|dll PATH [EXPORT...]
# EXPORTs name another module's exports (the motion core's) instead of the seven.
set -u
kind=$1 lib=$2
shift 2
expected="zrv_abi zrv_evaluate zrv_pose zrv_to_part zrv_validate zrv_web_segment zrv_web_target"
[ $# -gt 0 ] && expected=$(printf '%s\n' "$@" | sort | tr '\n' ' ' | sed 's/ $//')
fail=0
bad() { echo "AUDIT FAIL: $*"; fail=1; }

case $kind in
so)
  machine=$(readelf -hW "$lib" | awk -F: '/Machine:/ {gsub(/^ +/, "", $2); print $2}') || { echo "cannot read $lib"; exit 1; }
  case $machine in
  AArch64) tools=aarch64-linux-gnu- fused='fn?m(add|sub)|fml[as]' ;;
  *) tools= fused='vfn?m(add|sub)[a-z0-9]*' ;;
  esac
  readelf=${tools}readelf nm=${tools}nm objdump=${tools}objdump
  command -v "$readelf" >/dev/null || { echo "AUDIT FAIL: $readelf not found (binutils for $machine)"; exit 1; }
  dyn=$($readelf -dW "$lib") || { echo "cannot read $lib"; exit 1; }
  grep -q '(NEEDED)' <<<"$dyn" && bad "NEEDED entries: $(grep '(NEEDED)' <<<"$dyn" | tr -s ' ')"
  grep -qE '\((INIT|FINI|INIT_ARRAY|FINI_ARRAY|PREINIT_ARRAY)\)' <<<"$dyn" && bad "initialiser or finaliser entries"
  grep -q '(TEXTREL)' <<<"$dyn" && bad "text relocations"
  undef=$($nm -D --undefined-only "$lib" | awk '{print $NF}')
  [ -n "$undef" ] && bad "undefined dynamic symbols: $undef"
  $readelf -SW "$lib" | grep -qE '\.(tdata|tbss|init_array|fini_array|ctors|dtors)\b' && bad "TLS or initialiser sections"
  $readelf -lW "$lib" | grep -q ' TLS ' && bad "TLS segment"
  # No writable data: the only writable section is the loader's .dynamic
  # (and on AArch64 the linker's reserved GOT words, see above).
  linker_words='$^'
  if [ "$machine" = AArch64 ] && $readelf -rW "$lib" | grep -q 'no relocations' &&
    ! grep -qE '\((PLTGOT|JMPREL|RELA|REL)\)' <<<"$dyn"; then
    linker_words='\.got 0*8|\.got\.plt 0*18'
  fi
  writable=$($readelf -SW "$lib" | sed -n 's/^ *\[ *[0-9]*\] //p' |
    awk '{ for (i = 2; i <= NF; ++i) if ($i ~ /^[A-Za-z]+$/ && $i ~ /W/ && $i ~ /A/) { print $1, $5; break } }' |
    grep -vxE "\.dynamic [0-9a-f]+|$linker_words" | cut -d' ' -f1 | tr '\n' ' ')
  [ -n "$writable" ] && bad "writable data sections: $writable"
  exports=$($nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbRrVvi]$/ {print $3}' | sed 's/@.*//' | sort -u | tr '\n' ' ' | sed 's/ $//')
  ;;
dll)
  objdump=x86_64-w64-mingw32-objdump fused='vfn?m(add|sub)[a-z0-9]*'
  dump=$($objdump -p "$lib") || { echo "cannot read $lib"; exit 1; }
  grep -q 'DLL Name' <<<"$dump" && bad "imports: $(grep 'DLL Name' <<<"$dump" | tr -s ' ')"
  entry=$(awk '/^AddressOfEntryPoint/ {print $2}' <<<"$dump")
  [ "$((16#${entry:-1}))" -eq 0 ] || bad "entry point $entry (expected none)"
  $objdump -h "$lib" | grep -qE '\.tls\b' && bad "TLS section"
  # No writable data. .idata is writable by nature (the loader fills the
  # import address table) and holds nothing here: the import table is empty.
  writable=$($objdump -h "$lib" | awk '/^ *[0-9]+ / {name = $2; next}
    name != "" && /ALLOC/ && !/READONLY/ {print name} {name = ""}' | grep -vx '\.idata' | tr '\n' ' ')
  [ -n "$writable" ] && bad "writable sections: $writable"
  exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && /^[ \t]*\[/ {print $NF; next} on {on=0}' <<<"$dump" | sort -u | tr '\n' ' ' | sed 's/ $//')
  ;;
*) echo "usage: $0 so|dll PATH [EXPORT...]"; exit 2 ;;
esac

fma=$($objdump -d --no-show-raw-insn "$lib" | awk -v re="^($fused)\$" '$2 ~ re {print $2}' | sort | uniq -c | tr -s ' \n' ' ')
[ -n "$fma" ] && bad "fused multiply-add instructions:$fma"

[ "$exports" = "$expected" ] || bad "exports are [$exports], expected [$expected]"
if [ $fail -eq 0 ]; then echo "audit ok: $kind $lib exports exactly: $exports; no fused multiply-add"; fi
exit $fail
