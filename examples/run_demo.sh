#!/usr/bin/env bash
# The demo: makes the sample WAV and runs the detector program over it
# through pellory, printing each detection. Needs a finished host build
# (out/host/<key>/pellory.so and out/engine/<key>/, the key of pellory's row
# for the interpreter's Python); the program says what is missing.
#   examples/run_demo.sh [python3.11]     default: the build's interpreter for pellory
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
python=${1:-$(cmake -DDELIVERABLE=pellory -P "$here/python_for.cmake")}
demo="$root/out/demo"

mkdir -p "$demo"
"$python" -B "$here/make_sample.py" --wav "$demo/sample.wav" --expected "$demo/sample.expected"
echo "detections through pellory (Python $("$python" -c 'import platform; print(platform.python_version())')):"
"$python" -B "$here/detect_wav.py" --deliverable pellory "$demo/sample.wav"
