#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# some are missing. Needs root for apt-get; otherwise it only reports.
set -euo pipefail
packages=(
  cmake ninja-build make g++ gcc clang binutils pkg-config
  libgtest-dev libbenchmark-dev         # unit tests, benchmarks
  libclang-rt-14-dev                    # sanitizers and libFuzzer for clang
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu   # the AArch64 build, its audit; its tests run under qemu-user
  wine64                                # runs the Windows builds
  liblodepng-dev                        # the demo writes PNG pictures
  libgif-dev                            # zrv render --gif: animated pictures
  lld nodejs chromium                   # WebAssembly module (wasm-ld), its Node tests, its browser column of the gate
  libtinygltf-dev nlohmann-json3-dev libcli11-dev   # zrv: glTF import, JSON, command line
  libassimp-dev                         # zrv: FBX, COLLADA, DirectX and other model files
  assimp-testmodels minetest-data       # zrv tests: real characters nobody here wrote
  libmeshoptimizer-dev                  # zrv import: parts from meshlets, simplification to the vertex limit
  qemu-user                             # the dispatched tests as CPUs without AVX or AVX-512; the AArch64 tests
  python3-numpy python3-pytest          # the Python package and its tests
  python3-setuptools python3-venv python3-pip python3-wheel   # its offline install and wheel
)
# Installed without the packages they recommend (Blender's would add a few hundred MB).
lean=(
  blender                               # the Blender add-on's tests, headless
)
missing() { for p in "$@"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || echo "$p"; done; }
mapfile -t missing < <(missing "${packages[@]}")
mapfile -t missing_lean < <(missing "${lean[@]}")
[ ${#missing[@]} -eq 0 ] && [ ${#missing_lean[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]} ${missing_lean[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages and not root: install them with apt-get and run again" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
[ ${#missing[@]} -eq 0 ] || apt-get install -y -q "${missing[@]}"
[ ${#missing_lean[@]} -eq 0 ] || apt-get install -y -q --no-install-recommends "${missing_lean[@]}"
