#!/usr/bin/env bash
# The demo: installs what is missing, builds the library and the demo host
# (Linux preset), then runs the demo, which loads build/linux/libzoravel.so,
# drives the built-in sample character and writes a picture. Options are
# passed on to the demo (./scripts/demo.sh --help lists them); the output
# folder defaults to out/demo.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# New build folders use Ninja, which starts a target's sources before the
# libraries it links are done (a folder made earlier keeps its generator).
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}

echo "== building the library and the demo (build/linux)"
cmake --preset linux >/dev/null
cmake --build --preset linux --target zoravel_demo -j"$(nproc)" >/dev/null

out=out/demo
args=("$@")
for ((i = 0; i < ${#args[@]}; ++i)); do
  case "${args[i]}" in
    --out) out="${args[i + 1]:-}" ;;
    --out=*) out="${args[i]#--out=}" ;;
    --help | -h) exec build/linux/zoravel_demo --help ;;
  esac
done

echo "== running build/linux/zoravel_demo --out $out $*"
build/linux/zoravel_demo --out "$out" "$@"
echo
echo "picture: $out/contact_sheet.png   (mesh of the last frame: $out/character.obj)"
