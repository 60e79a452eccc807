#!/usr/bin/env bash
# The Python package (python/) and the Blender add-on (blender/):
#   1. builds the C++ kit's reference for the package's tests, the wheel that
#      carries the library and the add-on's zip (targets zrv_kit_reference,
#      python_wheel, blender_addon in build/linux);
#   2. installs ./python into a new virtual environment with Debian's Python,
#      offline (pip --no-index --no-build-isolation, as python/README.md
#      says), calls zoravel.abi() with ZORAVEL_LIBRARY and runs the
#      Python example of docs/python.md on the demo's sample rig; installs the
#      wheel with pip and checks that its library, beside the package, is the
#      one found without it;
#   3. runs python/tests with pytest against the installed package: the
#      gate's corpus through Python (the golden digest), every status,
#      argument checks, the C++ kit's bits on the sample rig, motion and rig
#      files, the library search;
#   4. the add-on in one headless Blender process
#      (blender/tests/test_addon.py): installed from the zip, a character
#      built with bpy exported as a rig and a motion and checked against
#      Blender's own skinning, imported back, the minetest player's .blend,
#      and the refusals as error reports.
# Expects build/linux (scripts/test.sh builds it).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
jobs=${ZRV_JOBS:-$(nproc)}
build=$root/build/linux
python=/usr/bin/python3  # Debian's, whose numpy and pytest install-deps.sh installs

fail() { echo "python step FAILED: $*" >&2; exit 1; }
step() { echo "-- $*"; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zoravel-python.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
[ -f "$build/CMakeCache.txt" ] || fail "$build is not configured (run scripts/test.sh)"

step "build: zrv_kit_reference, zrv_cross_host, python_wheel, blender_addon"
cmake --build "$build" --target zrv_kit_reference zrv_cross_host python_wheel blender_addon -j"$jobs" >"$tmp/build.log" 2>&1 ||
  { cat "$tmp/build.log" >&2; fail "cannot build the targets"; }
wheel=$(ls "$build"/python/zoravel-*-py3-none-linux_x86_64.whl)

step "offline install into a new venv: pip install --no-index --no-build-isolation ./python"
venv=$tmp/venv
"$python" -m venv --system-site-packages "$venv" || fail "python3 -m venv (Debian package python3-venv)"
"$venv/bin/pip" install --quiet --no-index --no-build-isolation ./python >"$tmp/pip.log" 2>&1 ||
  { cat "$tmp/pip.log" >&2; fail "pip install ./python"; }
export ZORAVEL_LIBRARY=$build/libzoravel.so.2
(cd "$tmp" && venv/bin/python -c '
import zoravel
assert zoravel.abi() == zoravel.ABI_REVISION
print("   zoravel.abi() = 0x%x, the package from %s" % (zoravel.abi(), zoravel.__file__))') ||
  fail "import zoravel; zoravel.abi() after the install"
# The example is the code block of docs/python.md marked <!-- python-example -->.
awk '/<!-- python-example -->/ {on = 1; next} on && /^```/ {if (started) exit; started = 1; next} on && started' \
  docs/python.md >"$tmp/example.py"
[ -s "$tmp/example.py" ] || fail "no Python example in docs/python.md"
[ -x "$build/zoravel_demo" ] || fail "$build/zoravel_demo is missing (run scripts/test.sh)"
"$build/zoravel_demo" --frames 1 --out "$tmp/demo" --write-rig "$tmp/sample_rig.bin" >/dev/null
(cd "$tmp" && venv/bin/python example.py) >"$tmp/example.out" 2>&1 || { cat "$tmp/example.out" >&2; fail "the Python example of docs/python.md"; }
sed 's/^/   /' "$tmp/example.out"
grep -q '^38 bones, 4376 vertices' "$tmp/example.out" || fail "the example did not pose the sample rig"

step "the wheel, installed by pip as docs/python.md says: its library beside the package, found without ZORAVEL_LIBRARY"
# Into a folder of its own (the venv keeps the source install for pytest); numpy is the system's.
"$venv/bin/pip" install --quiet --no-index --no-deps --target "$tmp/wheel" "$wheel" >"$tmp/pip_wheel.log" 2>&1 ||
  { cat "$tmp/pip_wheel.log" >&2; fail "pip install of the wheel"; }
(cd "$tmp" && env -u ZORAVEL_LIBRARY PYTHONPATH="$tmp/wheel" "$python" -c '
import zoravel, sys
lib = zoravel.library()
print("   %s: %s (%s)" % (sys.argv[1].rsplit("/", 1)[-1], lib.path, lib.where))
sys.exit(lib.where != "beside the package" or not lib.path.startswith(sys.argv[2]))' "$wheel" "$tmp/wheel") ||
  fail "the wheel's library is not the one found"

step "pytest python/tests (the package installed in the venv)"
(cd "$tmp" && ZRV_BUILD="$build" venv/bin/python -m pytest -q -p no:cacheprovider "$root/python/tests") ||
  fail "the Python package's tests"
unset ZORAVEL_LIBRARY

step "the Blender add-on, headless (one process)"
command -v blender >/dev/null || fail "blender is missing (scripts/install-deps.sh installs it)"
BLENDER_USER_SCRIPTS="$tmp/blender/scripts" BLENDER_USER_CONFIG="$tmp/blender/config" \
  blender -b --factory-startup --python-exit-code 1 --python blender/tests/test_addon.py -- \
  --zip "$build/blender/zoravel_export.zip" --zrv "$build/zrv" --out "$tmp/blender/out" >"$tmp/blender.log" 2>&1 ||
  { tail -n 60 "$tmp/blender.log" >&2; fail "the Blender add-on's test"; }
grep '^blender test:' "$tmp/blender.log" | sed 's/^/   /'
echo "   python step ok"
