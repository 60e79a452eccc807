#!/usr/bin/env bash
# The test command: installs what is missing, builds the Linux shared object and
# the Windows DLL, runs every test (the DLL's under wine), then the extra checks
# in scripts/test.d/ in name order. Fails when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
start=$SECONDS

scripts/install-deps.sh

echo "== linux: build and test"
cmake --preset linux >/dev/null
cmake --build --preset linux -j"$jobs"
ctest --preset linux -j"$jobs"

echo "== windows: build and test under wine"
. scripts/wine-env.sh
wine_start
trap wine_stop EXIT
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs"
ctest --preset windows

for step in scripts/test.d/*.sh; do
  [ -e "$step" ] || continue
  echo "== $(basename "$step" .sh)"
  bash "$step"
done
echo "all tests passed in $((SECONDS - start)) s"
