#!/usr/bin/env bash
# Installs whatever is missing, builds every deliverable for the host
# (out/host/) and for the boards (out/aarch64/), then runs the demo.
set -euo pipefail
cd "$(dirname "$0")"

build/setup.sh
build/build-variant.sh host
build/build-variant.sh aarch64

# The main job lives with the examples; a missing script fails the build.
bash examples/run_demo.sh
