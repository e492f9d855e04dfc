# Prints the interpreter that the build uses for one deliverable's Python
# version, so that scripts take it from build/ instead of naming a path:
#   cmake -DDELIVERABLE=pellory -P examples/python_for.cmake
# DELIVERABLE is a key (pellory-py3.11) or a module, which means its first
# row in build/deliverables.txt.
cmake_minimum_required(VERSION 3.20)
include("${CMAKE_CURRENT_LIST_DIR}/../build/python.cmake")
set(_key "")
foreach(_row IN LISTS DETECT_DELIVERABLES)
  if(NOT _key AND (_row STREQUAL DELIVERABLE OR DETECT_${_row}_MODULE STREQUAL DELIVERABLE))
    set(_key ${_row})
  endif()
endforeach()
if(NOT _key)
  message(FATAL_ERROR "no deliverable '${DELIVERABLE}' in build/deliverables.txt")
endif()
string(REPLACE "." "_" _v "${DETECT_${_key}_PYTHON_VERSION}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${PYTHON_${_v}_EXECUTABLE}")
