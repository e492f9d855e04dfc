#!/usr/bin/env bash
# build/build-variant.sh host|aarch64|asan
# Configures the variant's tree out/cmake-<variant> once and builds it; the
# libraries land in out/<variant>/. Later runs rebuild only what changed.
# An interpreter given in the environment as PYTHON_X_Y_ROOT (the prefix
# that build/setup.sh checked) is passed on as the cache variable of the same
# name, at every run, so that a tree configured before follows it.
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

interpreters=()
for variable in $(compgen -v PYTHON_); do
  if [[ $variable =~ ^PYTHON_[0-9]+_[0-9]+_ROOT$ ]]; then
    interpreters+=("-D$variable=${!variable}")
  fi
done

if [ ! -f "$tree/build.ninja" ] || [ "${#interpreters[@]}" -gt 0 ]; then
  cmake -S "$root/build" -B "$tree" -G Ninja "${options[@]}" "${interpreters[@]}"
fi
cmake --build "$tree"
