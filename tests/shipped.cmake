# Checks of what goes to the boards beside each library: its type stub, as
# type checkers read it, and the per-board archives. Included by
# tests/CMakeLists.txt, whose functions it uses.

# The stub as an editor reads it: pyright (build/setup.sh installs it into
# out/pyright) over a user program, per deliverable for its Python version.
set(DETECT_PYRIGHT "${DETECT_OUT_ROOT}/pyright/node_modules/.bin/pyright")
detect_add_suite(pyright ENV DETECT_PYRIGHT=${DETECT_PYRIGHT})

# The stub against the imported module, by mypy's stubtest: Debian's mypy
# runs under the system Python, so only the deliverable of its version.
set(DETECT_SYSTEM_PYTHON /usr/bin/python3 CACHE FILEPATH "The system Python, which has Debian's mypy")
execute_process(
  COMMAND "${DETECT_SYSTEM_PYTHON}" -c "import sys; print('%d.%d' % sys.version_info[:2])"
  OUTPUT_VARIABLE _system_version OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _system_result)
if(NOT _system_result EQUAL 0)
  message(FATAL_ERROR "no system Python at ${DETECT_SYSTEM_PYTHON}: install python3 (build/setup.sh does)")
endif()
set(_stubtest_runs 0)
foreach(_key IN LISTS DETECT_DELIVERABLES)
  if(DETECT_${_key}_PYTHON_VERSION VERSION_EQUAL _system_version)
    set(_test "${_key}-stubtest")
    add_test(NAME "${_test}"
      COMMAND "${DETECT_SYSTEM_PYTHON}" -m unittest -v test_stubtest
      WORKING_DIRECTORY "${DETECT_TESTS_DIR}")
    detect_deliverable_env(_env ${_key} "${DETECT_${_key}_LIBRARY}")
    set_tests_properties("${_test}" PROPERTIES
      TIMEOUT 600
      LABELS "${DETECT_${_key}_MODULE};stubtest"
      ENVIRONMENT "${_env}")
    math(EXPR _stubtest_runs "${_stubtest_runs} + 1")
  endif()
endforeach()
if(_stubtest_runs EQUAL 0)
  message(WARNING "no deliverable for the system Python ${_system_version}: stubtest does not run")
endif()

# Each deliverable's archive for its board, unpacked and used on the AArch64
# interpreter; its install component installed from the cross build's tree.
detect_add_target_suite(dist DELIVERABLES ${DETECT_DELIVERABLES}
  ENV DETECT_VERSION=${PROJECT_VERSION} DETECT_DIST_DIR=${DETECT_DIST_DIR}
      DETECT_CMAKE=${CMAKE_COMMAND}
      DETECT_INSTALL_TREE=${DETECT_OUT_ROOT}/cmake-aarch64)
