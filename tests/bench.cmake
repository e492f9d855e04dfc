# <key>-bench: the benchmark's instruction acceptance lines for the calls
# that bench/run.py holds to a limit of their direct call (d.Reset(), a call
# of one argument, a keyword call), counted under callgrind with its no-op
# engine. It reads the host library and SWIG's proxy file from out/engine/,
# which this tree builds, and compiles its own no-op engine, probe and floor
# with the tree's C compiler into the build tree.

find_program(DETECT_VALGRIND valgrind)
if(NOT DETECT_VALGRIND)
  message(FATAL_ERROR "valgrind not found: install it (build/setup.sh does)")
endif()

detect_add_suite(bench TIMEOUT 300
  ENV DETECT_BENCH_CALLS=200 DETECT_BENCH_WORK=${CMAKE_CURRENT_BINARY_DIR}/bench CC=${CMAKE_C_COMPILER})
