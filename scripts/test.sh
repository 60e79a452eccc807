#!/usr/bin/env bash
# The test command: installs what is missing, builds the Linux shared object and
# the Windows DLL, runs every test (the DLL's under wine), then the extra checks
# in scripts/test.d/ in name order. Fails when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
start=$SECONDS

# Time per step, printed at the end (also when a step fails).
step_names=()
step_times=()
step_start=$SECONDS
step_begin() { step_name=$1; step_start=$SECONDS; }
step_end() { step_names+=("$step_name"); step_times+=($((SECONDS - step_start))); }
step_report() {
  local i
  [ ${#step_names[@]} -gt 0 ] || return 0
  echo "time per step:"
  for i in "${!step_names[@]}"; do printf '  %-28s %5d s\n' "${step_names[$i]}" "${step_times[$i]}"; done
}

trap step_report EXIT

step_begin install-deps
scripts/install-deps.sh
step_end
# New build folders use Ninja, which starts a target's sources before the
# libraries it links are done (a folder made earlier keeps its generator).
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}

echo "== linux: build and test"
step_begin "linux build"
cmake --preset linux >/dev/null
cmake --build --preset linux -j"$jobs"
step_end
step_begin "linux ctest"
ctest --preset linux -j"$jobs"
step_end

echo "== windows: build and test under wine"
. scripts/wine-env.sh
wine_start
trap 'wine_stop; step_report' EXIT
step_begin "windows build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs"
step_end
step_begin "windows ctest"
ctest --preset windows -j"$jobs"
step_end

for step in scripts/test.d/*.sh; do
  [ -e "$step" ] || continue
  echo "== $(basename "$step" .sh)"
  step_begin "$(basename "$step" .sh)"
  bash "$step"
  step_end
done
echo "all tests passed in $((SECONDS - start)) s"
