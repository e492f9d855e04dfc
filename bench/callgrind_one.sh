#!/usr/bin/env bash
# Callgrind instructions per call of one call, through our Detect, straight
# on the engine function, through the floor and through SWIG's proxy, in
# about ten seconds. DELIVERABLE is a key, or a module for each of its rows:
#
#   bench/callgrind_one.sh pellory-py3.11 Reset     # no-op engine
#   bench/callgrind_one.sh pellory Reset id         # engine function the built-in id
#   bench/callgrind_one.sh corvane RunDetection swig
#   bench/callgrind_one.sh pellory __init__       # Detect(r, m)
#   bench/callgrind_one.sh pellory 'TypeError Reset(1)'
#
# Needs ./build.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
deliverable=${1:?usage: bench/callgrind_one.sh DELIVERABLE CALL [noop|id|swig]}
call=${2:?usage: bench/callgrind_one.sh DELIVERABLE CALL [noop|id|swig]}
engine=${3:-noop}
exec python3 bench/run.py --deliverables "$deliverable" --engines "$engine" \
  --measures count --only "$call" --counts-only
