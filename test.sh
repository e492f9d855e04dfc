#!/usr/bin/env bash
# Installs whatever is missing, builds the host, AArch64 and sanitizer
# variants, and runs every test through CTest. Arguments go to ctest
# (e.g. ./test.sh -R pellory); the suites' sweep sizes are read from the
# environment, which ctest passes on.
set -euo pipefail
cd "$(dirname "$0")"

build/setup.sh
build/build-variant.sh host
build/build-variant.sh aarch64
build/build-variant.sh asan

ctest --test-dir out/cmake-host -j"$(nproc)" --output-on-failure "$@"
