#!/usr/bin/env bash
# Install check: installs the Linux build (build/linux, built by scripts/test.sh
# before this runs) into a scratch prefix and fails when install_manifest.txt
# names any path outside it (a user without rights outside the prefix could
# not install then; the check is tried on a doctored manifest first and must
# catch its path); then builds and runs the C99 consumer in tests/install/ twice, through
# find_package(Zoravel) and through pkg-config, and compiles the installed
# public header on its own as strict C99 and as C++11. The licence must be
# MIT, installed with the CMake package and named by the JavaScript package.
# Any failure stops the check with a message.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${ZORAVEL_INSTALL_CHECK_BUILD:-build/linux}

fail() { echo "install check FAILED: $*" >&2; exit 1; }
step() { echo "-- $*"; }

[ -f "$build/CMakeCache.txt" ] || fail "$build is not configured (run scripts/test.sh)"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zoravel-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

# Paths of a manifest that are not inside the prefix (none: empty output).
outside_prefix() {  # manifest prefix
  local line
  while IFS= read -r line; do
    case $line in "$2"/*) ;; *) echo "$line" ;; esac
  done <"$1"
}

step "cmake --install $build --prefix <scratch>"
rm -f "$build/install_manifest.txt"
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "cmake --install"; }
manifest=$build/install_manifest.txt
[ -s "$manifest" ] || fail "cmake --install wrote no $manifest"
{ cat "$manifest"; echo; echo /zoravel/source_skeleton.json; } >"$tmp/doctored_manifest.txt"
outside_prefix "$tmp/doctored_manifest.txt" "$prefix" | grep -qx /zoravel/source_skeleton.json ||
  fail "the manifest check misses a path outside the prefix"
outside=$(outside_prefix "$manifest" "$prefix")
[ -z "$outside" ] || fail "installed outside the prefix: $(echo $outside)"
[ -f "$prefix/share/zoravel/source_skeleton.json" ] || fail "no share/zoravel/source_skeleton.json in the install"

step "the licence"
head -n 1 LICENSE | grep -qx "MIT License" || fail "LICENSE is not the MIT licence"
licence=$(find "$prefix" -name LICENSE -path '*/cmake/Zoravel/*')
[ -n "$licence" ] && cmp -s "$licence" LICENSE || fail "LICENSE is not installed with the CMake package"
python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["license"] != "MIT")' js/package.json ||
  fail "js/package.json does not name the MIT licence"

header=$prefix/include/zoravel.h
[ -f "$header" ] || fail "no include/zoravel.h in the install"
cmp -s "$header" include/zoravel.h || fail "the installed header differs from include/zoravel.h"
pc=$(find "$prefix" -name zoravel.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pc" ] || fail "no pkgconfig/zoravel.pc in the install"
config=$(find "$prefix" -name ZoravelConfig.cmake | head -n 1)
[ -n "$config" ] || fail "no ZoravelConfig.cmake in the install"
lib=$(find "$prefix" -name 'libzoravel.so*' -type f | head -n 1)
[ -n "$lib" ] || fail "no libzoravel.so in the install"

step "the public header alone: strict C99 and C++11"
gcc -std=c99 -Wall -Wextra -pedantic -Werror -fsyntax-only -x c "$header" || fail "header as C99"
g++ -std=c++11 -Wall -Wextra -pedantic -Werror -fsyntax-only -x c++ "$header" || fail "header as C++11"

step "consumer through find_package(Zoravel)"
cmake -S tests/install -B "$tmp/cmake-consumer" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log" >&2; fail "configuring the CMake consumer"; }
found=$(sed -n 's/^Zoravel_DIR:PATH=//p' "$tmp/cmake-consumer/CMakeCache.txt")
[ "$(readlink -f "$found")" = "$(readlink -f "$(dirname "$config")")" ] ||
  fail "find_package found $found instead of the scratch install"
cmake --build "$tmp/cmake-consumer" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; fail "building the CMake consumer"; }
"$tmp/cmake-consumer/zoravel_consumer" || fail "the CMake consumer"
"$tmp/cmake-consumer/zoravel_kit_consumer" "$tmp/kit_rig.bin" || fail "the CMake consumer of Zoravel::kit"

step "consumer through pkg-config"
export PKG_CONFIG_PATH=$(dirname "$pc")
pc_libdir=$(pkg-config --variable=libdir zoravel) || fail "pkg-config cannot read zoravel.pc"
[ "$(readlink -f "$pc_libdir")" = "$(readlink -f "$(dirname "$lib")")" ] ||
  fail "zoravel.pc names libdir $pc_libdir, not the scratch install's"
# shellcheck disable=SC2046  # pkg-config prints several flags
gcc -std=c99 -Wall -Wextra -pedantic -Werror tests/install/consumer.c -o "$tmp/pc-consumer" \
  $(pkg-config --cflags --libs zoravel) -Wl,-rpath,"$pc_libdir" || fail "building the pkg-config consumer"
"$tmp/pc-consumer" || fail "the pkg-config consumer"

echo "install check passed"
