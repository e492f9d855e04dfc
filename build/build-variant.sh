#!/usr/bin/env bash
# build/build-variant.sh host|aarch64|asan
# Configures the variant's tree out/cmake-<variant> once and builds it; the
# libraries land in out/<variant>/. Later runs rebuild only what changed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
variant=${1:?usage: build-variant.sh host|aarch64|asan}
tree="$root/out/cmake-$variant"

case $variant in
  host) options=() ;;
  aarch64) options=(-DCMAKE_TOOLCHAIN_FILE="$root/build/aarch64-toolchain.cmake") ;;
  asan) options=(-DDETECT_VARIANT=asan) ;;
  *) echo "build-variant.sh: unknown variant '$variant'" >&2; exit 2 ;;
esac

if [ ! -f "$tree/build.ninja" ]; then
  cmake -S "$root/build" -B "$tree" -G Ninja "${options[@]}"
fi
cmake --build "$tree"
