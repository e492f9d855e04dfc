# Prints the interpreter that the build uses for one deliverable's Python
# version, so that scripts take it from build/ instead of naming a path:
#   cmake -DDELIVERABLE=pellory -P examples/python_for.cmake
cmake_minimum_required(VERSION 3.20)
include("${CMAKE_CURRENT_LIST_DIR}/../build/python.cmake")
string(TOUPPER "${DELIVERABLE}" _n)
if(NOT DELIVERABLE IN_LIST DETECT_DELIVERABLES)
  message(FATAL_ERROR "no deliverable '${DELIVERABLE}' in build/deliverables.txt")
endif()
string(REPLACE "." "_" _v "${DETECT_${_n}_PYTHON_VERSION}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${PYTHON_${_v}_EXECUTABLE}")
