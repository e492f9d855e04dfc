# Prints the interpreter that the build uses for one Python version, so that
# scripts take it from build/python.cmake instead of naming a path:
#   cmake -DVERSION=3.11 -P examples/python_for.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../build/python.cmake")
string(REPLACE "." "_" _v "${VERSION}")
if(NOT PYTHON_${_v}_EXECUTABLE)
  message(FATAL_ERROR "no Python ${VERSION} is known to the build")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${PYTHON_${_v}_EXECUTABLE}")
