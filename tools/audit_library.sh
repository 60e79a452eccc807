#!/usr/bin/env bash
# Audits a built library for freestanding-ness:
#   so:  no NEEDED entry, no undefined dynamic symbol, no TLS, no initialisers,
#        no text relocations, no writable section but .dynamic, and exactly
#        the seven exports (or the EXPORTs given) as defined symbols;
#   dll: an empty import table, entry point 0, no TLS, no writable section
#        but the (empty) .idata, and exactly the seven exports.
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
  dyn=$(readelf -dW "$lib") || { echo "cannot read $lib"; exit 1; }
  grep -q '(NEEDED)' <<<"$dyn" && bad "NEEDED entries: $(grep '(NEEDED)' <<<"$dyn" | tr -s ' ')"
  grep -qE '\((INIT|FINI|INIT_ARRAY|FINI_ARRAY|PREINIT_ARRAY)\)' <<<"$dyn" && bad "initialiser or finaliser entries"
  grep -q '(TEXTREL)' <<<"$dyn" && bad "text relocations"
  undef=$(nm -D --undefined-only "$lib" | awk '{print $NF}')
  [ -n "$undef" ] && bad "undefined dynamic symbols: $undef"
  readelf -SW "$lib" | grep -qE '\.(tdata|tbss|init_array|fini_array|ctors|dtors)\b' && bad "TLS or initialiser sections"
  readelf -lW "$lib" | grep -q ' TLS ' && bad "TLS segment"
  # No writable data: the only writable section is the loader's .dynamic.
  writable=$(readelf -SW "$lib" | sed -n 's/^ *\[ *[0-9]*\] //p' |
    awk '{ for (i = 2; i <= NF; ++i) if ($i ~ /^[A-Za-z]+$/ && $i ~ /W/ && $i ~ /A/) { print $1; break } }' |
    grep -vx '\.dynamic' | tr '\n' ' ')
  [ -n "$writable" ] && bad "writable data sections: $writable"
  exports=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbRrVvi]$/ {print $3}' | sed 's/@.*//' | sort -u | tr '\n' ' ' | sed 's/ $//')
  ;;
dll)
  objdump=x86_64-w64-mingw32-objdump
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

[ "$exports" = "$expected" ] || bad "exports are [$exports], expected [$expected]"
if [ $fail -eq 0 ]; then echo "audit ok: $kind $lib exports exactly: $exports"; fi
exit $fail
