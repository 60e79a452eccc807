#!/usr/bin/env bash
# 64-bit ARM: the library built with Debian's cross compiler (preset aarch64,
# cmake/aarch64-linux.cmake) and its unit, guard-page, audit and path tests
# run under qemu-aarch64 (ctest runs every program through the emulator). The
# determinism gate (20-determinism.sh) then replays its corpus through this
# build's portable and NEON copies.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${ZRV_JOBS:-$(nproc)}
for tool in aarch64-linux-gnu-g++ aarch64-linux-gnu-objdump qemu-aarch64; do
  command -v "$tool" >/dev/null || {
    echo "AARCH64 FAILED: $tool not found (scripts/install-deps.sh installs g++-aarch64-linux-gnu, qemu-user)" >&2
    exit 1
  }
done
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64 -j"$jobs"
ctest --preset aarch64 -j"$jobs"
